/*
 * Checks the loop that carries events from one side to another through three callables: one to
 * receive, one to hand over, one to wake. An empty receive or a refused hand-over ends the loop,
 * and a wake follows each event that was taken. The same loop is then started on a thread of its
 * own, whose name is read back.
 */
#include "brindlet_app_host/program/seams.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <numeric>

namespace brindlet_app_host {
namespace {

using namespace std::chrono_literals;

TEST(EventForwarder, CarriesEventsUntilEitherSideEnds) {
  struct Case {
    int events;
    int program_takes;  // the program's side goes away after this many
    int carried;
    int wakes;
  };
  // In the second case the program takes events 0 and 1 and refuses the third, which was already
  // received. The loop ends there without a wake for it, so both counts are 2.
  for (const Case c : {Case{5, 100, 5, 5}, Case{5, 2, 2, 2}, Case{0, 100, 0, 0}}) {
    std::deque<int> family;
    for (int i = 0; i < c.events; ++i) family.push_back(i);
    std::vector<int> program;
    int wakes = 0;
    EventForwarder<int> f{[&]() -> std::optional<int> {
                            if (family.empty()) return std::nullopt;
                            int e = family.front();
                            family.pop_front();
                            return e;
                          },
                          [&](int&& e) {
                            if (static_cast<int>(program.size()) >= c.program_takes) return false;
                            program.push_back(e);
                            return true;
                          },
                          [&] { ++wakes; }};
    f.run();
    EXPECT_EQ(static_cast<int>(program.size()), c.carried);
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_FALSE(f.receive) << "both ends are dropped";
  }
}

TEST(EventForwarder, RunsOnANamedThread) {
  std::string name;
  std::atomic<bool> done{false};
  auto thread = EventForwarder<int>::start(
      "video", EventForwarder<int>{[&]() -> std::optional<int> {
                                     char buf[32] = {};
                                     ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
                                     // The name is read on the forwarder's own thread. Returning
                                     // nothing right after ends the loop, and join() makes this
                                     // write visible to the test.
                                     name = buf;
                                     return std::nullopt;
                                   },
                                   [](int&&) { return true; }, [] {}});
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(name, "video-events");
}

}  // namespace
}  // namespace brindlet_app_host
