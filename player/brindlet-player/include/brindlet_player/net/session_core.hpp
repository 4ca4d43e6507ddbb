// `SessionCore`: the session runner's decisions for one connection, apart from
// its carrier. The runner feeds it what the carrier and the tick deliver and
// carries out what it asks for (`SessionOut`): datagrams and control frames to
// write, a QUIC close, the receiver report and statistics hooks, and the exit.
//
// It handles what belongs to the session itself: clock pongs, close codes,
// unknown control kinds, the 500 ms grace after a datagram error, the tick's
// pings and reports, and leaving. Video, sound and record datagrams and the
// track messages are routed back to the runner for their own handlers.
//
// Threading: the net thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlet_msp/clock.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// What one step asks of the runner; taken (and cleared) with `SessionCore::take`.
struct SessionOut {
  std::vector<std::vector<std::uint8_t>> datagrams;  ///< to send, in order; results ignored
  std::vector<std::vector<std::uint8_t>> control;    ///< whole control frames to write, in order
  std::optional<std::string> quic_close;             ///< close the carrier with this reason
  bool report = false;                               ///< send the receiver report
  bool stats = false;                                ///< build and emit the statistics
  std::optional<SessionExit> exit;                   ///< the session is over
};

/// What the set-up after a successful join settled, for the runner.
struct SessionSetup {
  std::size_t max_datagram = 0;  ///< the Player's own datagrams stay within this
  bool frame_acks = false;       ///< the frame-timing source is on
  bool player_role = false;      ///< handed to the stream readers
  bool reset_video = false;      ///< a rejoin: send `Reset` and drain the recovery requests
  loop::Connected connected;     ///< the message for the main loop
  std::vector<std::vector<std::uint8_t>> track_configs;  ///< queued `TrackConfig` bodies, in order
};

/// The set-up after a join, in its order: a visit in the `Welcome` replaces the
/// stored one; the datagram size and switches; on a rejoin the clock-known flag
/// is cleared; the shared track numbers are zeroed; the `Connected` message;
/// the queued `TrackConfig` frames (the other queued kinds are dropped).
SessionSetup set_up(const Joined& joined, bool rejoin, std::optional<VisitToken>& visit, StatsCounters& shared);

/// Where a datagram goes.
enum class DatagramRoute : std::uint8_t { Dropped, Video, Sound, Record, Handled };

class SessionCore {
 public:
  static constexpr auto error_grace = std::chrono::milliseconds(500);

  SessionCore(StatsCounters& shared, Clock::time_point start);

  /// One received datagram at `player_us` on the Player's clock. Clock pongs
  /// are handled here; the others come back with their route.
  DatagramRoute on_datagram(std::span<const std::uint8_t> datagram, std::uint64_t player_us);
  /// The datagram receiver failed: the first error is kept and decides the
  /// exit 500 ms later, unless the control stream decides first.
  void on_datagram_error(std::string error, Clock::time_point now);
  bool error_held() const { return error_.has_value(); }
  std::optional<Clock::time_point> error_deadline() const { return deadline_; }
  /// The error deadline passed.
  void on_error_deadline();

  /// One control frame; `Close` and `Refuse` end the session here, the track
  /// kinds come back for their handlers.
  ControlAction on_control(std::uint8_t kind, std::uint8_t flags, std::span<const std::uint8_t> body);
  /// The control stream failed (`seal_failure`: a frame did not open).
  void on_control_error(std::string_view error, bool seal_failure);
  /// The control stream ended.
  void on_control_end();

  /// One 10 ms tick.
  void on_tick(Clock::time_point now, std::uint64_t player_us);
  /// A lost range was moved on: report by `deadline`.
  void arm_recovery(Clock::time_point deadline) { schedule_.arm_recovery(deadline); }

  /// Leaves: close code 1, the carrier closed with "quit", quit_requested 0.
  void leave();

  bool over() const { return out_.exit.has_value(); }
  SessionOut take();

  /// The round trip of the newest clock sample when that sample is valid.
  std::optional<std::uint64_t> clock_rtt_us() const;

 private:
  void end(SessionExit exit);

  StatsCounters& shared_;
  TickSchedule schedule_;
  brindlet_msp::ClockSync clock_;
  std::uint16_t ping_sequence_ = 0;
  std::optional<std::string> error_;
  std::optional<Clock::time_point> deadline_;
  SessionOut out_;
};

/// One received datagram through the intake and the core: opened (a datagram
/// that does not open is dropped), clock pongs handled by the core, and every
/// video, sound and record datagram handed to `deliver(route, plain)`.
template <class Deliver>
void dispatch_datagram(DatagramIntake& intake, SessionCore& core, std::span<const std::uint8_t> datagram,
                       std::uint64_t player_us, Deliver&& deliver) {
  const auto plain = intake.open(datagram);
  if (!plain) return;
  const auto route = core.on_datagram(*plain, player_us);
  if (route != DatagramRoute::Dropped && route != DatagramRoute::Handled) deliver(route, *plain);
}

}  // namespace brindlet_player::net
