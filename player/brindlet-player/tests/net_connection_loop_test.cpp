/*
 * Runs the reconnect loop against scripted session exits and a clock that moves only when the loop
 * sleeps, so long waits cost no real time and start times can be compared exactly. A test fills a
 * `Script` first, since `run` plays the loop to its end in one call; to change something midway it
 * sets the shared flags from `on_sleep`. The hooks record sessions, status queries, messages and
 * log lines, which the test then checks along with the returned `NetEnd`. The last two tests call
 * the loop's helpers directly.
 */
#include "brindlet_player/net/connection_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brindlet_player::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lost = SessionExit::Lost;
using Ended = SessionExit::Ended;

// A scripted run: the session runner's exits in order, a clock that moves only
// when the loop sleeps, and everything the loop says recorded.
struct Script {
  // The flags the loop shares with the rest of the Player: tests set `finish` and `rejoin`, and
  // the loop sets `kicked`.
  StatsCounters shared;
  // The slot exists but is empty, so a script has no visit unless the test puts one in.
  VisitSlot visit = std::make_shared<std::optional<VisitToken>>();
  // Once these are used up a session ends with "host_ended", which stops a loop that would
  // otherwise go on renewing.
  std::deque<SessionExit> exits;
  std::vector<Removal> statuses;  // answers of the status queries, in order (then all zero)
  Clock::time_point t0 = Clock::time_point{} + seconds(100);
  Clock::time_point t = t0;
  std::vector<std::pair<milliseconds, bool>> sessions;  // start time since t0, renewing
  std::vector<milliseconds> queries;
  std::vector<std::string> lines;
  std::vector<std::string> messages;  // kinds sent to the main loop
  std::vector<Removal> removals;
  // Called with the sleep's index from 0, after the clock has moved: at index 12 thirteen sleeps
  // have passed.
  std::function<void(int sleep_index)> on_sleep;
  int sleeps = 0;

  milliseconds since() const { return std::chrono::duration_cast<milliseconds>(t - t0); }

  // Plays the loop to its end on a context of its own. The hooks point back into this object,
  // which therefore must stay in place during the call.
  NetEnd run() {
    LoopHooks hooks;
    hooks.run_session = [this](bool renewing) -> Task<SessionExit> {
      sessions.emplace_back(since(), renewing);
      if (exits.empty()) co_return SessionExit{Ended{NetEnd{"host_ended", std::nullopt, std::nullopt, 0}}};
      auto e = exits.front();
      exits.pop_front();
      co_return e;
    };
    hooks.query_status = [this]() -> Task<Removal> {
      queries.push_back(since());
      // The query is counted before the lookup, so the first one reads `statuses[0]`; past the end
      // the answer is an empty `Removal`.
      co_return queries.size() <= statuses.size() ? statuses[queries.size() - 1] : Removal{};
    };
    hooks.sleep = [this](Clock::duration d) -> Task<void> {
      t += d;
      if (on_sleep) on_sleep(sleeps);
      ++sleeps;
      co_return;
    };
    hooks.now = [this] { return t; };
    hooks.sink = [this](LoopMessage m) {
      if (std::holds_alternative<loop::Reconnecting>(m.kind)) messages.emplace_back("reconnecting");
      if (auto* e = std::get_if<loop::Ended>(&m.kind)) messages.push_back("ended " + e->end.reason);
      if (auto* r = std::get_if<loop::RemovalMsg>(&m.kind)) {
        messages.emplace_back("removal");
        removals.push_back(r->status);
      }
    };
    hooks.error_line = [this](std::string_view l) { lines.emplace_back(l); };

    boost::asio::io_context io;
    std::optional<NetEnd> result;
    boost::asio::co_spawn(io, connection_loop(shared, visit, std::move(hooks)),
                          [&](std::exception_ptr ep, NetEnd end) {
                            // Rethrown out of `io.run()`, so an exception in the loop fails the
                            // test that ran it.
                            if (ep) std::rethrow_exception(ep);
                            result = std::move(end);
                          });
    io.run();
    // Without a result the context ran out of work while the loop was still suspended.
    EXPECT_TRUE(result);
    return result.value_or(NetEnd{});
  }
};

// The delays go 250, 500, 1000 and then 2000 ms, so attempts start at 0, 250, 750, 1750, 3750 and
// 5750 ms and every 2 s after that. The one at 19750 ms is still inside the 20 s window; the one
// at 21750 ms is past it and ends the run.
TEST(NetConnectionLoop, RenewsWithGrowingDelaysUntilTheWindowCloses) {
  Script s;
  s.exits.push_back({Lost{std::nullopt, true}});  // the host fell silent after the Welcome
  // More failures than the window has room for, so that the window ends the run and not an empty
  // script.
  for (int i = 0; i < 40; ++i) s.exits.push_back({Lost{"no path after 1s: door 10.0.0.2:9: timed out", false}});
  const NetEnd end = s.run();

  // The host never answered again: the end says so (the viewer's screen must
  // not send them to their own network).
  EXPECT_EQ(end, (NetEnd{"connection_lost", "no path after 1s: door 10.0.0.2:9: timed out", std::nullopt, 8, true}));
  ASSERT_GE(s.sessions.size(), 6u);
  EXPECT_EQ(s.sessions[0], std::make_pair(milliseconds(0), false));
  EXPECT_EQ(s.sessions[1], std::make_pair(milliseconds(250), true));
  EXPECT_EQ(s.sessions[2].first, milliseconds(750));
  EXPECT_EQ(s.sessions[3].first, milliseconds(1750));
  EXPECT_EQ(s.sessions[4].first, milliseconds(3750));
  EXPECT_EQ(s.sessions[5].first, milliseconds(5750));
  EXPECT_EQ(s.sessions.back().first, milliseconds(21750));  // the first attempt that ends past 20 s
  EXPECT_EQ(s.lines.front(), "brindlet-player: connection lost (no reason); reconnecting");
  // Each loss but the last is followed by a new attempt and so gets a line; the last one ends the
  // run instead.
  EXPECT_EQ(s.lines.size(), s.sessions.size() - 1);
  EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(), "reconnecting"),
            static_cast<long>(s.sessions.size() - 1));
}

// The first loss at 0 ms and six failures bring the renewed session to 9750 ms. Its loss resets
// both window and delay, so the next attempts come at 10000 and 10500 ms instead of 2 s apart.
TEST(NetConnectionLoop, ARenewedSessionLostAgainStartsAFreshWindow) {
  Script s;
  s.exits.push_back({Lost{"a", true}});
  for (int i = 0; i < 6; ++i) s.exits.push_back({Lost{"b", false}});  // still within the first window
  s.exits.push_back({Lost{"the host is restarting", true}});           // renewed, then lost again
  s.exits.push_back({Lost{"c", false}});
  s.exits.push_back({Ended{NetEnd{"host_ended", std::nullopt, std::nullopt, 0}}});
  EXPECT_EQ(s.run().reason, "host_ended");
  // After the second loss the delay is back at 250 ms.
  const auto n = s.sessions.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(s.sessions[n - 1].first - s.sessions[n - 2].first, milliseconds(500));
  EXPECT_EQ(s.sessions[n - 2].first - s.sessions[n - 3].first, milliseconds(250));
  EXPECT_EQ(s.lines[7], "brindlet-player: connection lost (the host is restarting); reconnecting");
}

// Renewing needs a session that was once joined, which is the second field of `Lost`. An ended
// first join, or one lost with that field false, is final, and so is a real loss once `finish` is
// set.
TEST(NetConnectionLoop, AFirstJoinThatFailsEndsTheRunWithoutRenewing) {
  Script first;
  first.exits.push_back({Ended{NetEnd{"connection_lost", "no door and no relay to try", std::nullopt, 4}}});
  EXPECT_EQ(first.run().status, 4);
  EXPECT_TRUE(first.lines.empty());

  Script never;
  never.exits.push_back({Lost{"carrier closed", false}});
  EXPECT_EQ(never.run(), (NetEnd{"connection_lost", "carrier closed", std::nullopt, 8}));
  EXPECT_TRUE(never.lines.empty());
  EXPECT_TRUE(never.messages.empty());

  Script finishing;
  finishing.shared.finish = true;
  finishing.exits.push_back({Lost{"gone", true}});
  EXPECT_EQ(finishing.run().status, 8);
  EXPECT_TRUE(finishing.lines.empty());
}

// While removed, the loop sleeps in ticks of 100 ms and asks for the status every 50 ticks, at 0
// and 5000 ms. Index 74 is the 75th sleep, so the rejoin starts at 7500 ms without waiting for the
// next query.
TEST(NetConnectionLoop, RemovalWatchQueriesEveryFiveSecondsThenRejoins) {
  Script s;
  *s.visit = VisitToken{"v1", "secret"};
  s.exits.push_back({Ended{NetEnd{"kicked", std::nullopt, std::nullopt, 0}}});
  s.statuses = {Removal{1700000000000, true, false}};
  s.on_sleep = [&](int i) {
    if (i == 74) s.shared.rejoin = true;  // halfway through the second wait
  };
  EXPECT_EQ(s.run().reason, "host_ended");  // the rejoined session's end

  EXPECT_TRUE(s.shared.kicked.load());
  EXPECT_FALSE(s.shared.rejoin.load());  // taken
  // The rejoined session's own end is returned by `run` and not sent as a message, so "ended"
  // appears once.
  const std::vector<std::string> want = {"ended kicked", "removal", "removal"};
  EXPECT_EQ(s.messages, want);
  EXPECT_EQ(s.removals, (std::vector<Removal>{{1700000000000, true, false}, {}}));
  EXPECT_EQ(s.queries, (std::vector<milliseconds>{milliseconds(0), milliseconds(5000)}));
  ASSERT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.sessions[1], std::make_pair(milliseconds(7500), true));
}

// The flag is set during the 13th tick and noticed straight after it, at 13 * 100 = 1300 ms, with
// no second session.
TEST(NetConnectionLoop, FinishWhileRemovedEndsWithinOneTick) {
  Script s;
  *s.visit = VisitToken{"v1", "secret"};
  s.exits.push_back({Ended{NetEnd{"kicked", std::nullopt, std::nullopt, 0}}});
  s.on_sleep = [&](int i) {
    if (i == 12) s.shared.finish = true;
  };
  EXPECT_EQ(s.run(), quit_requested_end());
  EXPECT_EQ(s.since(), milliseconds(1300));
  EXPECT_EQ(s.sessions.size(), 1u);
}

// With no visit there is nothing to ask the status with, so the loop neither watches nor marks the
// Player as kicked.
TEST(NetConnectionLoop, KickedWithoutAVisitEndsAtOnce) {
  Script s;
  s.exits.push_back({Ended{NetEnd{"kicked", std::nullopt, std::nullopt, 0}}});
  EXPECT_EQ(s.run().reason, "kicked");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_FALSE(s.shared.kicked.load());
}

TEST(NetConnectionLoop, StatusJoinAnswers) {
  using R = std::expected<Joined, NetEnd>;
  // Takes the detail before the message, the reverse of their order in `NetEnd`.
  const auto refused = [](std::optional<std::string> detail, std::optional<std::string> message) {
    return R(std::unexpect, NetEnd{"host_ended", std::move(message), std::move(detail), 5});
  };
  EXPECT_EQ(removal_from_status_join(refused("removed_status", R"({"rejoin_at":9,"scope_allows":true,"invited":true})")),
            (Removal{9, true, true}));
  EXPECT_EQ(removal_from_status_join(refused("removed_status", "garbage")), Removal{});
  EXPECT_EQ(removal_from_status_join(refused("removed_status", std::nullopt)), Removal{});
  // The JSON is valid, but it counts only under the detail "removed_status"; other refusals give
  // an empty `Removal`.
  EXPECT_EQ(removal_from_status_join(refused("held_out", R"({"rejoin_at":9,"scope_allows":true,"invited":true})")),
            Removal{});
}

// A refusal with "visit_unknown" empties the slot and comes back as `Lost`, not `Ended`, so the
// caller may try again without the visit. The step itself joins only once.
TEST(NetConnectionLoop, JoinStepForgetsAVisitTheHostNoLongerKnows) {
  StatsCounters shared;
  VisitSlot visit = std::make_shared<std::optional<VisitToken>>(VisitToken{"v1", "do-not-show"});
  std::vector<std::optional<VisitToken>> presented;
  JoinFn join = [&](std::optional<VisitToken> v) -> Task<std::expected<Joined, NetEnd>> {
    presented.push_back(v);
    co_return std::unexpected(NetEnd{"host_ended", "visit unknown", "visit_unknown", 5});
  };
  std::vector<std::string> lines;
  boost::asio::io_context io;
  std::optional<std::expected<Joined, SessionExit>> result;
  boost::asio::co_spawn(io, join_step(join, true, visit, shared, [&](std::string_view l) { lines.emplace_back(l); }),
                        [&](std::exception_ptr ep, std::expected<Joined, SessionExit> r) {
                          if (ep) std::rethrow_exception(ep);
                          result = std::move(r);
                        });
  io.run();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error(), (SessionExit{Lost{"visit unknown", false}}));
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0]->id, "v1");
  EXPECT_FALSE(visit->has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "brindlet-player: the computer does not know this visit any more (visit unknown); joining again");
  // The log line may name the refusal but must never contain the visit's secret.
  EXPECT_EQ(lines[0].find("do-not-show"), std::string::npos);
}

}  // namespace
}  // namespace brindlet_player::net
