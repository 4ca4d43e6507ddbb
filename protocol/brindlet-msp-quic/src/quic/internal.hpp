// Inside the QUIC layer: the endpoint core shared by its connections, and the
// state of one connection. ngtcp2 and GnuTLS appear only from here down.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "brindlet_msp_quic/datagram_socket.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_netctl/congestion.hpp"
#include "quic/write_scheduler.hpp"

namespace brindlet_msp_quic::quic {

/// Length of the connection ids this layer makes.
inline constexpr std::size_t cid_length = 16;
/// Largest UDP payload this layer writes.
inline constexpr std::size_t max_packet = 1452;
/// The shortest time a connection that sent its own close keeps answering the
/// peer's packets with it (an endpoint's stop cuts it at its closing limit).
inline constexpr std::chrono::milliseconds answering_floor{1000};

/// What a packet of DATAGRAM frames spends beyond its datagram's bytes, at
/// most: the short header (1 + a 20-byte connection id + a 4-byte packet
/// number), the frame's type and length (1 + 8) and the 16-byte AEAD tag,
/// rounded up.
inline constexpr std::size_t datagram_packet_overhead = 64;

/// The largest packet that carries a datagram of `size` bytes.
constexpr std::size_t datagram_packet(std::size_t size, std::size_t max_udp) {
  return size + datagram_packet_overhead < max_udp ? size + datagram_packet_overhead : max_udp;
}

/// Whether a packet of DATAGRAM frames, the first of `size` bytes, may take
/// congestion window room: only while one more full packet (`max_udp` bytes)
/// fits after it, so that stream bytes always find room even when every
/// datagram packet in flight was lost (see `Connection::Impl::write`). The
/// library's smallest window is two full packets: a datagram packet still
/// leaves then. A small datagram (sound) fits where a full one would not; the
/// packet is then written no larger than the room that leaves.
constexpr bool datagram_room(std::uint64_t cwnd_left, std::size_t max_udp, std::size_t size = SIZE_MAX) {
  const std::size_t packet = size >= max_udp ? max_udp : datagram_packet(size, max_udp);
  return cwnd_left >= static_cast<std::uint64_t>(max_udp) + packet;
}

/// The room a connection may fill with new packets: the library's window room
/// (`cwnd_left`), never more than keeps the bytes in flight within `bound`
/// (the host's own window of `PacedController`, within the send window). A
/// peer that acknowledges what it never received can grow the library's
/// window, never this bound.
constexpr std::uint64_t send_room(std::uint64_t cwnd_left, std::uint64_t in_flight, std::uint64_t bound) {
  const std::uint64_t bound_left = in_flight < bound ? bound - in_flight : 0;
  return cwnd_left < bound_left ? cwnd_left : bound_left;
}

/// CLOCK_MONOTONIC in nanoseconds, ngtcp2's timestamps.
std::uint64_t now_ns();

/// Random bytes from GnuTLS's generator.
void random_bytes(std::uint8_t* out, std::size_t n);

/// A socket address in the form the C APIs take.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static SockAddr from(const boost::asio::ip::udp::endpoint& ep);
  boost::asio::ip::udp::endpoint endpoint() const;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

/// The server's certificate credentials, shared by all its connections.
struct ServerTls {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::string> alpn;
  ClientCertificates client_certificates = ClientCertificates::None;
  ~ServerTls();
};

/// Builds the server credentials; the error text is GnuTLS's reason.
std::expected<std::shared_ptr<ServerTls>, std::string> make_server_tls(const ServerOptions& options);

/// The GnuTLS priority string of every session (TLS 1.3 only, as QUIC needs).
extern const char* const tls_priority;

class Core;

struct Stream {
  std::uint8_t priority = 0;
  bool sequential = false;  // see `WriteScheduler`
  std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged data, in order
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()[0]
  std::uint64_t acked = 0;          // every byte below is acknowledged
  std::uint64_t sent = 0;           // bytes handed to the library
  std::uint64_t end = 0;            // bytes written by the user
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;  // waiting for flow-control credit
  bool local = false;
  bool reset_here = false;  // this side abandoned the stream (`reset_stream`)
};

struct Connection::Impl {
  Impl(std::shared_ptr<Core> core, bool server);
  ~Impl();

  std::shared_ptr<Core> core;
  std::weak_ptr<Connection> self;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t own_credentials = nullptr;  // client side
  ngtcp2_crypto_conn_ref ref{};
  SockAddr local_addr, remote_addr;
  boost::asio::ip::udp::endpoint remote;
  boost::asio::steady_timer timer;
  ConnectionHandlers handlers;
  std::map<std::int64_t, Stream> streams;
  WriteScheduler scheduler;
  // Outgoing datagrams: the `Ahead` lane leaves before the `Behind` one;
  // datagrams_out_bytes counts both. Atomic: a pacer reads it from its own
  // thread to see how much already waits here (only this thread writes it).
  std::deque<std::vector<std::uint8_t>> datagrams_ahead, datagrams_out, datagrams_in;
  std::atomic<std::size_t> datagrams_out_bytes{0};
  std::size_t datagrams_in_bytes = 0;
  std::uint64_t datagrams_dropped_in = 0;
  // When the last packet from the peer was read (steady clock, ns since its
  // epoch; 0: none yet). Atomic: a session may ask from another thread.
  std::atomic<std::int64_t> last_heard_ns{0};
  // Server side: the address validation token that goes with the last
  // datagram packet of each write (see `write`), made once.
  std::vector<std::uint8_t> probe_token;
  std::uint64_t probe_tokens_sent = 0;
  TransportConfig transport;
  brindlet_netctl::PacedController controller;
  std::uint64_t recovery_start = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t last_loss_event = 0;  // when the last loss event began (now_ns; 0: none)
  // Datagrams the library holds in packets not yet acknowledged or declared
  // lost, by the id given with each (oldest first; a size of 0 once settled),
  // so that a loss is counted in bytes: the library counts lost packets of
  // datagrams only through these ids. At most `datagrams_tracked` are kept.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> datagrams_in_flight;
  std::uint64_t next_datagram_id = 1;
  std::uint64_t lost_bytes_unreported = 0;
  std::uint64_t datagrams_sent = 0;
  // Since when queued datagrams have waited with none leaving (ns, now_ns's
  // clock; 0: none waits), and the longest such wait so far.
  std::uint64_t datagram_wait_from = 0;
  std::uint64_t longest_datagram_wait = 0;
  static constexpr std::size_t datagrams_tracked = 65'536;
  std::vector<std::string> routes;  // connection ids routed to this connection
  std::shared_ptr<void> ticket;     // given back when the handshake ends
  std::shared_ptr<const ServerTls> credentials;  // server side: what the session was set up with
  std::optional<std::string> pin;
  bool pin_refused = false;  // client side: the server's certificate did not match the pin
  std::string verify_name;  // client side: the name an unpinned server's certificate must carry
  std::uint32_t retries = 0;
  bool handshake_done = false;
  bool closing = false;   // closing or draining: no more writes
  bool finished = false;  // on_close reported, routes removed
  bool reset_received = false;
  bool reported = false;  // on_close was called
  bool local_close = false;  // ended by Connection::close or the endpoint
  std::chrono::steady_clock::time_point closing_until{};  // the closing or draining period's end
  std::string close_reason;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_connection_close_error last_error{};

  // Reads one packet; false when the connection ended.
  bool read(std::span<const std::uint8_t> packet, const SockAddr& from);
  // Writes what the library and the queues have; false when the connection ended.
  bool write();
  /// Puts stream `id` in the write scheduler's order as it now stands, when
  /// it has something to send and is not blocked.
  void reschedule(std::int64_t id, const Stream& s);
  void arm_timer();
  void on_timer();
  // Ends the connection after a library error `rv` (sends a close when it may).
  void fail(int rv);
  // Reports the end once and removes the routes.
  void finish(CloseInfo info);
  // Calls on_close once.
  void report(const CloseInfo& info);
  // Arms the timer that ends the closing (`answering`: this side sent the
  // close and repeats it) or draining period.
  void start_closing_period(bool answering);
  void feed_controller();
  /// A datagram left the send queue at `now` (written, or given up).
  void datagram_left(std::uint64_t now);
  /// The datagram the library knows as `id` was acknowledged, or declared lost.
  void datagram_settled(std::uint64_t id, bool lost);
  /// Queues a NEW_TOKEN frame for the next packet written; false when the
  /// token cannot be made or queued.
  bool queue_probe_token();
  /// Done with a stream the peer opened: its record goes, and the peer may open
  /// one more stream of its kind. Nothing for one of ours or one already let go.
  void release_peer_stream(std::int64_t stream);
  CloseInfo remote_close_info() const;
  std::size_t datagram_payload_limit() const;
  std::expected<void, std::string> setup_client_tls(const ClientOptions& options);
  std::expected<void, std::string> setup_server_tls(const ServerTls& tls);
};

/// The endpoint's shared state: socket, routing table, secrets.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::io_context& io, OwnedFd fd, bool server);
  ~Core();

  boost::asio::io_context& io;
  std::shared_ptr<UdpSocket> udp;        // the socket the endpoint receives on
  boost::asio::ip::udp::socket& socket;  // udp's own Asio socket
  std::shared_ptr<DatagramSocket> out;   // what packets leave through: udp, or a wrapper of it
  bool server;
  bool stopping = false;  // `Endpoint::close` was called: no new connections
  bool closed = false;    // the socket is closed: nothing is read or sent
  boost::asio::steady_timer stop_timer;              // ends the closing period at the latest
  std::vector<std::function<void()>> closed_waiters;  // `Endpoint::when_closed`
  std::array<std::uint8_t, 32> secret{};  // for retry tokens and stateless resets
  std::shared_ptr<ServerTls> server_tls;
  ServerOptions options;
  std::unordered_map<std::string, std::shared_ptr<Connection>> routes;
  std::unordered_set<Connection::Impl*> dirty;
  std::vector<std::shared_ptr<Connection>> dirty_hold;
  SockAddr local;

  void start_reading();
  void handle(std::span<const std::uint8_t> datagram, const SockAddr& from);
  void flush();
  // Sends `count` packets of `segment` bytes (the last may be shorter) from
  // `data` to `to`. False when the socket would block.
  bool send(const SockAddr& to, const std::uint8_t* data, std::size_t size, std::size_t segment);
  void route(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<Connection>& c);
  void unroute(const std::string& key);
  void mark_dirty(Connection::Impl* impl);
  // Begins the end (see `Endpoint::close`); `at_once` skips the closing period.
  void stop(bool at_once, std::uint64_t code = 2);
  // Ends whatever is left and closes the socket.
  void end_stop();
  void make_reset_token(std::uint8_t* token, const ngtcp2_cid* cid) const;

 private:
  void accept(std::span<const std::uint8_t> datagram, const SockAddr& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  void send_refusal(const ngtcp2_pkt_hd& hd, const SockAddr& from, std::uint64_t code);
  void send_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t incoming, const SockAddr& from);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& from);
  void wait_writable();
  bool waiting_writable_ = false;
  std::vector<std::weak_ptr<Connection>> blocked_;
 public:
  void block(Connection::Impl* impl);
};

/// The callbacks every connection of `server` role registers.
ngtcp2_callbacks make_callbacks(bool server);
/// Settings and transport parameters of a connection with `transport`.
void fill_settings(ngtcp2_settings& settings, const TransportConfig& transport);
void fill_params(ngtcp2_transport_params& params, const TransportConfig& transport);

}  // namespace brindlet_msp_quic::quic
