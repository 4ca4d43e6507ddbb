// The one-line description of the host's connections.
#include "brindlet_app_host/run/connections.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace brindlet_app_host::run;
using namespace std::chrono_literals;

TEST(Connections, TextForms) {
  EXPECT_EQ(connections_text({}), "");
  const std::vector<ConnectionFacts> facts = {
      {3, 120, 7, 12'345'678ns, "streams 4 lost 1 cwnd 14720", false},
      {9, 0, 0, 999'999ns, "tcp", true},
  };
  EXPECT_EQ(connections_text(facts),
            "s3 records 120/7 rtt 12 ms streams 4 lost 1 cwnd 14720; s9 records 0/0 rtt 0 ms tcp (closed)");
}

TEST(Connections, HeldStateIsSaidAtOnce) {
  LiveSessions live;
  EXPECT_EQ(live.text(), "");
  std::lock_guard lock(live.mutex);
  // Asked from another thread while this one holds the table: no wait.
  auto text = std::async(std::launch::async, [&] { return live.text(); });
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text.get(), "(the host's state is held)");
}

}  // namespace
