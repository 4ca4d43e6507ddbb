// `SessionRunner`: one connection of the net thread, from the join to the
// session's end. It joins with the stored visit, sets the session up after the
// `Welcome`, then turns the session loop over its thirteen sources in their
// fixed priority (voice, datagrams, control frames, the error deadline,
// incoming streams, stream records, input, model, marks, frame timing,
// recovery requests, commands, the 10 ms tick) until `SessionCore` decides the
// exit, and waits at most 200 ms for the carrier to close. A join still under
// way when the run's finish flag is set is abandoned and the session ends as
// `quit_requested` 0: a quit never waits for a race that may take seconds.
//
// The runner keeps what belongs to the session itself (clock pongs, close
// codes, unknown control kinds, the error grace, pings, leaving and renewing);
// the per-track work (video reassembly, sound, records, track configuration,
// reports, outgoing records) plugs in through `SessionHandlers`, whose
// defaults drop what they are given.
//
// The net thread's seven channels outlive any one session: `NetInbox` reads
// each one item ahead, so an item that arrives between two sessions waits for
// the next one instead of being lost with the first.
//
// Threading: the net thread alone, on its single-threaded runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net/connection_loop.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net/session_core.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_player::net {

/// One source's items read ahead of the loop: a pump fills it up to `bound`
/// and waits while it is full; the loop takes from the front.
template <class T>
struct Lookahead {
  std::deque<T> items;
  std::size_t bound = 1;
  bool closed = false;  ///< the source has nothing more to give
  std::shared_ptr<brindlet_msp_quic::Wakeup> taken;

  bool ready() const { return !items.empty(); }
  T take() {
    // The source's reader waits for room only while the slot is full, so only
    // the take that makes room wakes it: a wake-up is a post to the runtime.
    const bool was_full = items.size() >= bound;
    T item = std::move(items.front());
    items.pop_front();
    if (was_full) taken->notify();
    return item;
  }
};

/// The net thread's channels, each read one item ahead by a task of its own,
/// for whichever session runs. `ready` wakes the running session's loop.
class NetInbox : public std::enable_shared_from_this<NetInbox> {
 public:
  /// Starts the seven readers on `executor` (the runtime the receivers wake on).
  static std::shared_ptr<NetInbox> start(const boost::asio::any_io_executor& executor, NetReceivers receivers);

  /// Closes every channel for its senders (what is queued is dropped). Call on
  /// the runtime's thread before the runtime goes, so that no sender wakes a
  /// runtime that is gone.
  void close();

  /// Drops the recovery requests that are waiting (a rejoin starts afresh).
  void drain_recovery();
  /// The marks message read ahead and every other one already waiting.
  std::vector<MarksRecord> take_marks();

  std::shared_ptr<brindlet_msp_quic::Wakeup> ready;
  Lookahead<VoicePacket> voice;
  Lookahead<InputPacketOut> input;
  Lookahead<brindlet_model::ModelRecord> model;
  Lookahead<MarksRecord> marks;
  Lookahead<video::PresentedFrame> frame_timing;
  Lookahead<video::RecoveryRequest> recovery;
  Lookahead<NetCommand> commands;

 private:
  explicit NetInbox(NetReceivers receivers) : receivers_(std::move(receivers)) {}
  NetReceivers receivers_;
  bool closed_ = false;
};

/// An accepted track stream and, when the session was sealed as it was
/// accepted, the receiving seal its reader opens units with.
struct IncomingStream {
  std::unique_ptr<brindlet_msp_quic::binding::RecvStream> stream;
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal;
};

/// What the per-connection handlers are built with.
struct ConnectionContext {
  const Joined& joined;
  const SessionSetup& setup;
  StatsCounters& shared;
  DatagramOut& datagrams;
  /// The stream-record channel's sending end, for stream-reader tasks: what
  /// they send reaches the main loop unchanged.
  Tx<LoopMessage> stream_records;
  /// Puts one message on the main loop's channel.
  const std::function<void(LoopMessage)>& to_loop;
  /// The newest clock sample's round trip when it is valid (the receiver
  /// report's round trip off QUIC); absent: none known.
  std::function<std::optional<std::uint64_t>()> clock_rtt_us = {};
  /// A lost range was moved on: the receiver report goes out by `deadline`
  /// (a deadline already armed stays).
  std::function<void(Clock::time_point deadline)> arm_recovery = {};
};

/// The per-track work of one connection, called by the runner on the net
/// thread, one call at a time, in the loop's order. Every default drops what
/// it is given; a default stream is read to its end and dropped, so that the
/// host's sending is not held up.
class SessionHandlers {
 public:
  virtual ~SessionHandlers() = default;
  /// A datagram of kind 1 or 2 (video), 3 (sound) or 4 (record), plain.
  virtual void on_video(std::span<const std::uint8_t> datagram, std::uint64_t player_us);
  virtual void on_sound(std::span<const std::uint8_t> datagram, std::uint64_t player_us);
  virtual void on_record(std::span<const std::uint8_t> datagram);
  /// A track control message; `replayed`: a `TrackConfig` that came before
  /// the `Welcome`.
  virtual Task<void> on_control(ControlAction action, std::span<const std::uint8_t> body, bool replayed);
  /// An incoming stream with the seal state of its acceptance (for
  /// `incoming_track_stream`); the runner runs the task on its own, so it must
  /// hold whatever it uses beyond the call.
  virtual Task<void> on_stream(IncomingStream stream);
  virtual Task<void> on_voice(VoicePacket packet);
  virtual Task<void> on_input(InputPacketOut packet);
  virtual Task<void> on_model(brindlet_model::ModelRecord record);
  /// One marks message and every other one already waiting, in order.
  virtual Task<void> on_marks(std::vector<MarksRecord> records);
  virtual Task<void> on_frame_timing(video::PresentedFrame frame);
  virtual Task<void> on_recovery(video::RecoveryRequest request);
  /// Every command but Leave and Renew, which the runner carries out itself.
  virtual Task<void> on_command(NetCommand command);
  /// The tick's work besides pings (expiry, the lost range), before the report.
  virtual void on_tick(Clock::time_point now, std::uint64_t player_us);
  virtual Task<void> on_report();
  virtual void on_stats();
};

using HandlersFactory = std::function<std::unique_ptr<SessionHandlers>(const ConnectionContext&)>;

/// The text of a failed link, as `EndReason::from_connection_error` reads it:
/// the peer's close "closed by peer", the idle limit "timed out".
std::string link_error_text(const Joined& joined);

/// What the runner works with, for every connection of the run.
struct RunnerParts {
  JoinFn join;
  std::shared_ptr<StatsCounters> shared;
  std::shared_ptr<NetInbox> inbox;
  video::VideoQueueSender video;
  std::function<void(LoopMessage)> to_loop;
  std::function<void(std::string_view)> error_line;
  HandlersFactory handlers;  ///< absent: the defaults
  std::function<std::uint64_t()> player_us;  ///< absent: `brindlet_media::now_us`
  /// The closing wait at a session's end.
  std::chrono::milliseconds closing_wait{200};
};

class SessionRunner {
 public:
  explicit SessionRunner(RunnerParts parts) : parts_(std::move(parts)) {}

  /// One connection: the join with the stored visit, the set-up, the loop.
  /// `rejoin`: not the run's first connection.
  Task<SessionExit> run(bool rejoin, VisitSlot visit);

 private:
  RunnerParts parts_;
};

}  // namespace brindlet_player::net
