// The records of a reliable, ordered host-to-client records track travel in
// order on one one-way stream of their own. The track's `RecordsSender` (made
// by `records_outlet`) is what the records sink uses: its budget, its
// max_record, its counters and, for such tracks, the sending end of the
// records channel. `records_stream` is the task on the other end of the
// channel: it opens the stream, writes the 4-byte stream header (track, kind
// 6, flags 0) and then each framed record, sealed when the session is.
//
// A framed record is u32 length (little-endian, header and body), the
// 16-byte record header and the body. Sealed, it becomes u32 (L + 24), an
// 8-byte counter, the ciphertext of the L bytes and a 16-byte tag, with the
// stream header as associated data.
//
// A records stream that breaks closes its track for good: the peer gets
// `TrackClosed` with the reason "stream", the program an `Unsubscribe`.
//
// Threading: `records_stream` runs on the session's runtime; the channel's
// senders may push from any thread without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/bounded_channel.hpp"
#include "brindlet_msp_quic/live_tracks.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::session {

/// An item on a records channel asking the stream to finish: when the stream
/// takes it, everything queued before it has been written. The stream then
/// finishes (waiting for the peer's acknowledgement on QUIC) and answers.
/// The answer is also given when the marker is dropped unanswered (the
/// channel let go of it), so a waiter never waits for a marker that is gone.
class FlushMarker {
 public:
  /// `answered` is raised on `executor`'s thread.
  FlushMarker(boost::asio::any_io_executor executor, std::shared_ptr<Signal> answered)
      : executor_(std::move(executor)), answered_(std::move(answered)) {}
  FlushMarker(FlushMarker&&) noexcept = default;
  FlushMarker& operator=(FlushMarker&&) noexcept = default;
  FlushMarker(const FlushMarker&) = delete;
  FlushMarker& operator=(const FlushMarker&) = delete;
  ~FlushMarker() { answer(); }

  /// Answers the marker (once; later calls do nothing). Any thread.
  void answer();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Signal> answered_;
};

/// One item of a records channel: a framed record or a flush marker.
using RecordsItem = std::variant<std::vector<std::uint8_t>, FlushMarker>;
using RecordsChannel = BoundedChannel<RecordsItem>;
inline constexpr std::size_t records_channel_bound = 512;

/// The byte budget of a records track: `rate` bytes per microsecond (0: no
/// limit), at most `cap` bytes, `tokens` now, refilled last at `last` µs.
struct RecordsBudget {
  double rate = 0;
  double cap = 0;
  double tokens = 0;
  std::uint64_t last = 0;
};

/// What a session keeps of one records track it sends on. Shared by the
/// session's registry, the track's records sink and the track's opening.
struct RecordsSender {
  /// Guards `budget`.
  std::mutex mutex;
  RecordsBudget budget;
  /// The largest record, header included (set when the track opens).
  std::atomic<std::uint32_t> max_record{LiveTracks::max_record};
  /// The records channel of the track's stream; empty for tracks whose
  /// records go as datagrams.
  RecordsChannel::Sender stream;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};
  std::uint16_t track = 0;
  /// Advanced once per record built; wraps.
  std::atomic<std::uint16_t> sequence{0};
  std::uint8_t schema = 0;
  std::uint8_t flags = 0;
  brindlet_msp::Direction direction = brindlet_msp::Direction::host_to_client;
  brindlet_msp::Reliability reliability = brindlet_msp::Reliability::lossy_latest;
};

/// The stream priority of a records track of priority `track_priority`:
/// 999 − 16 × `track_priority` (larger is sent first; control is 1000).
std::int32_t records_stream_priority(std::uint8_t track_priority);

/// The warning for a records stream of `track` that took `took` to open:
/// nothing up to 500 ms exactly, else "records track {}: its stream opened
/// after {} ms" with the whole milliseconds.
std::optional<std::string> slow_open_warning(std::uint16_t track, std::chrono::nanoseconds took);

/// The clock `records_stream` measures the opening with.
using StreamClock = std::function<std::chrono::steady_clock::time_point()>;

/// Makes the records sender of the live track `track`. A track the host sends
/// (not client-to-host) that is reliable and ordered also gets a records
/// channel (512 framed records) and its `records_stream` started on
/// `executor`; every other track gets neither.
std::shared_ptr<RecordsSender> records_outlet(const std::shared_ptr<SessionShared>& shared, const LiveTrack& track,
                                              boost::asio::any_io_executor executor, StreamClock clock = {});

/// The task of one records stream (see the file comment). Ends when the
/// channel is closed and drained, after a flush marker, or on a failure. It
/// keeps the session's binding but not the session: the session's registry
/// holds the channel's sender, so the task ends once the session is gone.
boost::asio::awaitable<void> records_stream(std::weak_ptr<SessionShared> session, std::shared_ptr<Binding> binding,
                                            bool sealed, RecordsChannel::Receiver channel, std::uint16_t track,
                                            std::int32_t priority, StreamClock clock = {});

/// A records stream of `track` broke with `message`: unless the session is
/// closing, logs "records track {} ({}): its stream broke: {}; the track is
/// closed on both sides", closes the track (reason "stream") and sends the
/// program `Unsubscribe` with its name. Nothing for a track no longer open.
void records_stream_failed(SessionShared& shared, std::uint16_t track, std::string_view message);

/// Closes the open track numbered `track`: removes it from the session's
/// registry (live entry and send states) and queues `TrackClosed` with
/// `reason` for the peer. False when no such track is open.
bool close_session_track(SessionShared& shared, std::uint16_t track, std::string_view reason);

}  // namespace brindlet_msp_quic::session
