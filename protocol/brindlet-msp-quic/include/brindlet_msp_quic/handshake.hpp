// The join handshake: one routine for every way in (native door, WebTransport
// door, relay legs). On the client's control stream it answers an optional key
// offer and seals the stream, reads the `Hello`, checks versions, identity and
// capabilities, asks the program's `Acceptor`, and answers with a `Welcome` (the
// session's parts are handed over) or a `Refuse` followed by a close.
//
// Close codes: 4 protocol error, 5 no `Hello` in time, and for a refusal the
// `Refuse` status itself (401, 403, 423, 426, 503), with the error word as the
// reason. On a carrier no code or reason travels.
//
// Threading: everything runs on the host's single-threaded runtime; every wait
// is asynchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/acceptor.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/door_config.hpp"
#include "brindlet_netctl/congestion.hpp"

namespace brindlet_msp_quic::server {

/// A relay leg's part of a join (built by the relay legs): the key offer is
/// compulsory and its transcript carries `binding`.
struct RelayLegJoin {
  std::vector<std::uint8_t> binding;
  /// The viewer's address as the relay reported it.
  std::optional<std::string> address;
  /// Values only the session uses (the relay's budget and transport), handed on.
  std::shared_ptr<const void> session_values;
};

/// The result of reading the first control frame: a frame, the end of the
/// stream (nothing), or the read error's text.
using FirstFrame = std::expected<std::optional<brindlet_reach::wire::ControlFrame>, std::string>;

/// The handshake's time limits. Tests shorten them; everyone else keeps these.
struct JoinWaits {
  /// For the first frame (the native door) and for the sealed `Hello` after the
  /// key answer.
  std::chrono::nanoseconds hello = std::chrono::seconds(5);
  /// After a `Refuse`, for the client to close first.
  std::chrono::nanoseconds refuse_linger = std::chrono::milliseconds(500);
  /// Divides the admission wait (the `Notice` still names the real seconds).
  std::uint32_t pending_divisor = 1;
};

/// What a door or relay leg hands to `handshake`.
struct HandshakeInput {
  /// The client's transport; its control channel is the one `reader` reads.
  std::shared_ptr<Binding> binding;
  ControlReader reader;
  /// The SHA-256 (64 lowercase hex digits) of the first certificate the client
  /// presented in the TLS handshake, when it presented one whose signature
  /// verified.
  std::optional<std::string> tls_client_fingerprint;
  /// The browser's `origin` (WebTransport door only).
  std::optional<std::string> origin;
  std::optional<RelayLegJoin> relay_leg;
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;
  FirstFrame first_frame;
  std::shared_ptr<const DoorConfig> config;
  std::shared_ptr<Acceptor> acceptor;
  JoinWaits waits{};
};

/// Everything an admitted client's session is built from.
struct JoinedSession {
  std::uint64_t session_id = 0;
  std::shared_ptr<Binding> binding;
  /// The control reader, with whatever it has buffered past the `Hello` (a
  /// client may send frames right behind it). Its channel holds the seal when
  /// `sealed`.
  ControlReader reader;
  bool sealed = false;
  brindlet_msp::Hello hello;
  brindlet_msp::Welcome welcome;
  std::optional<std::string> identity;
  std::optional<RelayLegJoin> relay_leg;
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;
  std::uint16_t session_number = 0;
  DoorLimits limits;
};

/// How a handshake ended.
struct Refused {};
struct Failed {
  std::string text;
};
using HandshakeOutcome = std::variant<JoinedSession, Refused, Failed>;

/// Runs the whole handshake on the caller's task (see the file comment).
brindlet_reach::wire::Task<HandshakeOutcome> handshake(HandshakeInput input);

/// Writes one complete plain control frame (length, kind, flags, body) on the
/// control channel, sealed first when the channel is. Errors: a malformed
/// frame gives the seal's malformed-frame text, a frame whose sealed form
/// would pass the frame limit the seal's buffer text, else the stream's write
/// error text.
brindlet_reach::wire::Task<std::expected<void, std::string>> write_control(brindlet_reach::wire::Framed& channel,
                                                                          std::span<const std::uint8_t> frame);

/// Sends `refuse` (write errors ignored), ends the control stream's send half,
/// waits until the client closes or `linger` passes, then closes the link with
/// the status as code and the error word as reason.
brindlet_reach::wire::Task<void> send_refuse(brindlet_msp::Refuse refuse, Binding& binding,
                                             std::chrono::nanoseconds linger = std::chrono::milliseconds(500));

/// Closes the link: on QUIC with application `code` and `reason`, a carrier
/// without either.
void close(binding::Link& link, std::uint64_t code, std::string_view reason);

/// A `Refuse` from a status and two texts (copied).
brindlet_msp::Refuse refusal(std::uint16_t status, std::string_view error, std::string_view message);

}  // namespace brindlet_msp_quic::server
