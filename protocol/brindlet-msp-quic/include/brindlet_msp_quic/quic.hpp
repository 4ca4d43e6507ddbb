// Our QUIC layer: one UDP socket on an Asio `io_context`, serving as server and
// client, with TLS 1.3 inside. The native door, the WebTransport door and the
// relay client all run on it; the QUIC and TLS libraries stay behind these types.
//
// Threading: an `Endpoint` and its connections belong to one single-threaded
// `io_context`; every call and every handler runs on that thread.
//
// What the layer keeps for its users:
// - stream data is copied into the connection's own send buffers and kept until
//   the peer acknowledges it (the library keeps no copy);
// - streams are written in the order of their priority (smaller is more urgent;
//   equal priorities take turns);
// - datagrams wait in bounded queues: 2 MiB outgoing, 4 MiB incoming; a full
//   queue refuses (outgoing) or drops the oldest (incoming);
// - datagrams and stream bytes never leave faster than the library's window
//   allows, nor with more bytes in flight than the host's own window
//   (`PacedController::window`: twice what the media send rate puts on the
//   path in one round trip, at least 2 MiB) and the send window (10 MB) allow;
//   each connection's `PacedController` is fed the library's round-trip
//   figures and the losses (below);
// - the handshake has a limit of its own (`TransportConfig::handshake_timeout`,
//   counted from the connection's start), apart from the idle limit;
// - each side acknowledges after `ack_eliciting_threshold` ack-eliciting
//   packets, at once at a gap in the packet numbers, else within
//   `max_ack_delay`. ngtcp2 0.12.1 has no ACK Frequency extension, so how often
//   the peer acknowledges cannot be asked of it, and its reordering threshold
//   is the library's own (1 packet);
// - the first packets carry the library's 1200-byte floor (it has no setting
//   for the 1232 of `TransportConfig::initial_mtu`); MTU discovery raises it.
//
// The congestion window. Media leaves at the rate the host's rate controller
// allows, paced by the host's own pacer; the transport's window must only stay
// large enough never to be the bottleneck, and a loss must be answered by the
// rate controller, not by a collapsed window. ngtcp2 0.12.1 (Debian 12) has no
// congestion-control interface for an application: its controllers are
// internal, and a connection picks one of four by `settings.cc_algo`. From
// their sources at that version, and runs of bench/lossy_path_bench.cpp
// (1080p60 over a 40 ms path losing 3 % in bursts, and over an 8 Mbit/s link
// with a 150 ms queue losing 3 %):
// - Reno and CUBIC cut the window at each new loss period (to 1/2, to 0.7) and
//   grow it back slowly: with CUBIC the bursty path held datagrams back for
//   up to 181 ms, left sound holes of 313 ms and 34 pictures decoded a second
//   of 59;
// - BBR v1 follows its delivery rate, but after 10 s without a new lowest
//   round trip (a link whose queue the media fills now and then) holds the
//   window at 4 packets for 200 ms and a round trip (its ProbeRTT): on the
//   narrow link that left sound holes of 120 to 282 ms;
// - BBR v2 grows its window with what is delivered, up to a gain over its
//   bandwidth-delay product; it takes no loss into account until it has
//   judged the path full, which rounds limited by the sender's own rate never
//   show (media paced below the path's rate stays so), and its ProbeRTT keeps
//   half the bandwidth-delay product. It held datagrams back 12 to 25 ms at
//   most on both paths, and the longest sound hole was 40 ms (33 ms on the
//   same path without loss).
// BBR v2 without the library's pacing (nothing asking it for a departure
// time) did best: on the bursty path 53 to 54 pictures decoded a second of 60,
// glass to glass p95 36 to 49 ms, and on the narrow link 56, p95 36 ms. The
// connections run it. Behind CUBIC's window the connection's datagram queue
// also held seconds of picture on a narrow link (the pacer now counts that
// queue as its own: `queued_datagram_bytes`). BBR v2 sends what the pacer
// hands it, so on a link narrower than the controller's rate the rate
// controller alone answers; while the encoder sends less than half that rate
// it cuts from the rate, not from what the client received, and the link
// loses heavily until the rate comes down to what is sent.
// What the library does of its own with any controller: the initial window
// (10 packets), and persistent congestion (everything lost over three probe
// timeouts), after which the window starts again from 2 packets.
// Losses: the library reports the fate of each datagram it sent (acknowledged
// or declared lost) by an id; the bytes of those declared lost are added to
// the connection's rate record (`lost_bytes`), and each burst of them, the
// losses that come to light within one round trip, is one loss event
// (`loss_events`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/datagram_socket.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_msp_quic/errors.hpp"
#include "brindlet_msp_quic/identity.hpp"
#include "brindlet_msp_quic/transport.hpp"

namespace brindlet_msp_quic::quic {

/// How and why a connection ended.
struct CloseInfo {
  enum class Kind {
    Transport,    ///< a transport error code (TLS alerts are 0x100 + alert)
    Application,  ///< an application close code
    Idle,         ///< the idle timeout passed
    Reset,        ///< the peer sent a stateless reset
    Local,        ///< closed by this side (`Connection::close` or the endpoint)
  };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
  /// Whether the handshake had completed before the end.
  bool after_handshake = false;
  /// Client side: the handshake ended because the server's certificate did
  /// not match the pin this side holds (another computer answered).
  bool pin_refused = false;
};

/// Figures of one connection.
struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{};
  std::chrono::nanoseconds latest_rtt{};
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t max_udp_payload = 0;
  std::uint32_t retries_received = 0;  ///< Retry packets this client followed
  std::uint64_t datagrams_dropped_in = 0;
  /// NEW_TOKEN frames this server sent with its datagrams, so that their
  /// losses are found with no stream bytes in flight.
  std::uint64_t probe_tokens_sent = 0;
  /// Datagrams written into packets, and the bytes of them the library
  /// declared lost (the connection's rate record counts the same).
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagram_bytes_lost = 0;
  /// The longest time in which datagrams waited in the send queue and none
  /// left: the transport holding media back (the window full, a stalled
  /// socket), the wait still going on included.
  std::chrono::nanoseconds longest_datagram_wait{};
};

/// The result of queueing an outgoing datagram.
enum class DatagramSend {
  Queued,        ///< in the send queue
  Closed,        ///< the connection is gone
  TooLarge,      ///< bigger than the largest datagram payload the path takes
  NotSupported,  ///< the peer does not take datagrams
  QueueFull,     ///< the 2 MiB send queue has no room
};

/// Where a datagram joins the send queue. The queue empties only as fast as
/// the congestion window lets packets out, and picture datagrams can fill it
/// with a long backlog: small datagrams that must not wait behind it (sound)
/// go `Ahead`, before every `Behind` one, in their own order.
enum class DatagramLane : std::uint8_t { Behind, Ahead };

/// What a connection tells its user. All optional; run on the endpoint's thread.
struct ConnectionHandlers {
  std::function<void()> on_handshake;  ///< the TLS handshake completed
  /// Bytes of a stream in order; `fin` marks its end.
  std::function<void(std::int64_t stream, std::span<const std::uint8_t> data, bool fin)> on_stream_data;
  /// The peer reset a stream (or asked this side to stop sending on it).
  std::function<void(std::int64_t stream, std::uint64_t app_error)> on_stream_reset;
  std::function<void()> on_datagram;  ///< a datagram was queued for `take_datagram`
  std::function<void(const CloseInfo&)> on_close;  ///< called once
  /// The endpoint is closing (`Endpoint::close`): end the connection with
  /// application code `code` in its own way (a session's close first, say),
  /// within the endpoint's closing period; what is still open when that period
  /// ends is closed by the endpoint. Absent: the endpoint closes the connection
  /// with `code` at once.
  std::function<void(std::uint64_t code)> on_stop;
};

class Endpoint;
struct ServerTls;

/// One QUIC connection.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sets the handlers; events before this call are kept where they can be
  /// (stream data is delivered as it comes, so set handlers at once).
  void set_handlers(ConnectionHandlers handlers);

  /// Opens a stream of this side. Fails when the peer's stream limit is reached
  /// or the connection is closed.
  std::expected<std::int64_t, std::string> open_stream(bool bidirectional, std::uint8_t priority);
  /// Changes a stream's priority (smaller is more urgent).
  void set_priority(std::int64_t stream, std::uint8_t priority);
  /// Makes a stream sequential: it is sent whole before later sequential
  /// streams of its priority, rather than taking turns with them.
  void set_sequential(std::int64_t stream);
  /// Queues `data` (copied) and, with `fin`, the stream's end.
  std::expected<void, std::string> write(std::int64_t stream, std::span<const std::uint8_t> data, bool fin = false);
  /// Bytes written to `stream` and not yet acknowledged by the peer.
  std::uint64_t unacked_bytes(std::int64_t stream) const;
  /// The same, summed over every stream but `except` that this side did not
  /// abandon.
  std::uint64_t unacked_bytes_except(std::int64_t except) const;
  /// Abandons a stream in both directions with `app_error`.
  void reset_stream(std::int64_t stream, std::uint64_t app_error);

  /// Queues one datagram (copied) in `lane`; both lanes share the 2 MiB.
  DatagramSend send_datagram(std::span<const std::uint8_t> data, DatagramLane lane = DatagramLane::Behind);
  /// The oldest received datagram, if any.
  std::optional<std::vector<std::uint8_t>> take_datagram();
  /// Bytes of datagrams queued and not yet written into a packet (both lanes).
  /// Any thread.
  std::size_t queued_datagram_bytes() const;
  /// The largest datagram payload the peer and the current path take (0: none).
  std::size_t max_datagram_payload() const;

  /// Closes with an application code; `on_close` follows with `Kind::Local`.
  void close(std::uint64_t app_code, std::string_view reason);

  bool handshake_complete() const;
  bool closed() const;
  /// The negotiated application protocol (empty before the handshake).
  std::string alpn() const;
  /// Server side: the server name the client sent (SNI); empty when none.
  std::string server_name() const;
  /// The peer's certificate chain (DER, its own first); empty when none.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  boost::asio::ip::udp::endpoint remote() const;
  /// Takes the place this connection holds in its door's handshake limit (the
  /// admission's ticket), so that the caller can keep it past the TLS handshake,
  /// until its own handshake with the peer has ended. Nothing once taken or
  /// given back. Endpoint thread only.
  std::shared_ptr<void> take_handshake_ticket();
  ConnectionStats stats() const;
  /// When the last packet from the peer was read (any packet: an ACK of this
  /// side's keep-alive too); nothing before the first. Any thread.
  std::optional<std::chrono::steady_clock::time_point> last_heard() const;
  /// The executor of the runtime the connection belongs to (where every call
  /// and handler of it runs), for work that must outlast a handler.
  boost::asio::any_io_executor executor() const;
  /// The rate record shared with this connection's controller.
  const std::shared_ptr<brindlet_netctl::SharedSendRate>& rate() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// The server's answer to a new connection attempt.
struct Admission {
  enum class Kind {
    Refuse,  ///< answered with a connection-refused close, no state kept
    Retry,   ///< answered with a Retry: the peer must prove its address first
    Accept,
  };
  Kind kind = Kind::Refuse;
  TransportConfig transport;       ///< Accept: the connection's settings
  std::shared_ptr<void> ticket;    ///< Accept: kept until the handshake ends (a permit)
  /// Accept: the TLS credentials this connection is served with (see
  /// `server_tls`); absent: the endpoint's own. The connection keeps them for
  /// its whole life, so replacing a door's certificate never disturbs it.
  std::shared_ptr<const ServerTls> credentials;
};

/// Which client certificates a server asks for.
enum class ClientCertificates {
  None,  ///< never asks
  Any,   ///< asks, accepts none or any chain as it is; a presented certificate's
         ///< handshake signature is still verified
};

/// A server's settings.
struct ServerOptions {
  std::vector<std::vector<std::uint8_t>> chain;  ///< DER, own certificate first
  PrivateKeyDer key;
  std::vector<std::string> alpn;  ///< offered protocols; a client must pick one
  ClientCertificates client_certificates = ClientCertificates::None;
  /// Decides about a new connection from `peer`; `validated` tells whether the
  /// peer proved its address with a Retry token. Absent: accept with defaults.
  std::function<Admission(const boost::asio::ip::udp::endpoint& peer, bool validated)> admit;
  /// A connection was accepted (its handshake still running). The endpoint
  /// keeps it until it closes.
  std::function<void(std::shared_ptr<Connection>)> on_connection;
  /// An admitted connection could not be set up (the QUIC or TLS library's
  /// reason); nothing of it is kept.
  std::function<void(const boost::asio::ip::udp::endpoint& peer, const std::string& reason)> on_accept_failure;
};

/// Builds a server's TLS credentials from `options` (its chain, key, protocols
/// and client-certificate rule; the callbacks are not looked at). Error: the
/// `Tls` case with the TLS implementation's reason.
std::expected<std::shared_ptr<const ServerTls>, DoorError> server_tls(const ServerOptions& options);

/// A client connection's settings.
struct ClientOptions {
  std::string alpn;         ///< the one protocol offered; empty offers none
  std::string server_name;  ///< sent as SNI when not empty
  /// The server's certificate is accepted when its SHA-256 matches (64 or 16
  /// hex digits); absent: the system's trusted roots decide, for `verify_name`.
  std::optional<std::string> pin;
  /// The name (or IP address text) an unpinned server's certificate must carry;
  /// absent: `server_name`. Differs when a fixed word is sent as SNI for an
  /// address literal, which the certificate can only name by its address.
  std::optional<std::string> verify_name;
  /// A client certificate to present when asked.
  std::optional<Identity> client_identity;
  /// Present `client_identity` even when its key does not belong to its
  /// certificate (the handshake signature then cannot verify). Only for tests of
  /// a server's signature check.
  bool unchecked_key_pair = false;
  TransportConfig transport;
};

/// One UDP socket and the connections on it.
class Endpoint {
 public:
  struct Impl;
  explicit Endpoint(std::unique_ptr<Impl> impl);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  /// A server on the bound UDP socket `socket`. Errors: `DoorError` `Tls` when
  /// the TLS implementation refuses the chain or key (for example a key that
  /// does not belong to the certificate), `Endpoint` for the socket.
  static std::expected<std::shared_ptr<Endpoint>, ServeError> serve(boost::asio::io_context& io, OwnedFd socket,
                                                                   ServerOptions options);
  /// An endpoint for client connections on `socket` (bound, any port).
  static std::expected<std::shared_ptr<Endpoint>, ServeError> client(boost::asio::io_context& io, OwnedFd socket);

  /// Starts a client connection to `remote`.
  std::expected<std::shared_ptr<Connection>, std::string> connect(const boost::asio::ip::udp::endpoint& remote,
                                                                  ClientOptions options);

  /// Handles one received datagram as if it came from `from` (the socket loop
  /// uses this; so do fuzzing and tests).
  void receive(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from);

  /// Sends every packet from now on through `wrap(plain)`, where `plain` is the
  /// endpoint's own UDP socket (receiving stays on it). Network impairment is
  /// set up this way, before the first connection.
  void send_through(const std::function<std::shared_ptr<DatagramSocket>(std::shared_ptr<DatagramSocket>)>& wrap);

  /// Longest time `close` keeps the socket open for the connections' closing
  /// periods.
  static constexpr std::chrono::milliseconds closing_limit{1000};

  /// Begins the endpoint's end: every open connection is closed with
  /// application code `code` (or asked to close itself with it, see
  /// `ConnectionHandlers::on_stop`) and no new connection is taken. The socket
  /// stays open while the connections' closing periods run (three probe
  /// timeouts, and at least 1 s after a close of this side's; at most
  /// `closing_limit` in all): a close that was lost or is still queued on the
  /// path reaches the peer, as every packet from a closing connection is
  /// answered with its close again. Then the socket
  /// closes (see `when_closed`). The runtime must keep turning meanwhile;
  /// destroying the endpoint ends everything at once.
  void close(std::uint64_t code = 2);
  /// Whether `close` was called (its closing period may still run).
  bool is_closed() const;
  /// Calls `done` on the endpoint's thread once the socket has closed after
  /// `close` (posted at once when it already has). Never called when the
  /// runtime stops turning first.
  void when_closed(std::function<void()> done);
  std::uint16_t local_port() const;
  /// Connections currently routed.
  std::size_t connection_count() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlet_msp_quic::quic
