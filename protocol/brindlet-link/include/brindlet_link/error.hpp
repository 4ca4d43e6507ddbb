// Why a link to the service's model could not be opened.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace brindlet_link {

struct LinkError {
  enum class Kind : std::uint8_t {
    Connect,   ///< building the request, connecting, the upgrade or sending the Hello: "connect: {text}"
    Refused,   ///< the service's Refuse: "refused {status} {error}" (its sentence is dropped)
    Protocol,  ///< the Hello could not be written, or anything while joining: "protocol: {text}"
  };

  Kind kind = Kind::Connect;
  std::string text;          ///< Connect, Protocol
  std::uint16_t status = 0;  ///< Refused
  std::string error;         ///< Refused: the refusal's reason word

  static LinkError connect(std::string text) { return {Kind::Connect, std::move(text), 0, {}}; }
  static LinkError refused(std::uint16_t status, std::string error) {
    return {Kind::Refused, {}, status, std::move(error)};
  }
  static LinkError protocol(std::string text) { return {Kind::Protocol, std::move(text), 0, {}}; }

  /// The display text, for example "refused 401 expired". Never holds the token.
  std::string display() const;

  bool operator==(const LinkError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LinkError& e);

}  // namespace brindlet_link
