// The Player's race arms: each arm turns one planned way of reaching a host
// into a ready link with its control channel, or into one line of text saying
// why it could not.
//
// - `door_arm`: QUIC straight to a host door, ALPN "msp/2", the door's pin, the
//   Player's client certificate.
// - `relay_quic_arm`: QUIC to the relay service, ALPN "msp-relay/1", then the
//   relay attach as a participant; with a LAN address of the relay, the public
//   and the LAN address are tried at once.
// - `relay_ws_arm`: the WebSocket carrier (TLS 1.3 only) to the relay, then the
//   same attach.
//
// The race driver decides when each arm starts and which result counts; an arm
// text that begins with "refused:" is a refusal ("refused:{status}:{error}:
// {message}"), any other text an ordinary failure of that arm. Tokens and pins
// never appear in a text.
//
// Every QUIC attempt owns its endpoint and socket; an arm that fails or is
// dropped closes what it opened. Only the door arm tries again, and only when
// the door refused it as full (a connection-refused close before the
// handshake): a door busy with half-open handshakes refuses only a moment.
//
// Threading: everything runs on the Player's net thread, one single-threaded
// `io_context`; the arms are awaitables on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_reach/race.hpp"
#include "brindlet_reach/relay.hpp"
#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/wire.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_msp_quic::race {

template <class T>
using Task = boost::asio::awaitable<T>;

/// The host doors' application protocol and the relay's.
inline constexpr std::string_view door_alpn = "msp/2";
inline constexpr std::string_view relay_alpn = "msp-relay/1";
/// The TLS server name sent when a host is given as an address literal.
inline constexpr std::string_view literal_server_name = "ferrowind";

/// One host door as the Player was told of it.
struct Door {
  std::string host;  ///< a name, an IPv4 literal, an IPv6 literal with or without brackets
  std::string pin;   ///< 64 or 16 hex digits of the door certificate's SHA-256
  std::uint16_t port = 0;
};

/// What the relay arms need: where the relay is and who this viewer is.
struct RelayInputs {
  std::optional<std::string> quic_host;  ///< the relay's QUIC host text; absent: no QUIC arm
  std::uint16_t quic_port = 0;
  std::optional<boost::asio::ip::udp::endpoint> lan;  ///< a second address of the same relay
  std::optional<std::string> ws_url;                  ///< absent: no WebSocket arm
  std::optional<std::string> pin;  ///< the relay certificate's pin; absent: trusted roots decide
  std::string slug;                ///< the host's name at the relay
  std::string token;               ///< the viewer's relay token; never in a text
};

/// What a winning arm hands to the race driver: its link and control channel.
struct RaceWinner {
  // QUIC arms: the endpoint (owns the socket), the connection's stream hub (the
  // connection is `hub->connection()`). WebSocket arm: the carrier.
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<binding::QuicStreams> hub;
  std::int64_t control_stream = -1;
  std::shared_ptr<brindlet_reach::ws::Carrier> carrier;
  /// The control channel, unsealed (bytes read past the relay answer stay in it).
  std::shared_ptr<brindlet_reach::wire::Framed> control;
  /// QUIC: the remote socket address ("1.2.3.4:5", "[::1]:5"); WebSocket: the URL.
  std::string remote;
  /// QUIC: the largest datagram payload when the control channel opened; none
  /// when the peer takes no datagrams, and always none on the WebSocket arm.
  std::optional<std::size_t> max_datagram;
  /// Relay arms: the relay's attach answer.
  std::optional<brindlet_reach::relay::RelayAttached> relay;
  /// From the start of the arm (relay QUIC: of the winning attempt) to ready.
  std::chrono::nanoseconds ready_time{};

  std::shared_ptr<quic::Connection> connection() const;
};

/// An arm's failure before it is turned into its text.
struct ArmError {
  enum class Kind : std::uint8_t { Message, Attach };
  Kind kind = Kind::Message;
  std::string message;                        ///< Message
  brindlet_reach::relay::AttachError attach;  ///< Attach

  static ArmError text(std::string t) { return {Kind::Message, std::move(t), {}}; }
  static ArmError attach_failed(brindlet_reach::relay::AttachError e) { return {Kind::Attach, {}, std::move(e)}; }
  /// Whether the relay refused (the refusal ends a two-attempt arm at once).
  bool refused() const;
  /// The plain message, or the attach error's own text.
  std::string fmt() const;
  /// The race text under `prefix` ("relay quic: ", "relay tcp: "): a refusal
  /// as "refused:{status}:{error}:{message}", else the prefix and `fmt()`.
  std::string race_text(std::string_view prefix) const;
};

/// Resolves a host text: leading "[" and trailing "]" dropped, an IPv4 or IPv6
/// literal taken as it is, else the system resolver's first address. Error:
/// "cannot resolve {host without brackets}".
Task<std::expected<boost::asio::ip::udp::endpoint, std::string>> resolve(std::string host, std::uint16_t port);

/// The TLS server name for a host text: `literal_name` when the text, as
/// given, is an IPv4 or IPv6 literal or begins with "[", else the text.
std::string server_name_for(std::string_view host, std::string_view literal_name = literal_server_name);

/// The QUIC client settings of one connection: TLS 1.3 with the client's suite
/// and group order, the one `alpn`, the pin (absent: trusted roots), the client
/// certificate when given, and the Player's transport settings with the MTU
/// bound chosen by `peer` (1252 in 100.64.0.0/10 and its IPv4-mapped form, else
/// and without a peer 1452). The server name is left to the caller. Error: the
/// client key cannot be read.
std::expected<quic::ClientOptions, std::string> quic_client_config(
    const std::optional<std::string>& pin, std::string_view alpn,
    const std::optional<brindlet_reach::tls::ClientIdentity>& identity,
    const std::optional<boost::asio::ip::address>& peer);

/// Opens the connection's first bidirectional stream as the control channel.
/// Gives the stream hub's channel and the largest datagram payload now (none:
/// the peer takes no datagrams). Error: the QUIC layer's text.
struct OpenedControl {
  std::shared_ptr<brindlet_reach::wire::Framed> control;
  std::int64_t stream = -1;
  std::optional<std::size_t> max_datagram;
};
std::expected<OpenedControl, std::string> open_control(const std::shared_ptr<binding::QuicStreams>& hub);

/// How long a door arm keeps trying a door that refuses it as full, and how
/// long it waits between tries (from the first, doubling up to the last).
struct DoorPatience {
  std::chrono::steady_clock::duration total = brindlet_reach::race::race_deadline;
  std::chrono::milliseconds first_wait{100};
  std::chrono::milliseconds longest_wait{500};
};

/// The failing step's text of a door arm whose door answered with a
/// certificate that does not match the pin: another computer is there now.
inline constexpr std::string_view door_pin_mismatch = "the computer there is not the one the pin names";

/// QUIC to one host door. Error text: "door {host}:{port}: " then the failing
/// step's own text (`label` is "door {host}:{port}", made by the driver), or
/// `door_pin_mismatch` when the certificate does not match the pin. A
/// door that refuses the connection as full is dialled again, on a new
/// endpoint, until `patience` runs out or `stopped` says the race is over;
/// the last refusal's text is then the error.
Task<std::expected<RaceWinner, std::string>> door_arm(Door door, std::string label,
                                                   std::optional<brindlet_reach::tls::ClientIdentity> identity,
                                                   std::function<bool()> stopped = {}, DoorPatience patience = {});

/// One QUIC attempt at the relay at `target`, with the attach.
Task<std::expected<RaceWinner, ArmError>> relay_quic_attempt(boost::asio::ip::udp::endpoint target, RelayInputs relay);

/// The relay over QUIC: "relay quic: no relay QUIC address" without one; one
/// attempt, or two at once when a LAN address differs from the public one (the
/// first to end decides when it succeeds or is refused; otherwise the other's
/// result stands).
Task<std::expected<RaceWinner, std::string>> relay_quic_arm(RelayInputs relay);

/// The relay over the WebSocket carrier: "relay tcp: no relay WebSocket"
/// without a URL (no socket opened); the carrier's or the attach's text after
/// "relay tcp: " otherwise.
Task<std::expected<RaceWinner, std::string>> relay_ws_arm(RelayInputs relay);

/// Seals the control channel for a client: both halves from `secret`
/// (client-to-host sending, host-to-client receiving, counters at 0), then the
/// sealed switch. Installing again replaces both halves. False only when the
/// crypto library fails.
bool install_seal(brindlet_reach::wire::Framed& control, const brindlet_msp::SessionSecret& secret);

/// The Player's signing identity from its client certificate and key (DER, any
/// key encoding OpenSSL reads). Nothing when they do not parse or belong together.
std::optional<brindlet_msp::SigningIdentity> signing_identity(const brindlet_reach::tls::ClientIdentity& identity);

/// The `Hello`'s identity proof over `message`, signed with the client key: RSA
/// as "rsa-pss-sha256", EC P-256 as "ecdsa-p256-sha256", Ed25519 as "ed25519";
/// any other key is the key exchange's `CannotSign` naming the key type.
std::expected<brindlet_msp::IdentityProof, brindlet_msp::KeyExchangeError> identity_proof(
    const brindlet_reach::tls::ClientIdentity& identity, std::span<const std::uint8_t> message);

}  // namespace brindlet_msp_quic::race

namespace brindlet_msp_quic::tls {

/// The Player's QUIC endpoint for one connection: client-only, on `io`, for
/// the peer's family: a UDP socket on the unspecified address and an ephemeral
/// port, its buffers raised to 4 MiB where the system lets them (a smaller
/// buffer is kept, not a failure). Error: the operating system's text.
std::expected<std::shared_ptr<quic::Endpoint>, std::string> client_endpoint(boost::asio::io_context& io,
                                                                            bool ipv6);

}  // namespace brindlet_msp_quic::tls
