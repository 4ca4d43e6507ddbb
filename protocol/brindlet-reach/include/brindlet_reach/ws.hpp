// The WebSocket carrier: everything a QUIC connection would carry (one ordered
// two-way stream, numbered one-way streams and unreliable datagrams) over one
// WebSocket connection with the subprotocol "msp-tcp.1", for networks where UDP
// does not get through. Host, Player and shell share this module.
//
// Every binary WebSocket message is one `CarrierFrame` (all numbers little-endian):
//
//   offset 0  u16 id     0 for the primary stream, else the track number
//          2  u8  kind   0 primary stream bytes, 6 numbered stream bytes,
//                        1-5, 32, 33, 48, 49, 127 a whole datagram; others ignored
//          3  u8  zero   written as 0, ignored when read
//          4  u16 len    payload length, at most 16384
//          6  payload    exactly len bytes
//
// Threads: a carrier lives on one single-threaded Asio runtime (its io_context).
// `Carrier::send_datagram` may be called from any thread; every awaitable
// operation must run on the carrier's runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace brindlet_reach::ws {

template <class T>
using Task = boost::asio::awaitable<T>;

// Frame layout and limits.
inline constexpr std::size_t frame_header_size = 6;
inline constexpr std::size_t max_frame_payload = 16384;
// The largest payload the carrier writes for stream bytes.
inline constexpr std::size_t chunk_size = 1200;
// A datagram is at least its 4-byte unit header.
inline constexpr std::size_t min_datagram = 4;
// The message and frame limit given to the WebSocket client (16384 + 64).
inline constexpr std::size_t message_limit = 16448;
inline constexpr std::string_view subprotocol = "msp-tcp.1";

// Limits that bound what a peer can make the carrier hold or wait for.
//
// Open numbered streams: a session has at most 256 tracks, so a frame that would
// open one more ends the carrier ("bad frame from the peer: more than 256
// numbered streams open"). Streams whose consumer dropped them do not count.
inline constexpr std::size_t max_open_streams = 256;
// Payload bytes received on numbered streams and not yet taken by their
// consumers, all streams together; a frame that would pass it ends the carrier
// ("bad frame from the peer: numbered streams hold more than 16777216 bytes").
inline constexpr std::size_t max_stream_bytes = std::size_t{16} << 20;
// The carrier's own closing handshake is given up after this long and the
// socket closed. When the peer closes, or breaks the WebSocket protocol, the
// socket is closed as soon as the close message is written, without waiting for
// the peer to close TCP.
inline constexpr std::chrono::seconds close_deadline{5};
// A close message owed to the peer (after a protocol violation, or in answer to
// the peer's close) that cannot go out because a write is stuck in a peer that
// stopped reading: once the carrier has waited `close_deadline` for it (checked
// twice a second), the socket is closed and the carrier ends. A pong owed is not
// bounded: a peer may pause reading.
// The shutdown flush of a released carrier (its queued stream frames) is given
// up after this long; the socket is then closed.
inline constexpr std::chrono::seconds flush_deadline{5};

// Frame kinds with a meaning of their own; the datagram kinds are listed by
// `is_datagram_kind`.
inline constexpr std::uint8_t kind_primary = 0;
inline constexpr std::uint8_t kind_numbered_stream = 6;

// Kinds 1, 2, 3, 4, 5, 32, 33, 48, 49 and 127.
bool is_datagram_kind(std::uint8_t kind);
// Kinds 1 and 2 (media data and parity packets) travel in the bulk queue.
inline bool is_bulk_kind(std::uint8_t kind) { return kind == 1 || kind == 2; }

// The carrier's failures.
struct CarrierError {
  enum class Kind : std::uint8_t {
    Websocket,    // "websocket: {detail}": URL, TCP, TLS or WebSocket handshake failed
    Subprotocol,  // "the server did not accept subprotocol msp-tcp.1"
    Tls,          // "tls: {detail}": the TLS client configuration could not be built
    BadFrame,     // "bad frame from the peer: {detail}"
    Closed,       // "the carrier is closed"
  };
  Kind kind = Kind::Closed;
  std::string detail;

  static CarrierError websocket(std::string detail) { return {Kind::Websocket, std::move(detail)}; }
  static CarrierError subprotocol_refused() { return {Kind::Subprotocol, {}}; }
  static CarrierError tls(std::string detail) { return {Kind::Tls, std::move(detail)}; }
  static CarrierError bad_frame(std::string detail) { return {Kind::BadFrame, std::move(detail)}; }
  static CarrierError closed() { return {Kind::Closed, {}}; }

  std::string message() const;
  bool operator==(const CarrierError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CarrierError& e);

// One whole frame: header and payload in one buffer.
using Frame = std::vector<std::uint8_t>;

// Builds a frame (zero byte 0). The caller keeps payload.size() ≤ 16384.
Frame build_frame(std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload);

// Appends one frame to `f` (zero byte 0); with enough capacity in `f` nothing
// is allocated. The caller keeps payload.size() ≤ 16384.
void append_frame(Frame& f, std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload);

// Why `datagram` cannot be sent, if it cannot: the `BadFrame` texts of
// `datagram_frame`.
std::optional<CarrierError> check_datagram(std::span<const std::uint8_t> datagram);

// The frame that carries one datagram (its unit header first): id and kind taken
// from the header. Fails with `BadFrame` "datagram shorter than its header" under
// 4 bytes and "message too large: {n} bytes" over 16384.
std::expected<Frame, CarrierError> datagram_frame(std::span<const std::uint8_t> datagram);

// The frames that carry `bytes` of a stream: chunks of at most 1200 bytes in
// order; id 0 and kind 0 for the primary stream (`id` 0), kind 6 otherwise.
// Empty input gives no frame.
std::vector<Frame> stream_frames(bool primary, std::uint16_t id, std::span<const std::uint8_t> bytes);

// One received frame, pointing into the message it was read from.
struct FrameView {
  std::uint16_t id = 0;
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
};

// Checks one received message. Valid when it is at least 6 bytes long, `len` is
// at most 16384 and the message is exactly `len` + 6 bytes; otherwise `BadFrame`
// with why (the reader ends the carrier on it).
std::expected<FrameView, CarrierError> parse_frame(std::span<const std::uint8_t> message);

// Counters shared by the carrier's tasks and its owner.
struct CarrierStats {
  std::atomic<std::uint64_t> frames_out{0};   // frames taken by the writer
  std::atomic<std::uint64_t> bytes_out{0};    // their sizes, header included
  std::atomic<std::uint64_t> frames_in{0};    // binary messages received
  std::atomic<std::uint64_t> bytes_in{0};     // their sizes, counted before validation
  std::atomic<std::uint64_t> datagrams_dropped_out{0};  // queued outgoing datagrams dropped
  std::atomic<std::uint64_t> datagrams_dropped_in{0};   // incoming datagrams dropped (queue full)
};

// Which stream queue a stream frame goes to.
enum class StreamQueue : std::uint8_t { Primary, Numbered };

// The carrier's outgoing state, shared by the handle and the writer task. Four
// queues, emptied in this order:
//   priority datagrams (kinds other than 1 and 2): 64 frames and 76,800 bytes,
//       the oldest dropped to make room;
//   primary stream frames: 256 frames, writers wait for room;
//   numbered stream frames: 256 frames, writers wait for room;
//   bulk datagrams (kinds 1 and 2): 192 frames and 196,608 bytes, oldest dropped.
// The mutex guards only queue operations and is never held across a wait.
class CarrierQueues {
 public:
  static constexpr std::size_t priority_frames = 64;
  static constexpr std::size_t priority_bytes = 76800;
  static constexpr std::size_t stream_frames = 256;
  static constexpr std::size_t bulk_frames = 192;
  static constexpr std::size_t bulk_bytes = 196608;

  // The signals run on `executor` (the carrier's runtime), which must be
  // single-threaded.
  explicit CarrierQueues(boost::asio::any_io_executor executor);
  ~CarrierQueues();
  CarrierQueues(const CarrierQueues&) = delete;
  CarrierQueues& operator=(const CarrierQueues&) = delete;

  // Adds a datagram frame to the queue its kind byte chooses, dropping that
  // queue's oldest frames until it fits; wakes the writer. Returns how many were
  // dropped, or nothing (frame dropped) when the carrier is closed. Any thread.
  std::optional<std::size_t> push_datagram(Frame frame);

  // Appends a stream frame to `queue`, waiting while it holds 256 frames.
  // `Closed` when the carrier is closed or closes during the wait.
  Task<std::expected<void, CarrierError>> enqueue_stream_frame(Frame frame, StreamQueue queue);

  // The same for a datagram given as bytes (its unit header first): its frame
  // is built in a pooled buffer, all under one lock. The caller has checked it
  // with `check_datagram`.
  std::optional<std::size_t> push_datagram_bytes(std::span<const std::uint8_t> datagram);

  // The next frame in priority order, or nothing. Taking a stream frame wakes one
  // writer waiting for room. `written`, a frame the writer is done with, goes
  // back to the pool under the same lock.
  std::optional<Frame> take_next(Frame written = {});

  // Waits for the writer's wake-up (a single stored wake-up: one given while the
  // writer was busy is kept).
  Task<void> wait_wakeup();
  // Wakes the writer. Any thread.
  void wake_writer();
  // The form of `wait_wakeup` for a writer that is not a coroutine: false when
  // a wake-up was stored (it is taken); otherwise true, and the next wake-up
  // calls `resume(arg)` once on the runtime, without allocating. Runtime thread
  // only.
  bool park_writer(void (*resume)(void*), void* arg);

  // Sets the closed flag, wakes the writer and every waiting stream writer,
  // drops every queued datagram and returns the queued stream frames, primary
  // stream first.
  std::vector<Frame> drain_for_close();

  // Sets the closed flag and wakes every stream writer waiting for room.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // An empty frame buffer for `push_datagram`, taken from the pool of frames
  // already written or dropped (their capacity kept), so that steady sending
  // allocates nothing. Any thread.
  Frame take_buffer();
  // Gives a written or dropped frame's buffer back to the pool. Any thread.
  void recycle(Frame frame);

  // Queue lengths and byte counts, for tests and diagnostics.
  std::size_t priority_size() const;
  std::size_t primary_size() const;
  std::size_t numbered_size() const;
  std::size_t bulk_size() const;
  std::size_t priority_byte_count() const;
  std::size_t bulk_byte_count() const;

 private:
  struct Signals;
  // A fixed-size ring of frames: no allocation once built.
  class Ring {
   public:
    explicit Ring(std::size_t capacity) : slots_(capacity) {}
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    Frame& front() { return slots_[head_]; }
    // The caller keeps size() below the capacity.
    void push_back(Frame f) {
      std::size_t at = head_ + count_;
      if (at >= slots_.size()) at -= slots_.size();
      slots_[at] = std::move(f);
      ++count_;
    }
    Frame pop_front() {
      Frame f = std::move(slots_[head_]);
      if (++head_ == slots_.size()) head_ = 0;
      --count_;
      return f;
    }

   private:
    std::vector<Frame> slots_;
    std::size_t head_ = 0, count_ = 0;
  };
  // The most buffers the pool keeps: every datagram slot of both queues.
  static constexpr std::size_t pool_limit = priority_frames + bulk_frames;

  // `push_datagram` with the mutex held: how many frames were dropped.
  std::size_t push_locked(Frame frame);
  void recycle_locked(Frame frame);

  mutable std::mutex mutex_;
  Ring priority_{priority_frames}, primary_{stream_frames}, numbered_{stream_frames}, bulk_{bulk_frames};
  std::vector<Frame> pool_;
  std::size_t priority_bytes_ = 0, bulk_bytes_ = 0;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Signals> signals_;
};

// The receiving end of one numbered stream: its payloads in arrival order. When
// the consumer drops it, the next frame with the same id opens a fresh stream.
class StreamReceiver {
 public:
  struct State;
  explicit StreamReceiver(std::shared_ptr<State> state);
  StreamReceiver(StreamReceiver&&) noexcept;
  StreamReceiver& operator=(StreamReceiver&&) noexcept;
  ~StreamReceiver();

  // The next payload, or nothing once the carrier has ended and the stream is drained.
  Task<std::optional<std::vector<std::uint8_t>>> recv();

 private:
  std::shared_ptr<State> state_;
};

// A new numbered stream announced by the peer.
struct IncomingStream {
  std::uint16_t id = 0;
  StreamReceiver receiver;
};

// What a read with a deadline gives.
struct Received {
  enum class Status : std::uint8_t { Payload, Ended, TimedOut };
  Status status = Status::Ended;
  std::vector<std::uint8_t> payload;
};

// One received datagram, handed over in the buffer the carrier read its message
// into: the carrier makes no copy of it. Dropping it (on any thread, before or
// after the carrier has gone) gives the buffer back to the carrier's pool of
// read buffers, so steady receiving allocates nothing for datagrams.
class DatagramBuffer {
 public:
  // Where read buffers go back to; shared by a carrier's reader and the
  // datagrams it handed over.
  struct Pool;

  DatagramBuffer() = default;
  // `bytes` holds the message; the datagram is its `size` bytes from `offset`.
  DatagramBuffer(std::shared_ptr<Pool> pool, Frame bytes, std::size_t offset, std::size_t size);
  DatagramBuffer(DatagramBuffer&& other) noexcept;
  DatagramBuffer& operator=(DatagramBuffer&& other) noexcept;
  ~DatagramBuffer();

  // The datagram, its unit header first. Empty for a moved-from buffer.
  std::span<const std::uint8_t> bytes() const { return {buffer_.data() + offset_, size_}; }
  std::size_t size() const { return size_; }

 private:
  void give_back();

  std::shared_ptr<Pool> pool_;
  Frame buffer_;
  std::size_t offset_ = 0, size_ = 0;
};

// Whether an outgoing datagram was queued.
enum class DatagramSent : std::uint8_t { Queued, Closed };

// How a carrier is opened.
struct ConnectOptions {
  // Offer TLS 1.3 only (the Player's carrier): a server that speaks only TLS
  // 1.2 is not reached. Otherwise TLS 1.2 and 1.3 (the host's legs).
  bool tls13_only = false;
};

// A running carrier. Releasing the last reference fires the shutdown: the writer
// sends the queued stream frames (primary stream first; queued datagrams are
// dropped), then a close message. Release it before its runtime (io_context)
// is destroyed.
//
// What arrives waits in bounded queues until its consumer takes it: 256
// payloads of the primary stream, 256 of each numbered stream, 64 new streams
// not yet accepted, 512 datagrams. A stream payload that finds its queue full
// holds the reader, which then reads nothing more (TCP holds the peer back)
// until the consumer takes from that queue or lets go of it, or the carrier
// ends; a datagram that finds the inbox full is dropped instead. So an owner
// that leaves its primary stream unread stalls everything behind it, by
// design, and costs no more memory than the queues hold.
class Carrier {
 public:
  struct State;

  // Opens a carrier to a "ws://" or "wss://" URL: TCP with Nagle's algorithm
  // off, TLS for "wss://" through `tls::client_config` with `pin` (absent: the
  // platform's roots) and ALPN "http/1.1", the WebSocket handshake asking for
  // "msp-tcp.1" (the answer must name it exactly), keep-alive 20 s then every 5 s.
  // A "ws://" URL is opened only to loopback addresses: nothing on a carrier
  // (relay tokens included) may cross a network in clear text. No time limit of
  // its own; the caller bounds it. The calling coroutine runs on an
  // io_context's executor (a strand or a thread pool's is refused with an error).
  static Task<std::expected<std::shared_ptr<Carrier>, CarrierError>> connect(
      std::string url, std::optional<std::string> pin = std::nullopt, ConnectOptions options = {});

  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  // Queues one datagram (its unit header first). Any thread; never waits.
  std::expected<DatagramSent, CarrierError> send_datagram(std::span<const std::uint8_t> datagram);
  // Writes bytes of the primary stream in chunks of 1200 bytes, waiting for room.
  Task<std::expected<void, CarrierError>> write_stream(std::span<const std::uint8_t> bytes);
  // Writes bytes of numbered stream `id` in chunks of 1200 bytes.
  Task<std::expected<void, CarrierError>> write_chunked(std::uint16_t id, std::span<const std::uint8_t> bytes);
  // Queues one already built stream frame on `queue`, waiting for room.
  Task<std::expected<void, CarrierError>> send(Frame frame, StreamQueue queue);

  // The next payload of the primary stream; nothing once the carrier has ended
  // and the queue is drained.
  Task<std::optional<std::vector<std::uint8_t>>> recv();
  // The same under the name the Player's connection code uses.
  Task<std::optional<std::vector<std::uint8_t>>> recv_control() { return recv(); }
  // The same, giving up at `deadline`.
  Task<Received> recv_until(std::chrono::steady_clock::time_point deadline);
  // The next incoming datagram (header included), or nothing once ended. A copy
  // in a vector of its own; `recv_datagram_buffer` hands it over without one.
  Task<std::optional<std::vector<std::uint8_t>>> recv_datagram();
  // The next incoming datagram in the buffer it was read into (no copy, and no
  // buffer allocated once the pool is warm), or nothing once ended. Takes from
  // the same queue as `recv_datagram`.
  Task<std::optional<DatagramBuffer>> recv_datagram_buffer();
  // The next new numbered stream, or nothing once ended.
  Task<std::optional<IncomingStream>> accept_stream();
  // Completes once the reader or the writer task has stopped.
  Task<void> ended();
  bool has_ended() const;

  const CarrierStats& stats() const;
  // The TCP peer as "address:port" ("[v6]:port"), when the system reported it.
  const std::optional<std::string>& peer() const;
  // Why the reader stopped on a frame it refused ("bad frame from the peer: …"),
  // when that is why the carrier ended. For logs; consumers see only the end.
  std::optional<CarrierError> end_reason() const;
  // True for a TLS connection, false for plain "ws://" (loopback only).
  bool encrypted() const;

  CarrierQueues& queues();

  explicit Carrier(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlet_reach::ws
