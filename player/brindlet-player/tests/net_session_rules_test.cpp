/*
 * Pins down the rules a session decides by, each as a plain call with explicit inputs and times.
 * One group turns close codes, connection errors and join failures into an exit, which is either
 * Ended (final) or Lost (may be tried again); Renewal then takes a Lost and answers with a delay
 * or a final NetEnd. The others cover parsing of small records, the priority among ready event
 * sources and the timing of pings, reports and statistics. Renewal and TickSchedule keep state
 * between calls, so the order of calls and their rising times are part of what is tested.
 */
#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_player/net/connect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace brindlet_player::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lost = SessionExit::Lost;
using Ended = SessionExit::Ended;

SessionExit end_of(std::string reason, std::optional<std::string> message, std::uint8_t status,
                   std::optional<std::string> detail = std::nullopt) {
  return {Ended{NetEnd{std::move(reason), std::move(message), std::move(detail), status}}};
}

TEST(NetSessionRules, CloseCodesFromTheHost) {
  struct Case {
    std::vector<std::uint8_t> body;
    SessionExit exit;
  };
  // Only code 6 leaves room for another try. A missing code, and codes with no meaning here, count
  // as a lost connection with status 8.
  const std::vector<Case> cases = {
      {{1}, end_of("host_ended", std::nullopt, 0)},
      {{2}, end_of("host_ended", std::nullopt, 0)},
      {{3}, end_of("kicked", std::nullopt, 0)},
      {{6}, {Lost{"the host is restarting", true}}},
      {{}, end_of("connection_lost", std::nullopt, 8)},
      {{0}, end_of("connection_lost", std::nullopt, 8)},
      {{4}, end_of("connection_lost", std::nullopt, 8)},
      {{5}, end_of("connection_lost", std::nullopt, 8)},
      {{7}, end_of("connection_lost", std::nullopt, 8)},
      {{255, 1}, end_of("connection_lost", std::nullopt, 8)},
  };
  // The -1 keeps an empty body from being indexed, and it makes the printed code an int, so a
  // failure shows a number and not a character.
  for (const auto& c : cases) EXPECT_EQ(exit_from_close(c.body), c.exit) << (c.body.empty() ? -1 : c.body[0]);
}

TEST(NetSessionRules, ControlKindsAndTheUnknownOne) {
  EXPECT_EQ(classify_control(4, 0), ControlAction::TrackConfig);
  EXPECT_EQ(classify_control(6, 0), ControlAction::TrackRefused);
  EXPECT_EQ(classify_control(8, 0), ControlAction::SendingStatus);
  EXPECT_EQ(classify_control(12, 0), ControlAction::HostTiming);
  EXPECT_EQ(classify_control(14, 0), ControlAction::Notice);
  EXPECT_EQ(classify_control(16, 0), ControlAction::TrackClosed);
  EXPECT_EQ(classify_control(127, 0), ControlAction::Close);
  EXPECT_EQ(classify_control(2, 0), ControlAction::Ignore);  // a known kind with nothing to do here
  EXPECT_EQ(classify_control(42, 0x80), ControlAction::Ignore);
  EXPECT_EQ(classify_control(42, 0xFF), ControlAction::Ignore);
  // 0x7F sets every flag bit but the top one and is still refused, so the top bit alone lets an
  // unknown kind pass.
  EXPECT_EQ(classify_control(42, 0x7F), ControlAction::Refuse);
  EXPECT_EQ(classify_control(0, 0), ControlAction::Refuse);

  EXPECT_EQ(close_frame(close_unknown_message), (std::vector<std::uint8_t>{0x03, 0x00, 0x7F, 0x00, 0x04}));
  EXPECT_EQ(unknown_control_end(42), (NetEnd{"connection_lost", "unknown control message 0x2a", std::nullopt, 8}));
  // The kind is written in hex without padding, so 0 gives 0x0 and not 0x00.
  EXPECT_EQ(unknown_control_end(0).message, "unknown control message 0x0");
}

TEST(NetSessionRules, ConnectionErrors) {
  // The text is searched for known phrases, whatever prefix stands before them: "closed by peer"
  // and "peer gone" mean the host ended it, "timed out" is a loss with wording of its own, and
  // other text is kept as the reason of the loss.
  EXPECT_EQ(EndReason::from_connection_error("quic: closed by peer (0)"), end_of("host_ended", std::nullopt, 0));
  EXPECT_EQ(EndReason::from_connection_error("websocket: peer gone"), end_of("host_ended", std::nullopt, 0));
  EXPECT_EQ(EndReason::from_connection_error("idle: timed out"), (SessionExit{Lost{"the connection timed out", true}}));
  EXPECT_EQ(EndReason::from_connection_error("reset"), (SessionExit{Lost{"reset", true}}));
  // The connection's own close with the restart code is a restart, as the close message is.
  EXPECT_EQ(EndReason::from_connection_error("connection closed by peer (code 6)"),
            (SessionExit{Lost{"the host is restarting", true}}));
  EXPECT_EQ(EndReason::from_connection_error("connection closed by peer (code 2)"), end_of("host_ended", std::nullopt, 0));
  // Code 61 begins with a 6 but is no restart, so the number has to match as a whole.
  EXPECT_EQ(EndReason::from_connection_error("connection closed by peer (code 61)"), end_of("host_ended", std::nullopt, 0));
}

// A host that restarts while a renewal's join is under way is tried again; a
// stopping host ends the renewal.
TEST(NetSessionRules, ACloseDuringTheJoin) {
  const std::array<std::uint8_t, 1> restarting{6};
  const std::array<std::uint8_t, 1> stopped{2};
  // The second argument says that this is a renewal. The false inside Lost means no session was
  // up, so Renewal goes on with its running window instead of starting a new one.
  EXPECT_EQ(map_join_failure(end_from_close(restarting), true, true, false).exit,
            (SessionExit{Lost{"the host is restarting", false}}));
  EXPECT_EQ(map_join_failure(end_from_close(stopped), true, true, false).exit,
            end_of("host_ended", "the host closed the session", 5));
}

TEST(NetSessionRules, JoinFailures) {
  // NetEnd holds reason, message, detail and status, in that order. The detail is what tells a
  // removed player (held_out) from a forgotten visit (visit_unknown), as both come with reason
  // host_ended and status 5.
  const NetEnd nothing{"connection_lost", "no path after 3s: door x: refused", std::nullopt, 4};
  const NetEnd carrier{"connection_lost", "carrier closed", std::nullopt, 8};
  const NetEnd held{"host_ended", "you were removed", "held_out", 5};
  const NetEnd unknown_visit{"host_ended", "no such visit", "visit_unknown", 5};
  const NetEnd key{"connection_lost", "key answer", std::nullopt, 5};

  // The first join is never retried.
  EXPECT_EQ(map_join_failure(nothing, false, false, false).exit, SessionExit{Ended{nothing}});
  EXPECT_EQ(map_join_failure(held, false, true, false).exit, SessionExit{Ended{held}});

  // In a renewal the held_out refusal becomes kicked with status 0, the reason
  // starts_removal_watch looks for. On a first join, just above, the same refusal is passed on
  // unchanged.
  auto h = map_join_failure(held, true, true, false);
  EXPECT_EQ(h.exit, end_of("kicked", "you were removed", 0, "held_out"));
  EXPECT_FALSE(h.forget_visit);

  // Joining again with the same visit would be refused again, so the result asks the caller to
  // forget it along with the retry.
  auto u = map_join_failure(unknown_visit, true, true, false);
  EXPECT_EQ(u.exit, (SessionExit{Lost{"no such visit", false}}));
  EXPECT_TRUE(u.forget_visit);
  EXPECT_EQ(u.line, "brindlet-player: the computer does not know this visit any more (no such visit); joining again");
  // Once removed, a refusal is the verdict, not a forgotten visit.
  EXPECT_EQ(map_join_failure(unknown_visit, true, true, true).exit, SessionExit{Ended{unknown_visit}});

  // These three all say connection_lost. The ones with status 4 and 8 are tried again, while the
  // one with status 5, an answer from the host, ends the run.
  EXPECT_EQ(map_join_failure(nothing, true, false, false).exit, (SessionExit{Lost{nothing.message, false}}));
  EXPECT_EQ(map_join_failure(carrier, true, true, false).exit, (SessionExit{Lost{carrier.message, false}}));
  EXPECT_EQ(map_join_failure(key, true, true, false).exit, SessionExit{Ended{key}});
}

TEST(NetSessionRules, RenewalDelaysAndWindow) {
  const auto t0 = Clock::time_point{} + seconds(1000);
  Renewal r;
  auto v = r.on_lost(Lost{std::nullopt, true}, false, t0);
  ASSERT_TRUE(std::holds_alternative<Renewal::Retry>(v));
  EXPECT_EQ(std::get<Renewal::Retry>(v), (Renewal::Retry{milliseconds(250), "brindlet-player: connection lost (no reason); reconnecting"}));
  // Attempts that reach nothing: 500 ms, 1 s, then 2 s each.
  std::vector<Clock::duration> delays;
  // The first attempt is taken to fail the moment it starts, so the time moves by the delays
  // alone.
  auto now = t0 + milliseconds(250);
  std::optional<NetEnd> end;
  // The limit of 30 stops the loop if the window should never close; 13 rounds are enough when it
  // does.
  for (int i = 0; i < 30 && !end; ++i) {
    auto step = r.on_lost(Lost{"no path", false}, false, now);
    if (!std::holds_alternative<Renewal::Retry>(step)) {
      end = std::get<NetEnd>(step);
      break;
    }
    delays.push_back(std::get<Renewal::Retry>(step).delay);
    now += delays.back();
  }
  // Failed attempts at +250, +750, +1750 ms, then every 2 s up to +19.75 s; the
  // one at +21.75 s is past the window and ends the run with its message.
  std::vector<Clock::duration> want = {milliseconds(500), seconds(1)};
  // Twelve delays in all: 500 ms, 1 s and ten times 2 s. With the first 250 ms they add up to the
  // 21.75 s checked below.
  want.resize(12, seconds(2));
  EXPECT_EQ(delays, want);
  EXPECT_EQ(now - t0, milliseconds(21750));
  // Nothing reached the host again: the end says the host fell silent.
  EXPECT_EQ(end, (NetEnd{"connection_lost", "no path", std::nullopt, 8, true}));
  EXPECT_TRUE(r.renewing());
}

TEST(NetSessionRules, RenewalWindowEdgeAndRestart) {
  const auto t0 = Clock::time_point{} + seconds(50);
  Renewal r;
  ASSERT_TRUE(std::holds_alternative<Renewal::Retry>(r.on_lost(Lost{"a", true}, false, t0)));
  // Exactly 20 s after the outage began still counts as within.
  EXPECT_TRUE(std::holds_alternative<Renewal::Retry>(r.on_lost(Lost{"b", false}, false, t0 + seconds(20))));
  // One millisecond past the window ends the run, and the end carries the message of this last
  // loss, not of the first.
  EXPECT_EQ(std::get<NetEnd>(r.on_lost(Lost{"c", false}, false, t0 + seconds(20) + milliseconds(1))).message, "c");

  // A renewed session lost again starts a new window and the first delay.
  Renewal s;
  (void)s.on_lost(Lost{"a", true}, false, t0);
  (void)s.on_lost(Lost{"b", false}, false, t0 + seconds(10));
  // The true says that a session had been up again. That moves the start of the window to +19 s
  // and sets the delay back to 250 ms.
  auto again = s.on_lost(Lost{"d", true}, false, t0 + seconds(19));
  EXPECT_EQ(std::get<Renewal::Retry>(again).delay, milliseconds(250));
  // 38 s after the first loss but only 19 s after the second, so this passes only if the window
  // was restarted.
  EXPECT_TRUE(std::holds_alternative<Renewal::Retry>(s.on_lost(Lost{"e", false}, false, t0 + seconds(38))));
}

TEST(NetSessionRules, NoRenewalBeforeAnySessionOrWhenFinishing) {
  Renewal first;
  // Without a session before it, a failed attempt has nothing to renew, so the loss becomes the
  // final end straight away.
  EXPECT_EQ(std::get<NetEnd>(first.on_lost(Lost{"x", false}, false, Clock::time_point{})),
            (NetEnd{"connection_lost", "x", std::nullopt, 8}));
  Renewal finishing;
  // Here a session was up, but the second argument says the player is finishing, and that alone
  // rules out a retry.
  EXPECT_TRUE(std::holds_alternative<NetEnd>(finishing.on_lost(Lost{"y", true}, true, Clock::time_point{})));
}

TEST(NetSessionRules, RemovalWatchStartsOnlyWithAVisit) {
  EXPECT_TRUE(starts_removal_watch(NetEnd{"kicked", std::nullopt, std::nullopt, 0}, true));
  // Being kicked is not enough: without a visit no watch is started.
  EXPECT_FALSE(starts_removal_watch(NetEnd{"kicked", std::nullopt, std::nullopt, 0}, false));
  EXPECT_FALSE(starts_removal_watch(NetEnd{"host_ended", std::nullopt, std::nullopt, 0}, true));
  EXPECT_EQ(quit_requested_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
}

TEST(NetSessionRules, RemovalStatus) {
  struct Case {
    const char* json;
    Removal want;
  };
  // Members may come in any order and unknown ones are skipped. A rejoin_at above the signed
  // 64-bit range is cut to its maximum. A missing member, a wrong type, a negative time or text
  // after the object gives a default Removal, never a half-filled one.
  const std::vector<Case> cases = {
      {R"({"rejoin_at":1700000000000,"scope_allows":true,"invited":false})", {1700000000000, true, false}},
      {R"({"invited":true,"extra":{"a":[1,2]},"rejoin_at":5,"scope_allows":false})", {5, false, true}},
      {R"({"rejoin_at":18446744073709551615,"scope_allows":true,"invited":true})",
       {std::numeric_limits<std::int64_t>::max(), true, true}},
      {R"({"rejoin_at":5,"scope_allows":true})", {}},              // a required member missing
      {R"({"rejoin_at":-5,"scope_allows":true,"invited":true})", {}},  // not a u64
      {R"({"rejoin_at":5,"scope_allows":1,"invited":true})", {}},
      {R"({"rejoin_at":5,"scope_allows":true,"invited":true} x)", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_removal_status(c.json), c.want) << c.json;
}

TEST(NetSessionRules, PointerRecords) {
  // The record takes 14 bytes: slot, flags, x and y with two bytes each and an 8-byte stamp, low
  // byte first. The 99 at the end is one byte too many and is ignored.
  std::array<std::uint8_t, 15> body = {7, 0xFE, 0x34, 0x12, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 99};
  auto p = parse_pointer(body);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slot, 7);
  // 0xFE & 0x03 = 0x02.
  EXPECT_EQ(p->flags, 0x02);  // bits 2 to 7 dropped
  EXPECT_EQ(p->x, 0x1234);
  EXPECT_EQ(p->y, 0xFFFF);
  EXPECT_EQ(p->stamp, 0x0807060504030201ULL);
  EXPECT_FALSE(parse_pointer(std::span(body).first(13)));
  EXPECT_TRUE(parse_pointer(std::span(body).first(14)));
}

TEST(NetSessionRules, SourcePriorityAndSwitches) {
  using B = std::bitset<source_count>;
  auto bit = [](Source s) { return B{}.set(static_cast<std::size_t>(s)); };
  // The arguments are the ready sources, whether a datagram error is held, and whether frame
  // acknowledgements are on.
  EXPECT_EQ(pick_source(B{}, false, true), std::nullopt);
  EXPECT_EQ(pick_source(B{}.set(), false, true), Source::Voice);
  EXPECT_EQ(pick_source(bit(Source::Tick) | bit(Source::Datagram), false, false), Source::Datagram);
  // While an error is held the datagram source is off and the deadline counts.
  EXPECT_EQ(pick_source(bit(Source::Datagram) | bit(Source::Tick), true, false), Source::Tick);
  EXPECT_EQ(pick_source(bit(Source::Datagram) | bit(Source::ErrorDeadline), true, false), Source::ErrorDeadline);
  // Control goes before the deadline, so a close frame that is ready at the same moment can still
  // give the real reason for the end.
  EXPECT_EQ(pick_source(bit(Source::Control) | bit(Source::ErrorDeadline), true, false), Source::Control);
  // With no error held the deadline has no meaning, so it is passed over even when marked ready.
  EXPECT_EQ(pick_source(bit(Source::ErrorDeadline) | bit(Source::Tick), false, false), Source::Tick);
  // Frame timing only with frame acknowledgements.
  EXPECT_EQ(pick_source(bit(Source::FrameTiming) | bit(Source::Recovery), false, false), Source::Recovery);
  EXPECT_EQ(pick_source(bit(Source::FrameTiming) | bit(Source::Recovery), false, true), Source::FrameTiming);
}

TEST(NetSessionRules, IdleTickSchedule) {
  const auto t0 = Clock::time_point{} + seconds(7);
  TickSchedule s(t0);
  std::vector<long> pings, reports, stats;
  for (long ms = 0; ms <= 6000; ms += 10) {
    // Each step both reads and advances the schedule, so it is called once per tick and its three
    // answers are used together.
    auto due = s.step(t0 + milliseconds(ms));
    if (due.ping) pings.push_back(ms);
    if (due.report) reports.push_back(ms);
    if (due.stats) stats.push_back(ms);
  }
  // Every 100 ms for the first 3 s (0 .. 2900 and the one at 3000), then each second.
  ASSERT_GE(pings.size(), 33u);
  EXPECT_EQ(pings[0], 0);
  EXPECT_EQ(pings[1], 100);
  EXPECT_EQ(pings[29], 2900);
  // The ping at 3000 still belongs to the fast phase; from there the gap is a second, which makes
  // 4000 the next.
  EXPECT_EQ(pings[30], 3000);
  EXPECT_EQ(pings[31], 4000);
  EXPECT_EQ(pings[32], 5000);
  EXPECT_EQ(reports.front(), 250);
  EXPECT_EQ(reports[1], 500);
  // Every 250 ms from 250 to 6000, the last tick included: 6000 / 250 = 24.
  EXPECT_EQ(reports.size(), 24u);
  EXPECT_EQ(stats.front(), 1000);
  EXPECT_EQ(stats.size(), 6u);
}

TEST(NetSessionRules, RecoveryDeadlineBringsTheReportForward) {
  const auto t0 = Clock::time_point{} + seconds(7);
  TickSchedule s(t0);
  (void)s.step(t0);
  // Unarmed, the first report would be due at 250 ms; this pulls it to 40 ms.
  s.arm_recovery(t0 + milliseconds(40));
  EXPECT_FALSE(s.step(t0 + milliseconds(30)).report);
  EXPECT_TRUE(s.step(t0 + milliseconds(40)).report);
  // Disarmed by the report: the next comes 250 ms after it.
  EXPECT_FALSE(s.step(t0 + milliseconds(280)).report);
  // 40 + 250: the interval runs from the early report and does not go back to the old grid of 250,
  // 500 and so on.
  EXPECT_TRUE(s.step(t0 + milliseconds(290)).report);
}

TEST(NetSessionRules, DatagramHeadAndSize) {
  EXPECT_FALSE(read_unit_head(std::vector<std::uint8_t>{1, 0, 1}));
  auto h = read_unit_head(std::vector<std::uint8_t>{0x02, 0x01, 49, 0x80});
  ASSERT_TRUE(h);
  // The track is two bytes, low byte first: 0x02, 0x01 gives 0x0102.
  EXPECT_EQ(h->track, 0x0102);
  EXPECT_EQ(h->kind, datagram_kind::clock_pong);
  EXPECT_EQ(h->flags, 0x80);
  EXPECT_EQ(max_datagram(0), 1176u);  // a stream carrier's Welcome says 0
  EXPECT_EQ(max_datagram(1100), 1176u);
  // 24 bytes are taken off the stated size, as many as sealing adds: 1452 - 24 = 1428. The result
  // never drops below 1176 in these cases, so 1100 gives 1176 and not 1076.
  EXPECT_EQ(max_datagram(1452), 1428u);
  EXPECT_EQ(own_datagram_max, max_datagram(0));
}

TEST(NetSessionRules, StreamTraceSwitch) {
  // Only whether a value is present counts, not what it says, so an empty string and "0" switch
  // the trace on as well.
  EXPECT_FALSE(stream_trace::decide(nullptr));
  EXPECT_TRUE(stream_trace::decide(""));
  EXPECT_TRUE(stream_trace::decide("0"));
  EXPECT_EQ(stream_trace::line(12, "datagram kind=1"), "stream_trace unix_us=12 datagram kind=1");
}

}  // namespace
}  // namespace brindlet_player::net
