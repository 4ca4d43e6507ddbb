/*
 * Runs `thread_main` with scripted sessions and collects the messages it hands to the main loop.
 * The exit a session returns decides what follows: the loss here leads to a `Reconnecting`
 * message, a wait and another call, while an end or an exception leads to one `Ended` message and
 * the return of `thread_main`.
 */
#include "brindlet_player/net/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brindlet_player::net {
namespace {

using Lost = SessionExit::Lost;
using Ended = SessionExit::Ended;

// The thread with a scripted session: a lost session is renewed after a real
// 250 ms wait, and the run's end is the last message the main loop gets.
TEST(NetThread, RenewsOnARealTimerAndSendsTheEndLast) {
  auto shared = std::make_shared<StatsCounters>();
  std::vector<bool> renewing;
  SessionFn session = [&](bool r, VisitSlot) -> Task<SessionExit> {
    renewing.push_back(r);
    // Only the first call is lost; the second ends the run.
    if (renewing.size() == 1) co_return SessionExit{Lost{"the connection timed out", true}};
    co_return SessionExit{Ended{NetEnd{"host_ended", std::nullopt, std::nullopt, 0}}};
  };
  std::vector<LoopMessage> messages;
  const auto start = std::chrono::steady_clock::now();
  std::thread net([&] { thread_main(JoinPlan{}, shared, session, [&](LoopMessage m) { messages.push_back(std::move(m)); }); });
  // The vectors have no lock, so they are read only after the join.
  net.join();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(renewing, (std::vector<bool>{false, true}));
  // A lower bound only, as a busy machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<loop::Reconnecting>(messages[0].kind));
  ASSERT_TRUE(std::holds_alternative<loop::Ended>(messages[1].kind));
  EXPECT_EQ(std::get<loop::Ended>(messages[1].kind).end, (NetEnd{"host_ended", std::nullopt, std::nullopt, 0}));
}

TEST(NetThread, ASessionThatThrowsEndsWithStatusSeven) {
  auto shared = std::make_shared<StatsCounters>();
  SessionFn session = [](bool, VisitSlot) -> Task<SessionExit> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception comes out when the task
    // is awaited and not from the call.
    co_return SessionExit{Lost{}};
  };
  std::vector<LoopMessage> messages;
  thread_main(JoinPlan{}, shared, session, [&](LoopMessage m) { messages.push_back(std::move(m)); });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<loop::Ended>(messages[0].kind).end,
            (NetEnd{"connection_lost", "network runtime: boom", std::nullopt, 7}));
}

}  // namespace
}  // namespace brindlet_player::net
