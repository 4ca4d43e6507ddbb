// A session: one admitted peer on the host, from the `Welcome` until the peer
// is gone. It ties together the peer's `Binding`, the control queue towards the
// peer, the event channel towards the program, the session's limits, its live
// and video tracks and the subscriptions the peer asked for.
//
// `start` builds the shared state and starts the session's tasks on the host's
// runtime: the control writer, the control reader (brindlet_msp_quic/
// session_messages.hpp), the datagram reader (datagram_reader.hpp), the
// incoming-stream acceptor (track_streams.hpp) and the session loop. Unless the
// session runs on the carrier, its control stream is sent before every other
// stream. The loop ticks every 250 ms,
// releases held-back recoveries, and closes a WebTransport session from which
// nothing has arrived for 30 s (code 5, "peer idle"); native and relay
// sessions are never closed for silence.
//
// The program learns of the session's end once, through the first `Ended`
// signal a task sends.
//
// Threading: the tasks run on the host's single-threaded runtime; the program
// and the media threads reach `SessionShared` through its locks, atomics and
// non-blocking queues only.
#pragma once

#include <atomic>
#include <utility>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp/control_sender.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/end_reason.hpp"
#include "brindlet_msp_quic/handshake.hpp"
#include "brindlet_msp_quic/input_time_ring.hpp"
#include "brindlet_msp_quic/live_tracks.hpp"
#include "brindlet_msp_quic/rate_report.hpp"
#include "brindlet_msp_quic/session_limits.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_msp_quic/sink_leases.hpp"
#include "brindlet_msp_quic/video_track.hpp"

namespace brindlet_msp_quic::session {

struct RecordsSender;    // brindlet_msp_quic/records_stream.hpp
struct AudioTrackState;  // brindlet_msp_quic/audio_sink.hpp

/// What a session tells the program about itself.
struct SessionSignal {
  enum class Kind : std::uint8_t { Paused, Resumed, Ended };
  Kind kind = Kind::Paused;
  std::optional<EndReason> reason;  ///< with `Ended` only
  /// With `Ended`: the viewer said goodbye with its close message, rather than
  /// only closing the connection (which reads as ClientQuit too).
  bool goodbye = false;
  bool operator==(const SessionSignal&) const = default;
};

namespace event {
struct Signal {
  SessionSignal signal;
  bool operator==(const Signal&) const = default;
};
struct Subscribe {
  brindlet_msp::Subscribe subscribe;
  /// One of the `Hello`'s own subscriptions, handed on when the session starts
  /// (not a `Subscribe` message the viewer sent later). The program may already
  /// have opened the track at the join and configured it for the viewer.
  bool from_hello = false;
  bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
  std::string track;
  bool operator==(const Unsubscribe&) const = default;
};
struct TrackControl {
  std::optional<std::string> track;  ///< none: the whole session
  brindlet_msp::TrackAction action = brindlet_msp::TrackAction::pause;
  bool operator==(const TrackControl&) const = default;
};
/// A granted recovery for the video track `track`.
struct Recovery {
  std::string track;
  session::Recovery recovery;
  bool operator==(const Recovery&) const = default;
};
/// One tick's measurements of a video track and the byte its controller gave.
struct Stats {
  std::string track;
  RateReport report;
  std::uint8_t report_byte = 0;
  bool operator==(const Stats&) const = default;
};
/// A video track's rate decision changed.
struct Decision {
  std::string track;
  RateDecision decision;
  bool operator==(const Decision&) const = default;
};
/// A record the client sent on one of its records tracks (by stream or datagram).
struct Record {
  std::string track;
  std::uint16_t number = 0;
  brindlet_msp::RecordHeader header;  ///< `header.track` equals `number`
  std::vector<std::uint8_t> body;
  bool operator==(const Record&) const = default;
};
/// One audio datagram from the client: its primary payload.
struct Voice {
  std::string track;
  std::vector<std::uint8_t> payload;
  std::uint64_t time = 0;
  std::uint16_t sequence = 0;
  bool operator==(const Voice&) const = default;
};
/// The client's acknowledgement of one frame of a video track, its fields as
/// they came (named by their offsets in the datagram).
struct FrameAck {
  std::string track;
  std::uint16_t number = 0;
  std::uint32_t at4 = 0;
  std::uint64_t at8 = 0;
  std::uint64_t at16 = 0;
  std::uint32_t at24 = 0;
  std::uint32_t at28 = 0;
  bool flag0 = false;
  bool flag1 = false;
  bool operator==(const FrameAck&) const = default;
};
}  // namespace event

/// One message from a session to the program.
using SessionEvent = std::variant<event::Stats, event::Signal, event::Subscribe, event::Unsubscribe,
                                  event::TrackControl, event::Recovery, event::Decision, event::Record,
                                  event::Voice, event::FrameAck>;

/// The session's bounded channel of events to the program. Senders never wait:
/// an event that finds 4096 waiting, or the channel closed, is dropped. Any
/// thread may send; the program receives on the runtime's thread.
class EventChannel {
 public:
  static constexpr std::size_t capacity = 4096;

  explicit EventChannel(boost::asio::any_io_executor executor) : wake_(std::make_shared<Wakeup>(executor)) {}

  /// False when the event was dropped.
  bool try_send(SessionEvent event);
  std::optional<SessionEvent> try_recv();
  /// The next event, waiting for one; nothing once closed and empty.
  boost::asio::awaitable<std::optional<SessionEvent>> recv();
  /// No more events will come (the session's state is gone).
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SessionEvent> events_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wake_;
};

/// The video track that last asked for a recovery.
struct RecoveryTarget {
  bool set = false;
  std::uint16_t track = 0;
};

/// The time limits of a session. Tests shorten them; everyone else keeps these.
struct SessionTimings {
  std::chrono::milliseconds tick{250};
  /// A WebTransport session silent this long is closed.
  std::chrono::milliseconds idle{30'000};
  /// How long the bye waits for the control writer before closing the link.
  std::chrono::milliseconds bye{2'000};
  /// How long the control writer waits for the peer to take its close frame.
  std::chrono::milliseconds control_finish{2'000};
};

/// Counters of what a session's readers refused.
struct SessionCounters {
  /// Sealed datagrams that were too short or did not open.
  std::atomic<std::uint64_t> refused_datagrams{0};
};

/// The state every task of a session shares, and the program through its
/// `ControlSender`. Freed with its last holder; its event channel closes then.
struct SessionShared {
  SessionShared(boost::asio::any_io_executor executor, const DoorLimits& door_limits);
  ~SessionShared();
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  std::uint64_t session_id = 0;
  std::uint16_t session_number = 0;
  std::shared_ptr<Binding> binding;
  bool sealed = false;
  SessionTimings timings;

  /// Taken at creation for WebTransport sessions only; the idle watch needs it.
  std::optional<Clock::time_point> base;
  /// Milliseconds since `base` at which the peer was last heard (0 at creation).
  std::atomic<std::uint64_t> last_heard{0};
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;

  /// Control frames towards the peer (256), and the wake-up of their writer.
  std::shared_ptr<Wakeup> control_wake;
  std::shared_ptr<brindlet_msp::ControlQueue> control;
  std::shared_ptr<EventChannel> events;
  /// Raised when the control writer has ended.
  std::shared_ptr<Signal> control_closed;
  /// The video and audio sinks of this session still alive (they live on the
  /// pipeline's threads); the session's end waits for them.
  std::shared_ptr<SinkLeases> sink_leases = std::make_shared<SinkLeases>();

  std::mutex limits_mutex;
  SessionLimits limits;

  /// Guards `offers`, `live`, `video`, `records` and `audio`.
  std::mutex tracks_mutex;
  std::vector<brindlet_msp::TrackOffer> offers;  ///< as the `Welcome` offered them
  LiveTracks live;
  std::map<std::uint16_t, std::shared_ptr<VideoTrackState>> video;
  /// The records senders and audio states of the open records and audio
  /// tracks, by track number (also guarded by `tracks_mutex`).
  std::map<std::uint16_t, std::shared_ptr<RecordsSender>> records;
  std::map<std::uint16_t, std::shared_ptr<AudioTrackState>> audio;

  std::mutex recovery_mutex;
  RecoveryTarget recovery_target;

  std::mutex subscriptions_mutex;
  /// The last `Subscribe` asked for each track name, in byte order of names.
  std::map<std::string, brindlet_msp::Subscribe> subscriptions;

  /// Once true, stays true.
  std::atomic<bool> closing{false};
  /// A session-wide pause asked by the peer.
  std::atomic<bool> paused{false};

  SessionCounters counters;
  /// Whether the join negotiated frame acknowledgements.
  bool frame_acks = false;

  std::mutex input_times_mutex;
  InputTimeRing input_times;

  /// Buffer room the incoming track streams hold, all of them together; see
  /// brindlet_msp_quic/track_streams.hpp for the cap.
  std::atomic<std::size_t> stream_bytes_held{0};

  /// Milliseconds since `base` now (0 without a base or before it).
  std::uint64_t elapsed_ms(Clock::time_point now = Clock::now()) const;
  /// Notes that something arrived from the peer (only with a base).
  void heard(Clock::time_point now = Clock::now());
  /// Queues an event (dropped when the channel is full or closed).
  void emit(SessionEvent event) { events->try_send(std::move(event)); }
  /// Tells the program that the session ended, and why. Only the first call
  /// sends: several tasks see one end (an idle close, then the link's end).
  void tell_end(EndReason reason, bool goodbye = false) {
    if (!end_told.exchange(true, std::memory_order_acq_rel)) {
      emit(event::Signal{{SessionSignal::Kind::Ended, reason, goodbye}});
    }
  }
  std::atomic<bool> end_told{false};
};

/// Sends a `Recovery` event for the open video track numbered `track`; nothing
/// when no such track is open.
void send_recovery(SessionShared& shared, std::uint16_t track, const Recovery& recovery);
/// Sends `recovery` to the last recovery target; nothing without one.
void flush_recovery(SessionShared& shared, const Recovery& recovery);
/// Asks the recovery throttle at `now` and flushes what is due.
void release_due(SessionShared& shared, Clock::time_point now = Clock::now());

/// Makes the offered track `name` live as `track_class` (see live_tracks.hpp).
std::expected<LiveTrack, std::string> make_live(SessionShared& shared, std::string_view name,
                                                brindlet_msp::TrackClass track_class);

/// The loop task: one tick per `timings.tick` until the binding closes, or the
/// session is closing without a base instant, or after an idle close.
boost::asio::awaitable<void> run_loop(std::shared_ptr<SessionShared> shared);

}  // namespace brindlet_msp_quic::session
