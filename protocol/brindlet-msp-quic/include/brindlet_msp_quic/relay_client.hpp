// The host's client to the relay service: a leg is a QUIC connection of its own
// (ALPN "msp-relay/1", the host opens the control stream) or the WebSocket
// carrier ("msp-tcp.1"). Both carry the control channel that the relay attach
// (brindlet_reach/relay.hpp) and, for a participant leg, the join run on.
//
// Failures are texts for the log: "cannot resolve {host}", "no answer from
// {address}", the operating system's text for the socket, the QUIC layer's own
// text for a failed handshake, "the connection is closed: {text}" when the
// connection fails while the control stream opens, "tcp: ..." for the carrier.
// Nothing is retried here; the idle-leg supervisor retries.
//
// Threading: everything runs on the host's single-threaded runtime. The tasks
// take their settings by value: a connect that lost a race may still run after
// its caller has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "brindlet_reach/relay.hpp"
#include "brindlet_reach/wire.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_msp_quic::relay_leg {

template <class T>
using Task = boost::asio::awaitable<T>;

/// The relay's application protocol over QUIC.
inline constexpr std::string_view relay_alpn = "msp-relay/1";
/// The TLS server name sent when the relay is given as an address literal.
inline constexpr std::string_view literal_server_name = "relay.brindlet.invalid";
/// How long a QUIC connect may take, handshake and control stream included.
inline constexpr std::chrono::seconds connect_limit{8};

/// One leg to the relay and what keeps it alive.
struct Leg {
  RelayTransport transport = RelayTransport::Quic;
  /// The control channel (bytes read past the relay's answer stay in it).
  std::shared_ptr<brindlet_reach::wire::Framed> channel;
  // QUIC: the client endpoint that owns the socket, the connection's stream hub
  // and the control stream this side opened.
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<binding::QuicStreams> hub;
  std::int64_t control_stream = -1;
  // TCP: the carrier.
  std::shared_ptr<brindlet_reach::ws::Carrier> carrier;

  /// Closes the leg: QUIC with application code 0 and `reason`; a carrier is
  /// let go (no code or reason travels).
  void close(std::string_view reason);
};

/// The QUIC settings of a leg to `relay`: idle 10 s, keep-alive 2 s, initial
/// RTT 50 ms, MTU from 1232 up to 1252 inside 100.64.0.0/10 (else 1452), no
/// bidirectional and 64 one-way streams for the relay, 8 MiB stream and 32 MiB
/// connection windows, datagram buffers of 4 MiB in and 2 MiB out.
TransportConfig client_transport(const boost::asio::ip::address& relay);

/// The TLS server name for a configured relay host: `literal_server_name` for
/// an address literal (or anything starting with "["), else the host itself.
std::string server_name_for(std::string_view host);

/// One QUIC connect to `remote`: its own socket and endpoint, the handshake and
/// the control stream within `limit` (8 s; else "no answer from {remote}").
Task<std::expected<Leg, std::string>> quic_client(boost::asio::ip::udp::endpoint remote, RelayConfig config,
                                                  std::chrono::nanoseconds limit = connect_limit);

/// Resolves the configured host (brackets removed; a failed lookup: "cannot
/// resolve {host}") and connects; with a `local` address that differs, both
/// are tried at once and the first that connects wins.
Task<std::expected<Leg, std::string>> connect_quic(RelayConfig config,
                                                   std::chrono::nanoseconds limit = connect_limit);

/// Opens a QUIC leg and attaches it with role host (and `leg` for a
/// participant leg). Failures: the connect text or the attach error's text.
Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_quic(
    RelayConfig config, std::optional<std::uint32_t> leg = std::nullopt,
    std::chrono::nanoseconds limit = connect_limit);

/// Opens a carrier to `config.ws_url` (only over TLS, or plain to loopback)
/// and attaches it. Failures: the carrier's or the attach error's text, without
/// a prefix.
Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_tcp(
    RelayConfig config, std::optional<std::uint32_t> leg = std::nullopt);

/// A duration as a short text: "3s", "300ms", "1.5s".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace brindlet_msp_quic::relay_leg
