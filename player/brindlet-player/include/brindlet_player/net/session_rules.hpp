// The decisions of the net thread, kept apart from its waits: how one session
// ends (`SessionExit`), how the connection loop renews a lost link, which of
// the session loop's sources is served next, what the 10 ms tick does, and the
// small readers the session forwards (pointer records, the removal status).
//
// Everything here is pure and runs on the net thread; the session runner and
// the connection loop feed it their clock readings, so tests drive it with a
// clock of their own.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/model.hpp"

namespace brindlet_player::net {

using Clock = std::chrono::steady_clock;

/// How one run of the session runner ends.
struct SessionExit {
  /// The link broke; the session may be joined again at once. `was_connected`:
  /// a `Welcome` was received on this connection.
  struct Lost {
    std::optional<std::string> message;
    bool was_connected = false;
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  /// The run ends with this end.
  struct Ended {
    NetEnd end;
    friend bool operator==(const Ended&, const Ended&) = default;
  };
  std::variant<Lost, Ended> what;
  friend bool operator==(const SessionExit&, const SessionExit&) = default;
};

struct EndReason {
  /// The exit a failure of an established connection gives, from the error's
  /// text: "closed by peer" or "peer gone" → host_ended 0; "timed out" → Lost
  /// "the connection timed out"; anything else → Lost with the text.
  static SessionExit from_connection_error(std::string_view error);
};

/// The exit of a close frame (kind 127) during a session, from its first body
/// byte (an empty body is no code): 1, 2 → host_ended 0; 3 → kicked 0;
/// 6 → Lost "the host is restarting"; none, 0, 4, 5, 7 and above →
/// connection_lost 8.
SessionExit exit_from_close(std::span<const std::uint8_t> body);

/// The close frame the Player writes: kind 127, flags 0, one code byte.
std::vector<std::uint8_t> close_frame(std::uint8_t code);

/// Close codes the Player writes.
inline constexpr std::uint8_t close_quit = 1;
inline constexpr std::uint8_t close_unknown_message = 4;

/// What the session does with one control frame.
enum class ControlAction : std::uint8_t {
  TrackConfig,    ///< kind 4
  TrackRefused,   ///< kind 6
  SendingStatus,  ///< kind 8: the overlay line
  HostTiming,     ///< kind 12: the overlay line
  Notice,         ///< kind 14
  TrackClosed,    ///< kind 16
  Close,          ///< kind 127: `exit_from_close`
  Ignore,         ///< another known kind, or an unknown one with flags bit 7
  Refuse,         ///< unknown kind without bit 7: write `close_frame(4)`, end `unknown_control_end`
};

/// Sorts a control frame by its kind byte (read through the known-kinds check,
/// unknown kinds as 0) and flags byte.
ControlAction classify_control(std::uint8_t kind, std::uint8_t flags);

/// "unknown control message 0x2a": connection_lost 8.
NetEnd unknown_control_end(std::uint8_t kind);

/// What a failed join means for the session runner.
struct JoinFailure {
  SessionExit exit;
  bool forget_visit = false;
  /// The line for standard error, when there is one (never a secret: it
  /// carries the host's message only).
  std::optional<std::string> line;
};

/// Maps a failed join. `rejoin`: not the run's first connection; `visit_stored`:
/// a visit token is held; `kicked`: the shared `kicked` flag.
JoinFailure map_join_failure(const NetEnd& failure, bool rejoin, bool visit_stored, bool kicked);

/// The connection loop's renewal state: the `renewing` flag, the outage's
/// start and the next delay.
class Renewal {
 public:
  static constexpr auto first_delay = std::chrono::milliseconds(250);
  static constexpr auto max_delay = std::chrono::seconds(2);
  static constexpr auto window = std::chrono::seconds(20);

  /// Renew after `delay`; `line` goes to standard error first and
  /// `Reconnecting` to the main loop.
  struct Retry {
    Clock::duration delay;
    std::string line;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  using Verdict = std::variant<NetEnd, Retry>;

  /// One lost session; `finish` is the shared `finish` flag at this moment.
  Verdict on_lost(const SessionExit::Lost& lost, bool finish, Clock::time_point now);

  bool renewing() const { return renewing_; }
  /// A rejoin after a removal counts as renewing.
  void set_renewing() { renewing_ = true; }

 private:
  bool renewing_ = false;
  std::optional<Clock::time_point> outage_start_;
  Clock::duration delay_ = first_delay;
};

/// Whether an `Ended` exit starts the removal watch: a `kicked` end while a
/// visit token is held.
bool starts_removal_watch(const NetEnd& end, bool visit_stored);

/// The removal watch's constants: 50 waits of 100 ms between status queries.
inline constexpr auto status_poll_tick = std::chrono::milliseconds(100);
inline constexpr int status_poll_ticks = 50;

/// The end of a run asked to finish while removed.
NetEnd quit_requested_end();

/// Reads the host's verdict on a removed viewer (`rejoin_at` u64, `scope_allows`,
/// `invited`, all three required, other members ignored); a text that does
/// not read gives the all-zero status. `rejoin_at` above the signed range is
/// held at its largest value.
Removal read_removal_status(std::string_view json);

/// One other viewer's pointer from a record body: 14 bytes at least (slot,
/// flags, x, y, stamp, little-endian), flag bits 2 to 7 dropped.
std::optional<PointerRecord> parse_pointer(std::span<const std::uint8_t> body);

/// The session loop's sources in their fixed priority.
enum class Source : std::uint8_t {
  Voice = 0,
  Datagram = 1,
  Control = 2,
  ErrorDeadline = 3,
  Stream = 4,
  StreamRecord = 5,
  Input = 6,
  Model = 7,
  Marks = 8,
  FrameTiming = 9,
  Recovery = 10,
  Command = 11,
  Tick = 12,
};
inline constexpr std::size_t source_count = 13;

/// The first ready source of one turn: the error deadline counts only while an
/// error is held, and then the datagram source is off; frame timing counts only
/// when the `Welcome` enabled frame acknowledgements. None when nothing is ready.
std::optional<Source> pick_source(std::bitset<source_count> ready, bool error_held, bool frame_acks);

/// The tick's schedule: clock pings every 100 ms for the session's first 3 s,
/// then every second; a receiver report when 250 ms have passed since the
/// last one or an armed recovery deadline has passed; the statistics right
/// after a report when a second has passed since the last ones.
class TickSchedule {
 public:
  explicit TickSchedule(Clock::time_point session_start);

  struct Due {
    bool ping = false;
    bool report = false;
    bool stats = false;
    friend bool operator==(const Due&, const Due&) = default;
  };
  /// One tick at `now`; what it returns is taken as done.
  Due step(Clock::time_point now);

  /// A lost range was moved on: a report is due at `deadline` at the latest.
  void arm_recovery(Clock::time_point deadline) {
    if (!recovery_deadline_) recovery_deadline_ = deadline;
  }

 private:
  Clock::time_point start_;
  Clock::time_point next_ping_;
  Clock::time_point last_report_;
  Clock::time_point last_stats_;
  std::optional<Clock::time_point> recovery_deadline_;
};

/// A datagram's unit header (track number, kind, flags); datagrams shorter
/// than 4 bytes have none and are dropped.
using UnitHead = brindlet_msp::UnitHeader;
std::optional<UnitHead> read_unit_head(std::span<const std::uint8_t> datagram);

/// Datagram kinds the session acts on (any other is dropped).
namespace datagram_kind {
inline constexpr std::uint8_t video_data = brindlet_msp::unit_kind::media_data;
inline constexpr std::uint8_t video_parity = brindlet_msp::unit_kind::media_parity;
inline constexpr std::uint8_t sound = brindlet_msp::SoundDatagram::kind;
inline constexpr std::uint8_t record = brindlet_msp::unit_kind::record;
inline constexpr std::uint8_t clock_pong = brindlet_msp::ClockPong::kind;
}  // namespace datagram_kind

/// The largest datagram the Player sends, from the `Welcome`'s figure (a
/// stream carrier's `Welcome` says 0): max(md, 1200) − 24.
std::size_t max_datagram(std::uint64_t welcome_max_datagram);

/// The largest datagram the Player itself writes (pings, input, voice, marks),
/// whatever `max_datagram` allows: what a 1,200-byte path carries after the
/// seal's 24 bytes, so the Player's own datagrams pass on any path the host
/// may pick later.
inline constexpr std::size_t own_datagram_max = 1176;

namespace stream_trace {
/// Whether `BRINDLET_STREAM_TRACE` is set (any value, even empty), decided
/// once per process.
bool enabled();
/// The decision for one value of the variable (null: unset).
bool decide(const char* value);
/// "stream_trace unix_us={} {}" without the newline.
std::string line(std::uint64_t unix_us, std::string_view text);
/// Writes the line with the wall clock when the trace is on.
void write(std::string_view text);
}  // namespace stream_trace

}  // namespace brindlet_player::net
