// The relay attach exchange: the first exchange on a new leg to the relay
// service. On a control channel (over QUIC or a carrier) the leg says who it is
// (`RelayAsk`, kind 112) and waits until the relay has attached it
// (`RelayAttached`, kind 113), refuses it (`Refuse`, kind 126) or says bye (kind
// 127), for at most 32 seconds in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_reach {

// The control-frame kinds this side knows: a kind byte maps to itself when it is
// one of 1 to 9, 12, 14, 16, 112 to 116, 118, 119, 126 and 127, else to 0.
struct FrameKind {
  static std::uint8_t from_byte(std::uint8_t byte);
};

}  // namespace brindlet_reach

namespace brindlet_reach::relay {

inline constexpr std::uint8_t kind_relay_ask = 112;
inline constexpr std::uint8_t kind_relay_attached = 113;
inline constexpr std::uint8_t kind_refuse = 126;
inline constexpr std::uint8_t kind_bye = 127;
// Frames with this flag bit that arrive before the answer are skipped.
inline constexpr std::uint8_t flag_ignorable = 0x80;

enum class RelayRole : std::uint8_t { Host, Participant };
enum class RelayTransport : std::uint8_t { Quic, Tcp };

// Who this leg is. The token travels only inside this message, never in a log
// line or an error text.
struct RelayAsk {
  std::string slug;
  RelayRole role = RelayRole::Host;
  std::string token;
  std::optional<std::uint32_t> leg;

  // Compact JSON in the order v, slug, role, token, leg (left out when none):
  // {"v":1,"slug":"…","role":"host","token":"…"}
  std::string to_json() const;
};

// The relay's answer.
struct RelayAttached {
  std::uint8_t v = 0;
  bool peer = false;
  std::optional<std::uint16_t> max_datagram;
  std::optional<std::uint32_t> budget_kbps;
  std::optional<RelayTransport> transport;
  std::optional<std::string> address;

  // Reads the JSON body: `v` and `peer` required, unknown fields skipped, a field
  // given twice, a wrong type or anything after the object refused. The error
  // text is the JSON reader's, followed by " at line {l} column {c}".
  static std::expected<RelayAttached, std::string> read(std::string_view text);

  bool operator==(const RelayAttached&) const = default;
};

struct AttachError {
  enum class Kind : std::uint8_t {
    Refused,   // "refused: {status} {error}"
    Timeout,   // "no host leg within 30 s"
    Wire,      // the wire error's text
    Protocol,  // "protocol: {text}"
  };
  Kind kind = Kind::Protocol;
  brindlet_msp::Refuse refuse;  // Refused
  wire::Error wire;             // Wire
  std::string text;             // Protocol

  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const AttachError& e);

struct AttachOptions {
  // How long the whole wait may take (32 s: the timeout's text names 30 s).
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(32);
};

// Sends the ask (plain, kind 112) and waits for the answer. A participant leg
// (role participant, or a leg number) keeps waiting through answers with `peer`
// false; the host's own leg returns on the first valid answer. The channel stays
// with the caller.
boost::asio::awaitable<std::expected<RelayAttached, AttachError>> attach(wire::Framed& channel,
                                                                         const RelayAsk& ask,
                                                                         AttachOptions options = {});

}  // namespace brindlet_reach::relay
