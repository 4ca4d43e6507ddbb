// The process-wide setup and crash slot: written once, then only read.
#include "brindlet_reports/folder.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace brindlet_reports {
namespace {

// The slot belongs to the whole process and cannot be emptied, so the first expectation holds only
// if nothing has called install_setup earlier in the same process, process_reports_folder
// included.
TEST(ReportsSetupSlot, IsAbsentUntilWrittenAndThenNeverChanges) {
  EXPECT_EQ(reports_setup(), nullptr);
  EXPECT_TRUE(install_setup(ReportsSetup{"/tmp/one/reports", "host"}));
  EXPECT_FALSE(install_setup(ReportsSetup{"/tmp/two/reports", "shell"}));
  ASSERT_NE(reports_setup(), nullptr);
  EXPECT_EQ(reports_setup()->folder, "/tmp/one/reports");
  EXPECT_EQ(reports_setup()->program, "host");
}

TEST(ReportsSetupSlot, TheCrashSlotTakesOnlyAPathWithoutNul) {
  EXPECT_EQ(crash_slot(), nullptr);
  // The explicit length of 13 keeps the NUL and the "x" after it; without it the string would end
  // at "crash-". A refused path leaves the slot free for the later install.
  EXPECT_FALSE(install_crash_slot(std::string("/tmp/crash-\0x", 13), "host"));
  EXPECT_EQ(crash_slot(), nullptr);
  // The path has 214 characters and must come back whole, not cut to a short buffer.
  const std::string long_path = "/tmp/" + std::string(200, 'r') + "/crash-42";
  EXPECT_TRUE(install_crash_slot(long_path, "player"));
  EXPECT_FALSE(install_crash_slot("/tmp/other", "shell"));
  ASSERT_NE(crash_slot(), nullptr);
  EXPECT_STREQ(crash_slot()->crash_path, long_path.c_str());
  EXPECT_STREQ(crash_slot()->program, "player");
}

}  // namespace
}  // namespace brindlet_reports
