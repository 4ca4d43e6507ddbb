// The host alone, as the shell starts it: it listens, and a TERM ends it with
// status 0 (the supervisor reads any other status as a crash). Its doors and
// page take free ports: tests running beside it may hold the usual ones.
#include "support/program.hpp"

#include <gtest/gtest.h>

namespace brindlet_system_test {

TEST(SystemHost, ListensAndEndsWithStatusZeroOnTerm) {
  const auto folder = run_folder("host-start");
  Program host({"host", fixture_host_args(BRINDLET_HOST_PROGRAM, folder / "data", {}), folder, {}});
  ASSERT_TRUE(host.wait_event("listening", 60s)) << host.printed();
  EXPECT_EQ(host.stop(), 0) << host.printed();
}

}  // namespace brindlet_system_test
