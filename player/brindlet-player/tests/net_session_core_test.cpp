/*
 * Drives SessionCore without a network: events and their times go in through the on_ calls, and
 * the bytes to send, the reports and the exit come out through take(), which also empties what it
 * returns. Because time is an argument, seconds of session run without waiting. The core also
 * works on a StatsCounters that the test owns, which must outlive it and carries the clock values
 * out and the finish request in. The last test covers set_up, which turns a finished join into the
 * session's starting state.
 */
#include "brindlet_player/net/session_core.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_player::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;
using Lost = SessionExit::Lost;
using Ended = SessionExit::Ended;

const auto t0 = Clock::time_point{} + seconds(40);

SessionExit ended(std::string reason, std::optional<std::string> message, std::uint8_t status) {
  return {Ended{NetEnd{std::move(reason), std::move(message), std::nullopt, status}}};
}

TEST(NetSessionCore, ADatagramErrorWaitsForTheControlStream) {
  struct Case {
    const char* error;
    std::optional<std::uint8_t> close_code;  // a close frame 100 ms after the error
    SessionExit exit;
  };
  const std::vector<Case> cases = {
      {"datagram: closed by peer", 3, ended("kicked", std::nullopt, 0)},
      {"datagram: closed by peer", std::nullopt, ended("host_ended", std::nullopt, 0)},
      {"datagram: idle timed out", std::nullopt, {Lost{"the connection timed out", true}}},
      {"datagram: reset", 6, {Lost{"the host is restarting", true}}},
  };
  for (const auto& c : cases) {
    StatsCounters shared;
    SessionCore core(shared, t0);
    core.on_datagram_error(c.error, t0);
    core.on_datagram_error("a later error", t0 + milliseconds(50));  // the first one is kept
    EXPECT_TRUE(core.error_held());
    // Counted from the first error: the second one, 50 ms later, does not move the deadline.
    EXPECT_EQ(core.error_deadline(), t0 + milliseconds(500));
    EXPECT_FALSE(core.over());
    if (c.close_code) {
      const Bytes body{*c.close_code};
      EXPECT_EQ(core.on_control(127, 0, body), ControlAction::Close);
    }
    // Runs in each case, even after a close frame. A close code decides the exit if one came,
    // otherwise the held text does: the same "closed by peer" gives kicked with code 3 and
    // host_ended without a code.
    core.on_error_deadline();
    EXPECT_EQ(core.take().exit, c.exit) << c.error;
  }
}

TEST(NetSessionCore, UnknownControlKinds) {
  StatsCounters shared;
  SessionCore core(shared, t0);
  // The top flag bit marks a message that may be skipped. Without it the same unknown kind ends
  // the session, with close code 4 written to the host first.
  EXPECT_EQ(core.on_control(42, 0x80, {}), ControlAction::Ignore);
  EXPECT_FALSE(core.over());
  EXPECT_TRUE(core.take().control.empty());

  EXPECT_EQ(core.on_control(42, 0, {}), ControlAction::Refuse);
  const auto out = core.take();
  EXPECT_EQ(out.control, (std::vector<Bytes>{{0x03, 0x00, 0x7F, 0x00, 0x04}}));
  EXPECT_EQ(out.exit, ended("connection_lost", "unknown control message 0x2a", 8));
}

TEST(NetSessionCore, ControlStreamFailures) {
  {
    StatsCounters shared;
    SessionCore core(shared, t0);
    core.on_control_end();
    EXPECT_EQ(core.take().exit, (SessionExit{Lost{"the host closed the control stream", true}}));
  }
  {
    StatsCounters shared;
    SessionCore core(shared, t0);
    // With true the failure is a final end with status 8 and not a Lost, which a Renewal could try
    // again.
    core.on_control_error("seal: frame does not open", true);
    EXPECT_EQ(core.take().exit, ended("connection_lost", "seal: frame does not open", 8));
  }
  {
    // The stored datagram error decides over the control stream's own.
    StatsCounters shared;
    SessionCore core(shared, t0);
    core.on_datagram_error("quic: peer gone", t0);
    core.on_control_error("stream reset", false);
    EXPECT_EQ(core.take().exit, ended("host_ended", std::nullopt, 0));
  }
  {
    StatsCounters shared;
    SessionCore core(shared, t0);
    core.on_datagram_error("timed out", t0);
    // The held error also wins over a plain end of the stream, and at once, with no wait for its
    // deadline.
    core.on_control_end();
    EXPECT_EQ(core.take().exit, (SessionExit{Lost{"the connection timed out", true}}));
  }
}

// Builds a clock pong: kind 0x31 and flags 1 in the head, the sequence number at byte 4, then the
// echoed send time and the host's receive and answer times at 8, 16 and 24, all low byte first.
Bytes pong(std::uint16_t seq, std::uint64_t t0_us, std::uint64_t t1, std::uint64_t t2) {
  Bytes b(32, 0);
  b[2] = 0x31;
  b[3] = 1;
  b[4] = static_cast<std::uint8_t>(seq);
  b[5] = static_cast<std::uint8_t>(seq >> 8);
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, t0_us);
  put(16, t1);
  put(24, t2);
  return b;
}

TEST(NetSessionCore, IdleSessionPingsAndThePongsSetTheClock) {
  StatsCounters shared;
  SessionCore core(shared, t0);
  std::vector<long> pings;
  int reports = 0;
  for (long ms = 0; ms <= 5000; ms += 10) {
    core.on_tick(t0 + milliseconds(ms), 1'000'000 + static_cast<std::uint64_t>(ms) * 1000);
    // Emptied on every tick, so that a ping is noted under the millisecond that produced it.
    auto out = core.take();
    for (const auto& d : out.datagrams) {
      ASSERT_EQ(d.size(), 16u);
      EXPECT_EQ(d[2], 0x30);
      pings.push_back(ms);
    }
    reports += out.report ? 1 : 0;
  }
  ASSERT_EQ(pings.size(), 33u);  // 0, 100, ..., 3000 then 4000, 5000
  EXPECT_EQ(pings[1], 100);
  EXPECT_EQ(pings[31], 4000);
  // One every 250 ms, from 250 to 5000; none is due at the start.
  EXPECT_EQ(reports, 20);

  EXPECT_FALSE(shared.clock_known.load());
  EXPECT_EQ(core.clock_rtt_us(), std::nullopt);
  // Sent at 1 000 000, answered by a host 5 000 µs ahead, back 2 000 µs later.
  EXPECT_EQ(core.on_datagram(pong(0, 1'000'000, 1'006'000, 1'006'500), 1'002'000), DatagramRoute::Handled);
  EXPECT_TRUE(shared.clock_known.load());
  // The mean of both directions: (1'006'000 - 1'000'000 + 1'006'500 - 1'002'000) / 2 = (6000 +
  // 4500) / 2. It is 250 above the true 5000 because the way out took 1000 µs and the way back
  // 500.
  EXPECT_EQ(shared.clock_offset_us.load(), 5'250);
  // The 2000 µs from sending to receiving, less the 500 the host held the ping.
  EXPECT_EQ(shared.rtt_us.load(), 1'500u);
  EXPECT_EQ(core.clock_rtt_us(), 1'500u) << "what a report without QUIC's own estimate tells";
}

TEST(NetSessionCore, DatagramRoutes) {
  StatsCounters shared;
  SessionCore core(shared, t0);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 1}, 0), DatagramRoute::Dropped);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 1, 0}, 0), DatagramRoute::Video);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 2, 0}, 0), DatagramRoute::Video);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 3, 0}, 0), DatagramRoute::Sound);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 4, 0}, 0), DatagramRoute::Record);
  EXPECT_EQ(core.on_datagram(Bytes{1, 0, 9, 0}, 0), DatagramRoute::Dropped);
  EXPECT_EQ(core.on_datagram(Bytes{0, 0, 0x31, 1}, 0), DatagramRoute::Dropped);  // a truncated pong
  EXPECT_FALSE(shared.clock_known.load());
}

TEST(NetSessionCore, FinishLeavesOnTheNextTick) {
  StatsCounters shared;
  SessionCore core(shared, t0);
  // Takes away the first tick's output, so the checks below see only what came after the finish
  // flag was set.
  core.on_tick(t0, 0);
  (void)core.take();
  shared.finish = true;
  core.on_tick(t0 + milliseconds(10), 10'000);
  const auto out = core.take();
  EXPECT_EQ(out.control, (std::vector<Bytes>{{0x03, 0x00, 0x7F, 0x00, 0x01}}));
  EXPECT_EQ(out.quic_close, "quit");
  EXPECT_EQ(out.exit, ended("quit_requested", std::nullopt, 0));
  // Nothing more is written once the exit is decided.
  core.on_tick(t0 + milliseconds(20), 20'000);
  EXPECT_TRUE(core.take().control.empty());
}

TEST(NetSessionCore, SetUpAfterAJoin) {
  StatsCounters shared;
  shared.clock_known = true;
  shared.track_input = 5;
  shared.track_model_commands = 9;
  Joined joined;
  joined.via = "relay";
  joined.welcome.max_datagram = 0;  // a stream carrier's Welcome
  joined.welcome.caps.frame_acks = true;
  joined.welcome.role = brindlet_msp::Role::player;
  joined.welcome.visit = brindlet_msp::VisitToken{"v2", "s2"};
  // Control frames that came in before set-up, as kind and body. The two of kind 4, the track
  // configurations, end up in track_configs in the order they arrived; kinds 6 and 16 do not.
  joined.early_frames = {{4, {'a'}}, {6, {'b'}}, {4, {'c'}}, {16, {'d'}}};
  std::optional<VisitToken> visit = VisitToken{"v1", "s1"};

  const auto first = set_up(joined, false, visit, shared);
  EXPECT_EQ(visit->id, "v2");
  EXPECT_EQ(visit->secret, "s2");
  EXPECT_EQ(first.max_datagram, 1176u);
  EXPECT_TRUE(first.frame_acks);
  EXPECT_TRUE(first.player_role);
  EXPECT_FALSE(first.reset_video);
  EXPECT_TRUE(shared.clock_known.load());  // kept on a first join
  EXPECT_EQ(shared.track_input.load(), 0);
  EXPECT_EQ(shared.track_model_commands.load(), 0);
  EXPECT_EQ(first.connected.via, "relay");
  EXPECT_EQ(first.track_configs, (std::vector<Bytes>{{'a'}, {'c'}}));

  joined.welcome.visit.reset();  // a Welcome without a visit keeps the stored one
  // The true stands for a renewed session: the video state is to be reset and the old clock no
  // longer counts as known, so it has to be measured again.
  const auto again = set_up(joined, true, visit, shared);
  EXPECT_EQ(visit->id, "v2");
  EXPECT_TRUE(again.reset_video);
  EXPECT_FALSE(shared.clock_known.load());
}

}  // namespace
}  // namespace brindlet_player::net
