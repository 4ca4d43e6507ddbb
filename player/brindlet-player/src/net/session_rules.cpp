/*
 * Holds the rules a session is run by: how connection errors, close codes and failed joins become
 * exits, when to reconnect, which ready source is served first, when pings and reports fall due,
 * and how small records are read. Most of it is plain functions from input to verdict; only the
 * renewal and the tick schedule carry state from call to call. An Ended exit is final, while a
 * Lost one is passed to the renewal, which answers with a retry or an end. Trace lines to standard
 * error are switched on by an environment variable.
 */
#include "brindlet_player/net/session_rules.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_reach/relay.hpp"

namespace brindlet_player::net {

namespace {

SessionExit ended(std::string reason, std::optional<std::string> message, std::uint8_t status) {
  return {SessionExit::Ended{NetEnd{std::move(reason), std::move(message), std::nullopt, status}}};
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  // The low byte comes first: 0x34 followed by 0x12 gives 0x1234. The caller must have checked
  // that both bytes exist.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The number in "... (code 6)" or "... (6)", if the text has one.
std::optional<std::uint64_t> close_code_in(std::string_view text) {
  const auto open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  text.remove_prefix(open + 1);
  if (text.starts_with("code ")) text.remove_prefix(5);
  std::uint64_t code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The digits must be followed directly by the closing bracket, so "(code 6)" gives 6 but "(6"
  // and "(6 x)" give nothing. The end is tested before the character is read.
  if (ec != std::errc{} || end == text.data() + text.size() || *end != ')') return std::nullopt;
  return code;
}

}  // namespace

SessionExit EndReason::from_connection_error(std::string_view error) {
  // Errors are told apart by their wording, so the texts made for a closed link have to keep these
  // phrases. "connection closed by peer (code 6)" is lost and may be joined again; with code 5, or
  // without a code, the host has ended.
  if (const auto at = error.find("closed by peer"); at != std::string_view::npos) {
    // The connection's own close carries the code a close message would have:
    // a restarting host is joined again, as after its close message.
    if (close_code_in(error.substr(at)) == 6) return {SessionExit::Lost{"the host is restarting", true}};
    return ended("host_ended", std::nullopt, 0);
  }
  if (has(error, "peer gone")) return ended("host_ended", std::nullopt, 0);
  if (has(error, "timed out")) return {SessionExit::Lost{"the connection timed out", true}};
  // An error that matches no phrase counts as lost, with its text kept for the message.
  return {SessionExit::Lost{std::string(error), true}};
}

SessionExit exit_from_close(std::span<const std::uint8_t> body) {
  if (body.empty()) return ended("connection_lost", std::nullopt, 8);
  switch (body[0]) {
    case 1:
    case 2:
      return ended("host_ended", std::nullopt, 0);
    case 3:
      return ended("kicked", std::nullopt, 0);
    case 6:
      return {SessionExit::Lost{"the host is restarting", true}};
    default:
      return ended("connection_lost", std::nullopt, 8);
  }
}

std::vector<std::uint8_t> close_frame(std::uint8_t code) {
  const char body = static_cast<char>(code);
  // The length is given explicitly, so code 0 still makes a one-byte body instead of an empty
  // string.
  return *brindlet_msp::frame_control(brindlet_msp::ControlKind::close, std::string_view(&body, 1));
}

ControlAction classify_control(std::uint8_t kind, std::uint8_t flags) {
  switch (brindlet_reach::FrameKind::from_byte(kind)) {
    case 4:
      return ControlAction::TrackConfig;
    case 6:
      return ControlAction::TrackRefused;
    case 8:
      return ControlAction::SendingStatus;
    case 12:
      return ControlAction::HostTiming;
    case 14:
      return ControlAction::Notice;
    case 16:
      return ControlAction::TrackClosed;
    case 127:
      return ControlAction::Close;
    case 0:
      // For a kind that maps to 0 the sender's flag decides: with 0x80 set the message is skipped,
      // without it the session is closed. Kinds that map to other numbers not listed here are
      // skipped whatever their flags.
      return (flags & 0x80) != 0 ? ControlAction::Ignore : ControlAction::Refuse;
    default:
      return ControlAction::Ignore;
  }
}

NetEnd unknown_control_end(std::uint8_t kind) {
  return NetEnd{"connection_lost", fmt::format("unknown control message {:#x}", kind), std::nullopt, 8};
}

JoinFailure map_join_failure(const NetEnd& failure, bool rejoin, bool visit_stored, bool kicked) {
  // A failed first join is reported as it is; the retry rules below hold only for a rejoin.
  if (!rejoin) return {{SessionExit::Ended{failure}}, false, std::nullopt};
  // Tested ahead of the stored visit, since this failure also has a detail and would otherwise be
  // tried again.
  if (failure.detail == "held_out") {
    return {{SessionExit::Ended{NetEnd{"kicked", failure.message, failure.detail, 0}}}, false, std::nullopt};
  }
  if (visit_stored && failure.detail.has_value() && !kicked) {
    auto line = fmt::format("brindlet-player: the computer does not know this visit any more ({}); joining again",
                            failure.message.value_or(""));
    return {{SessionExit::Lost{failure.message, false}}, true, std::move(line)};
  }
  // With these two statuses the join is tried again; was_connected stays false, so the attempt
  // counts towards the running outage.
  if (failure.status == 4 || failure.status == 8) {
    return {{SessionExit::Lost{failure.message, false}}, false, std::nullopt};
  }
  return {{SessionExit::Ended{failure}}, false, std::nullopt};
}

Renewal::Verdict Renewal::on_lost(const SessionExit::Lost& lost, bool finish, Clock::time_point now) {
  // Once a connection has existed, later failed joins are retried too; before that, the first loss
  // is the end.
  renewing_ = renewing_ || lost.was_connected;
  const NetEnd end{"connection_lost", lost.message, std::nullopt, 8};
  if (!renewing_ || finish) return end;
  // Losing a live connection starts a new outage with the shortest delay. A failed rejoin keeps
  // the old start, so the window measures the whole outage and not the last attempt.
  if (lost.was_connected) {
    outage_start_ = now;
    delay_ = first_delay;
  } else if (!outage_start_) {
    outage_start_ = now;
  }
  if (now - *outage_start_ > window) {
    NetEnd silent = end;
    silent.host_silent = true;
    return silent;
  }
  Retry retry{delay_, fmt::format("brindlet-player: connection lost ({}); reconnecting",
                                  lost.message.value_or("no reason"))};
  // The retry above already took the current delay; the doubled one is for the next failure. The
  // waits thus grow as d, 2d, 4d until they reach max_delay.
  delay_ = std::min<Clock::duration>(delay_ * 2, max_delay);
  return retry;
}

bool starts_removal_watch(const NetEnd& end, bool visit_stored) { return end.reason == "kicked" && visit_stored; }

NetEnd quit_requested_end() { return NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}; }

// Gives a default Removal if the JSON is malformed or one of the three keys is absent, so a
// partial answer is never used. Unknown keys are skipped.
Removal read_removal_status(std::string_view json) {
  brindlet_msp::JsonReader r(json);
  std::optional<std::uint64_t> rejoin_at;
  std::optional<bool> scope_allows;
  std::optional<bool> invited;
  if (!r.begin_object()) return {};
  for (;;) {
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return {};
    if (!*more) break;
    if (key == "rejoin_at") {
      auto v = r.read_uint(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return {};
      rejoin_at = *v;
    } else if (key == "scope_allows" || key == "invited") {
      auto v = r.read_bool();
      if (!v) return {};
      (key == "invited" ? invited : scope_allows) = *v;
    } else if (!r.skip_value()) {
      return {};
    }
  }
  if (!r.finish() || !rejoin_at || !scope_allows || !invited) return {};
  // Values above the signed maximum are capped, as the cast would otherwise turn them negative.
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Removal{static_cast<std::int64_t>(std::min(*rejoin_at, top)), *scope_allows, *invited};
}

std::optional<PointerRecord> parse_pointer(std::span<const std::uint8_t> body) {
  // One byte of slot, one of flags, two each for x and y and eight of stamp make 14; further bytes
  // are ignored.
  if (body.size() < 14) return std::nullopt;
  PointerRecord p;
  p.slot = body[0];
  p.flags = body[1] & 0x03;
  p.x = u16_at(body, 2);
  p.y = u16_at(body, 4);
  // Runs from byte 13 down to byte 6, because the stamp is stored with its lowest byte first.
  for (int i = 7; i >= 0; --i) p.stamp = (p.stamp << 8) | body[6 + static_cast<std::size_t>(i)];
  return p;
}

std::optional<Source> pick_source(std::bitset<source_count> ready, bool error_held, bool frame_acks) {
  // The error deadline and datagrams exclude each other: a held error stops the reading of
  // datagrams, and without one there is no deadline to serve.
  if (!error_held) ready.reset(static_cast<std::size_t>(Source::ErrorDeadline));
  if (error_held) ready.reset(static_cast<std::size_t>(Source::Datagram));
  if (!frame_acks) ready.reset(static_cast<std::size_t>(Source::FrameTiming));
  // The lowest index wins, so the order of the Source values is their priority; reordering them
  // changes which source is served first.
  for (std::size_t i = 0; i < source_count; ++i) {
    if (ready.test(i)) return static_cast<Source>(i);
  }
  return std::nullopt;
}

// The first step pings at once, as the next ping is set to the start, while the first regular
// report comes 250 ms later.
TickSchedule::TickSchedule(Clock::time_point session_start)
    : start_(session_start), next_ping_(session_start), last_report_(session_start), last_stats_(session_start) {}

TickSchedule::Due TickSchedule::step(Clock::time_point now) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Due due;
  if (now >= next_ping_) {
    due.ping = true;
    // Counted from now and not from the missed time, so a late tick is followed by one ping and no
    // burst to catch up.
    next_ping_ = now + brindlet_msp::ClockPing::interval(now - start_);
  }
  const bool recovery_due = recovery_deadline_ && now >= *recovery_deadline_;
  // A recovery deadline can bring a report forward, and either kind of report clears it and
  // restarts the 250 ms.
  if (now - last_report_ >= milliseconds(250) || recovery_due) {
    due.report = true;
    last_report_ = now;
    recovery_deadline_.reset();
    // Stats go out only with a report. After reports at 250, 500 and 750 ms and a recovery report
    // at 900 ms, the next comes at 1150 ms and carries the first stats.
    if (now - last_stats_ >= seconds(1)) {
      due.stats = true;
      last_stats_ = now;
    }
  }
  return due;
}

std::optional<UnitHead> read_unit_head(std::span<const std::uint8_t> datagram) {
  auto head = brindlet_msp::UnitHeader::read(datagram);
  if (!head) return std::nullopt;
  return *head;
}

std::size_t max_datagram(std::uint64_t welcome_max_datagram) {
  // The floor is applied before the subtraction, which therefore cannot wrap: 1400 gives 1376, and
  // 0 gives 1176.
  return static_cast<std::size_t>(std::max<std::uint64_t>(welcome_max_datagram, 1200) - 24);
}

namespace stream_trace {

// Being set is enough, so a value of "0" turns the trace on as well.
bool decide(const char* value) { return value != nullptr; }

bool enabled() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static const bool on = decide(std::getenv("BRINDLET_STREAM_TRACE"));
  return on;
}

std::string line(std::uint64_t unix_us, std::string_view text) {
  return fmt::format("stream_trace unix_us={} {}", unix_us, text);
}

void write(std::string_view text) {
  if (!enabled()) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0, since a negative count would become a huge unsigned
  // number.
  const auto us = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const auto out = line(static_cast<std::uint64_t>(us), text) + "\n";
  // One write per line keeps lines from different threads whole.
  (void)::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace stream_trace

}  // namespace brindlet_player::net
