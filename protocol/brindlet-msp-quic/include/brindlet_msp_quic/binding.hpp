// A session's transport, whichever way its client came in: a QUIC connection
// (the native door, relay legs over QUIC), a WebTransport session on a QUIC
// connection (the browser door), or the WebSocket carrier (relay legs over TCP).
//
// The `Binding` gives the join and the session's tasks one set of operations:
// the control stream, one-way track streams in both directions, datagrams with
// the session's `DatagramPrefix`, closing the link and noticing that it closed.
// Each transport is a `binding::Link`; this component supplies the QUIC link
// (`binding::quic_link`) and the carrier link (`binding::carrier_link`), and the
// WebTransport door supplies its own `Link` over its session.
//
// Threading: a binding, its link and its streams belong to the host's
// single-threaded runtime; every call and every await runs on its thread. The
// binding is shared by reference counting between the session and its tasks;
// each stream has one owner at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_reach::ws {
class Carrier;
}

namespace brindlet_msp_quic {

namespace quic {
class Endpoint;
}

/// The bytes that open every datagram of a session before its unit header:
/// empty on QUIC and the carrier; for a WebTransport session its quarter stream
/// id as a QUIC variable-length integer. Small; copied by value into every task
/// that builds datagrams.
struct DatagramPrefix {
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t length = 0;  ///< 0..8

  /// The prefix of the WebTransport session whose CONNECT stream is
  /// `session_stream`: `session_stream / 4` as a variable-length integer (1, 2,
  /// 4 or 8 bytes).
  static DatagramPrefix quarter_stream_id(std::uint64_t session_stream);

  /// Copies the prefix into the first `length` bytes of `out` and returns
  /// `length`. Callers size `out` as prefix plus datagram, so it is never
  /// shorter than the prefix.
  std::size_t write_to(std::span<std::uint8_t> out) const;

  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  bool operator==(const DatagramPrefix&) const = default;
};

namespace binding {

class QuicStreams;

template <class T>
using Task = boost::asio::awaitable<T>;

/// What queueing an outgoing datagram gave.
enum class DatagramSent : std::uint8_t {
  Queued,        ///< handed to the transport's send queue
  Closed,        ///< the link is closed
  TooLarge,      ///< larger than the link takes (or malformed for the carrier)
  NotSupported,  ///< the peer takes no datagrams
  QueueFull,     ///< the transport's bounded send queue has no room
};

/// How a link ended, as far as its session cares.
enum class LinkEnd : std::uint8_t {
  Open,         ///< not ended
  Application,  ///< closed by the peer's application, or by this side
  IdleTimeout,  ///< nothing arrived for the transport's idle time
  SessionError, ///< an HTTP/3 error ended the WebTransport session
  Other,        ///< anything else: a transport error, a reset, a carrier that went
};

/// The sending priority of a session's control stream: the most urgent there
/// is, so that control frames overtake media and records (on our QUIC layer a
/// smaller number is more urgent).
inline constexpr std::uint8_t control_stream_priority = 0;

/// One incoming one-way stream. The inherited `read(out, deadline)` is the
/// control channel's stream interface (brindlet_reach/wire.hpp).
class RecvStream : public brindlet_reach::wire::RecvStream {
 public:
  using brindlet_reach::wire::RecvStream::read;

  /// Reads up to `out.size()` bytes, waiting as long as it takes: the count,
  /// 0 once the stream has ended, or the transport's own error text (a reset
  /// stream, a closed connection).
  Task<std::expected<std::size_t, std::string>> read(std::span<std::uint8_t> out);

  /// Tells the peer to stop sending with application code `code` (on a carrier
  /// nothing is sent) and drops what the stream still holds; later reads fail.
  /// Reports nothing.
  virtual void stop(std::uint64_t code) = 0;
};

/// One outgoing one-way stream. `write_all` (inherited) writes every byte or
/// gives the transport's error text.
class SendStream : public brindlet_reach::wire::SendStream {
 public:
  /// Writes every byte. Our QUIC layer copies the bytes and keeps them until
  /// acknowledged, so this is `write_all` on every link.
  Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes);

  /// Ends the stream in order (nothing on a carrier, which has no end marker).
  /// Failures are ignored.
  virtual Task<void> finish() = 0;

  /// Ends the stream in order, then waits until the peer has acknowledged
  /// every byte, stopped the stream, or the link failed. A carrier has no end
  /// marker and no acknowledgements: it returns at once.
  virtual Task<void> finish_acknowledged() = 0;

  /// Sets the stream's send priority as the protocol counts it: a larger value
  /// is sent first, the control stream has 1000 (see `quic_priority`). Carrier
  /// streams have no priorities; nothing happens there.
  virtual void set_priority(std::int32_t priority) = 0;

  /// Sends the stream whole before any stream of its priority opened after it,
  /// instead of taking turns with them: for a stream that is of use only when
  /// whole, such as one picture, which the peer needs in order. Carrier streams
  /// go in order anyway; nothing happens there.
  virtual void set_sequential() {}

  /// Abandons the stream: QUIC streams are reset with application `code`; on a
  /// carrier nothing more is sent, so the peer sees a unit that stops short.
  virtual void reset(std::uint64_t code) = 0;
};

/// Our QUIC layer's stream priority (0..255, smaller first) for a protocol
/// priority (larger first, the control stream at 1000): 1000 − `priority`,
/// kept within 0..255. The order is kept; priorities below 745 share the last
/// place.
std::uint8_t quic_priority(std::int32_t priority);

/// One transport under a binding. Implementations: `quic_link`,
/// `carrier_link`, and the WebTransport door's own.
class Link {
 public:
  /// How closing works: `Quic` closes with an application code and a reason
  /// (WebTransport sessions are `Quic`); `Carrier` closes without either.
  enum class Kind : std::uint8_t { Quic, Carrier };

  virtual ~Link() = default;

  virtual Kind kind() const = 0;

  /// Opens a new one-way stream, or nothing on any failure (the reason is not
  /// kept; the caller reports the failure in its own words). A WebTransport
  /// link writes its own stream preface before the caller's bytes.
  virtual Task<std::unique_ptr<SendStream>> open_uni() = 0;

  /// The next one-way stream the peer opens, or nothing once the link closed.
  /// Used only by the session's incoming-stream acceptor.
  virtual Task<std::unique_ptr<RecvStream>> accept_uni() = 0;

  /// Completes once the link is closed (by either side, or lost). Cannot fail.
  virtual Task<void> closed() = 0;
  virtual bool is_closed() const = 0;

  /// Closes the link: on `Quic` with application `code` and `reason`; on a
  /// carrier both are ignored.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;

  /// Queues one datagram, its prefix already in front (see `DatagramPrefix`).
  /// Never waits.
  virtual DatagramSent send_datagram(std::span<const std::uint8_t> datagram) = 0;

  /// Queues one datagram that must not wait behind the picture's (sound): a
  /// link whose transport holds datagrams back puts it before every datagram
  /// `send_datagram` queued. Never waits.
  virtual DatagramSent send_datagram_ahead(std::span<const std::uint8_t> datagram) { return send_datagram(datagram); }

  /// Bytes of datagrams this link queued and has not yet handed to the network
  /// (for a carrier, its bulk queue of picture datagrams). A pacer reads it to
  /// keep what waits in the transport short. Any thread.
  virtual std::uint64_t queued_datagram_bytes() const { return 0; }

  /// The next datagram of this session, the prefix taken off; nothing once the
  /// link closed.
  virtual Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() = 0;

  /// The next datagram of this session if one is already waiting, without
  /// waiting; nothing otherwise. Lets a reader take every datagram that arrived
  /// together in one go. A link that cannot tell without waiting answers
  /// nothing, and its reader takes each datagram through `recv_datagram`.
  virtual std::optional<std::vector<std::uint8_t>> try_recv_datagram() { return std::nullopt; }

  /// The largest datagram the link takes right now, prefix included (0: none).
  virtual std::size_t max_datagram_size() const = 0;

  /// Ends the control stream's send half in order, then waits until the peer
  /// has every byte of it, or at most `wait` (0: no wait). The control writer
  /// waits 2 s after its close frame; a refusal does not wait. Nothing to do on
  /// a carrier, whose streams have no end marker. Failures are ignored.
  virtual Task<void> finish_control(std::chrono::milliseconds wait) = 0;

  /// The peer's address: the QUIC path's remote; for a carrier the TCP peer it
  /// recorded, else 0.0.0.0 port 0.
  virtual boost::asio::ip::udp::endpoint peer() const = 0;

  /// How the link ended (`Open` while it has not).
  virtual LinkEnd ended() const = 0;

  /// Gives the control stream `control_stream_priority`; nothing on a carrier,
  /// whose own queues order its frames.
  virtual void prioritize_control() = 0;

  /// The connection's round-trip time as its QUIC layer measures it (smoothed,
  /// else the latest sample); nothing on a carrier, or before any measure.
  virtual std::optional<std::chrono::nanoseconds> round_trip() const { return std::nullopt; }

  /// When the last packet of any kind came from the peer; nothing on a link
  /// that cannot tell (a carrier), or before the first.
  virtual std::optional<std::chrono::steady_clock::time_point> last_heard() const { return std::nullopt; }
};

/// The round-trip time a QUIC connection's figures give: the smoothed RTT,
/// else the latest sample, else nothing (both zero).
std::optional<std::chrono::nanoseconds> quic_round_trip(std::chrono::nanoseconds smoothed,
                                                        std::chrono::nanoseconds latest);

/// The link of a QUIC connection, over its stream hub (brindlet_msp_quic/
/// quic_streams.hpp). `control_stream` is the control stream's id when the
/// connection has one (the stream `finish_control` ends). `endpoint`, when
/// given, is the endpoint that owns the connection's socket: the link keeps it
/// for as long as the link lives, whoever else lets it go.
std::shared_ptr<Link> quic_link(std::shared_ptr<QuicStreams> hub, std::optional<std::int64_t> control_stream,
                                std::shared_ptr<quic::Endpoint> endpoint = nullptr);

/// The link of a WebSocket carrier. Streams travel as carrier frames: the
/// control stream as kind 0 id 0, a track stream as kind 6 with the track
/// number, the stream's first two bytes (little-endian), as its id; an outgoing
/// stream sends nothing until it holds those two bytes. Closing marks the
/// carrier closed (nothing more can be queued) and lets its connection go with
/// the last handle.
std::shared_ptr<Link> carrier_link(std::shared_ptr<brindlet_reach::ws::Carrier> carrier);

}  // namespace binding

/// A session's handle on its transport. Built by the join (and the relay legs)
/// and owned by the session; shared by reference counting.
class Binding {
 public:
  /// `control`: the control channel over the control stream (its send half is
  /// written only by the handshake, then by the control writer).
  /// `max_datagram`: the largest datagram payload, fixed at the join (for
  /// WebTransport the prefix is already taken off; 0: no datagrams).
  Binding(std::shared_ptr<binding::Link> link, std::shared_ptr<brindlet_reach::wire::Framed> control,
          DatagramPrefix prefix, std::size_t max_datagram, bool webtransport = false)
      : link_(std::move(link)),
        control_(std::move(control)),
        prefix_(prefix),
        max_datagram_(max_datagram),
        webtransport_(webtransport) {}

  const std::shared_ptr<binding::Link>& link() const { return link_; }
  binding::Link::Kind kind() const { return link_->kind(); }
  /// True for sessions of the browser door.
  bool webtransport() const { return webtransport_; }

  const std::shared_ptr<brindlet_reach::wire::Framed>& control() const { return control_; }
  const DatagramPrefix& datagram_prefix() const { return prefix_; }
  std::size_t max_datagram() const { return max_datagram_; }

  binding::Task<std::unique_ptr<binding::SendStream>> open_uni() { return link_->open_uni(); }
  binding::Task<std::unique_ptr<binding::RecvStream>> accept_uni() { return link_->accept_uni(); }
  binding::Task<void> closed() { return link_->closed(); }
  bool is_closed() const { return link_->is_closed(); }
  void close(std::uint64_t code, std::string_view reason) { link_->close(code, reason); }

 private:
  std::shared_ptr<binding::Link> link_;
  std::shared_ptr<brindlet_reach::wire::Framed> control_;
  DatagramPrefix prefix_;
  std::size_t max_datagram_ = 0;
  bool webtransport_ = false;
};

}  // namespace brindlet_msp_quic
