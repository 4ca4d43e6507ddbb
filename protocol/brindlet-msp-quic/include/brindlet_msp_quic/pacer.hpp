// The pacer: puts the packets of one video track of one session on the wire.
// The media sink hands it every parity group as one `PacedBatch`; the pacer
// sends the batch's packets as datagrams in bursts of 4 to 64 packets, at the
// rate the track's `DecisionCell` allows:
// - smooth mode: the decided bitrate with room for parity, times the decision's
//   gain, raised so that every frame leaves within 0.75 of a frame interval,
//   and raised again (up to 100,000,000 B/s) for groups that come late;
// - burst mode: 40,000,000 B/s with at most 40,000 bytes of credit.
// Before each burst it looks at what the transport still holds unsent: at most
// max(8 ms of sending, two bursts) may wait there, and the burst must fit in the
// transport's free room. Otherwise it waits up to max(frame interval, 1 ms),
// polling every 100 µs, and then drops the burst.
//
// A key frame is the last thing it drops, as losing one leaves the viewer
// without a picture until the next (seconds away in a replay). When the wait
// of a burst runs out: if a key frame waits in the queue, the frames before it
// go (the rest of the batch being sent among them, key frame or not), since the
// waiting key frame does not need them; else, when the burst is a key frame's,
// the queued groups of other frames go and the key frame waits again, for at
// most 500 ms in all; only then is a key frame's burst dropped. Nothing is ever
// sent out of order: dropping only leaves gaps, which the viewer sees and
// answers with a key frame request as for any loss.
//
// Each video track that sends datagrams has one pacer on an OS thread of its
// own ("msp-pacer-{session}-{track}"), started by the session link. It sleeps
// for most waits and spins with a processor yield for the last 150 µs.
//
// Lifetime: the pacer's path holds the session's binding, and the binding's
// connection lives on the session's runtime. So a pacer never outlives its
// sink: the sink stops the pacer's queue (`PacerQueue::stop`, which wakes every
// wait of the pacer) and joins its thread before it goes, and the sink is given
// up before the session's runtime ends. The pacer's last hold on the binding is
// thus let go while the runtime still lives.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/ring.hpp"
#include "brindlet_msp_quic/video_track.hpp"

namespace brindlet_msp_quic::pacer {

using Clock = std::chrono::steady_clock;

/// One parity group ready to send: `count` packets of `stride` bytes each, one
/// after the other in `bytes` (prefix, header, payload; sealed when the
/// session is). Dropping it returns its ring space.
struct PacedBatch {
  Clock::time_point enqueued{};
  ring::SharedBytes bytes;
  std::uint64_t stride = 0;
  std::uint64_t count = 0;
  /// The sink's estimate of the bytes of all groups of the frame.
  std::uint64_t frame_bytes = 0;
  /// The frame's encoded time on the media clock (µs).
  std::uint64_t encoded_us = 0;
  bool first = false;  ///< the first group of a frame
  bool last = false;   ///< the last group of a frame
  bool keyframe = false;  ///< a group of a key frame (a replay's anchor is one)
};

/// The bounded queue (256 batches) from one sink to its pacer. One producer,
/// one consumer; the producer only tries, the consumer waits. Storage is
/// fixed: nothing is allocated per batch.
class PacerQueue {
 public:
  static constexpr std::size_t capacity = 256;
  enum class Put : std::uint8_t { Queued, Full, Closed };

  PacerQueue();
  /// Never waits.
  Put try_put(PacedBatch&& batch);
  /// The next batch, waiting as long as it takes; nothing once closed and empty.
  std::optional<PacedBatch> take();
  /// The next batch if one is queued; never waits.
  std::optional<PacedBatch> try_take();
  /// No more batches will come; queued ones are still taken. Either side.
  void close();
  bool closed() const;
  /// Closes the queue, drops the batches it holds and tells the pacer to end
  /// at once: its waits (`wait_unless_stopped`) return early, and the batch it
  /// is sending is given up at the next burst. The sink's side.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  /// Sleeps until `until` unless `stop` is called first; true when stopped.
  bool wait_unless_stopped(std::chrono::steady_clock::time_point until);
  std::size_t size() const;

  /// What `shed` gave up.
  struct Shed {
    /// What becomes of the batch being sent: its burst waits again (`keep`),
    /// that burst is dropped (`burst`), or the rest of the batch is (`rest`).
    enum class Sending : std::uint8_t { keep, burst, rest };
    Sending sending = Sending::burst;
    std::size_t batches = 0;    ///< queued batches dropped
    std::uint64_t packets = 0;  ///< their packets
  };
  /// The pacer's choice when a burst of the batch it sends has waited out its
  /// backpressure wait (see the file comment): `sending_key` when that batch is
  /// a key frame's, `key_may_wait` while such a burst has not waited its
  /// longest. Drops the queued batches it gives up; their ring space returns.
  Shed shed(bool sending_key, bool key_may_wait);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::unique_ptr<std::array<PacedBatch, capacity>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

/// The pacer's view of the session's datagram path. Every call may come from
/// the pacer's thread.
class DatagramPath {
 public:
  /// QUIC (also under WebTransport) or the TCP carrier: they differ in how
  /// much may wait in the transport.
  enum class Kind : std::uint8_t { Quic, Carrier };
  virtual ~DatagramPath() = default;
  virtual Kind kind() const = 0;
  /// Bytes of datagrams handed over and not yet sent by the transport.
  virtual std::uint64_t queued_bytes() const = 0;
  /// Sends bytes [offset, offset + length) of `batch` as one datagram. The path
  /// may keep a reference to `batch` until the datagram is out.
  virtual binding::DatagramSent send(const ring::SharedBytes& batch, std::size_t offset, std::size_t length) = 0;
};

/// How much may wait in each kind of transport.
inline constexpr std::uint64_t quic_send_buffer = 2'097'152;
inline constexpr std::uint64_t carrier_datagram_room = 196'608;
/// The longest a key frame's burst waits for the transport before it is dropped.
inline constexpr auto key_frame_wait = std::chrono::milliseconds(500);

/// What the pacer's loop keeps from batch to batch.
struct PacerState {
  double rate = 40'000'000;  ///< bytes per second
  double tokens = 0;         ///< may go negative
  double cap = 0;
  std::optional<Clock::time_point> last_refill;
  std::uint64_t burst = 4;
  /// Smooth mode's target rate (B/s) of the current frame; 0 in burst mode.
  double target = 0;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> frame_started;
  bool first_frame = true;

  /// Adds credit for the time since the last refill, up to `cap`.
  void refill(Clock::time_point now);
  /// Sets the parameters for a frame's first group from `decision` (see the
  /// file comment). `now` is when the batch is handled.
  void begin_frame(const session::Decision& decision, std::uint64_t frame_interval_ns, const PacedBatch& batch,
                   Clock::time_point now);
  /// Raises the rate when the rest of the frame could not leave by its
  /// deadline at the current one.
  void catch_up(const PacedBatch& batch, Clock::time_point now);
};

/// Whether a chunk of `chunk_bytes` may go to a transport of `kind` holding
/// `queued` bytes at the target rate `target` (B/s): the room it has and
/// whether the allowance is kept.
struct TransportCheck {
  std::uint64_t room = 0;
  std::uint64_t queued = 0;
  bool may_go = false;
};
TransportCheck check_transport(DatagramPath::Kind kind, std::uint64_t queued, double target,
                               std::uint64_t chunk_bytes);

/// The pacer's wait: sleeps until 150 µs before `until`, then spins with a
/// processor yield until it has passed.
void sleep_until(Clock::time_point until);

/// Hooks for tests; everyone else keeps the defaults.
struct PacerHooks {
  /// Called once, at the end of the first frame whose first packet was sent.
  std::function<void()> on_first_frame_sent;
  /// The media clock (µs) for the first-send samples; `brindlet_media::now_us` when absent.
  std::uint64_t (*now_us)() = nullptr;
};

/// The pacer's loop (see the file comment): runs until `queue` is closed and
/// empty, `queue` is stopped, or the path reports that it is closed.
void run(std::shared_ptr<session::VideoTrackState> track, std::shared_ptr<DatagramPath> path,
         std::shared_ptr<PacerQueue> queue, PacerHooks hooks = {});

/// Starts `run` on a new thread named "msp-pacer-{session}-{track}" (cut to the
/// 15 bytes Linux keeps). The error text when the thread cannot be started.
std::expected<std::thread, std::string> start(std::uint16_t session_number,
                                              std::shared_ptr<session::VideoTrackState> track,
                                              std::shared_ptr<DatagramPath> path, std::shared_ptr<PacerQueue> queue);

/// A datagram path over a session's binding: sends are handed to the
/// binding's runtime (every `Link` call runs there), and the bytes handed over
/// and not yet given to the link count as queued. A datagram the link refuses
/// there is counted in `stats.dropped_packets`.
std::shared_ptr<DatagramPath> binding_path(std::shared_ptr<Binding> binding, boost::asio::any_io_executor executor,
                                           std::shared_ptr<session::VideoTrackState> track);

}  // namespace brindlet_msp_quic::pacer
