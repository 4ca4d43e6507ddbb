// Filing in a process whose reports were never set up.
#include "brindlet_reports/filing.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace brindlet_reports {
namespace {

TEST(ReportFilingWithoutSetup, IsOffAndWritesNothing) {
  testing::TempFolder t;
  // This needs a process in which nothing has set up reports, so it cannot share one with tests
  // that do.
  ASSERT_EQ(reports_setup(), nullptr);
  ReportDraft draft{"join_failed", "not_admitted", "door", std::nullopt, {}, std::nullopt, std::nullopt};
  const auto filed = new_report(draft);
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().kind, FileError::Kind::Off);
  // Passing the program, version and channel directly does not get round the setup: the answer is
  // Off here too.
  const auto built = build_report("host", kReportsVersion, kReportsChannel, 1, draft);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, FileError::Kind::Off);
}

}  // namespace
}  // namespace brindlet_reports
