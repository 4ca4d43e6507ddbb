// Why a door could not be set up (`DoorError`) or started (`ServeError`).
//
// Both are plain values that render one sentence for people with `text()`;
// callers that need the cause look at `kind`.
#pragma once

#include <string>
#include <variant>

namespace brindlet_msp_quic {

/// Why a door's TLS set-up failed.
struct DoorError {
  enum class Kind {
    File,        ///< a file could not be used: "{path}: {reason}"
    Tls,         ///< the TLS implementation refused the configuration: "tls: {reason}"
    Generation,  ///< a certificate could not be made or stored: "certificate generation: {reason}"
    QuicCrypto,  ///< the TLS configuration is unusable for QUIC: "quic crypto: {reason}"
  };
  Kind kind = Kind::Generation;
  std::string path;    ///< File only: the path as the system displays it
  std::string reason;  ///< the cause, without any prefix

  static DoorError file(std::string path, std::string reason) {
    return {Kind::File, std::move(path), std::move(reason)};
  }
  static DoorError tls(std::string reason) { return {Kind::Tls, {}, std::move(reason)}; }
  static DoorError generation(std::string reason) { return {Kind::Generation, {}, std::move(reason)}; }
  static DoorError quic_crypto(std::string reason) { return {Kind::QuicCrypto, {}, std::move(reason)}; }

  /// The sentence for people, as listed with each kind.
  std::string text() const;
  bool operator==(const DoorError&) const = default;
};

/// Why a door could not be started: an operating-system or runtime failure of the
/// endpoint ("endpoint: {}"), or a `DoorError` (shown as that error).
struct ServeError {
  struct Endpoint {
    std::string reason;
    bool operator==(const Endpoint&) const = default;
  };
  std::variant<Endpoint, DoorError> cause;

  static ServeError endpoint(std::string reason) { return {Endpoint{std::move(reason)}}; }
  /// The sentence for people.
  std::string text() const;
  bool operator==(const ServeError&) const = default;
};

}  // namespace brindlet_msp_quic
