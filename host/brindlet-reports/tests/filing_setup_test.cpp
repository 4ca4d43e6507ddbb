// Filing through the process-wide setup: the words and facts a report gets, the
// switch, and the encoder slot that only the host's reports carry.
#include "brindlet_reports/facts.hpp"
#include "brindlet_reports/filing.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <ctime>

namespace brindlet_reports {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One reports folder for the whole process, set up as the host sets it up.
const fs::path& filing_setup_folder() { return testing::process_reports_folder("host"); }

// Reads a filed report back through the parser. It returns a value, so it can't use ASSERT; on
// failure it gives an empty Report and the caller's checks go on. error() is reached only when the
// check fails, since gtest evaluates the message just then.
Report read_back(const fs::path& path) {
  auto r = Report::from_json(read_file(path));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Report{};
}

TEST(ReportFilingSetUp, ADraftBecomesACompleteValidReport) {
  // The first call sets up the process's reports, so it has to come before new_report(), which
  // would otherwise answer Off.
  ASSERT_FALSE(filing_setup_folder().empty());
  ReportDraft draft;
  draft.kind = "slow_start";
  draft.reason = "over_5s";
  draft.step = "core";
  draft.path = "lan";
  draft.durations.start_to_ready_ms = 6000;
  // The steps add up to the whole: 5000 + 1000 = 6000 ms.
  draft.durations.steps = {{"core", 5000}, {"ready", 1000}};
  draft.count = 3;
  const auto filed = new_report(draft);
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(filed->parent_path(), filing_setup_folder() / "queue");
  const Report r = read_back(*filed);
  EXPECT_EQ(r.check(), std::nullopt);
  EXPECT_EQ(r.program, "host");
  EXPECT_EQ(r.version, "0.3.8");
  EXPECT_EQ(r.channel, "release");
  EXPECT_EQ(r.os, "linux");
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(r.arch, names.machine);
  // The comparison is with the raw file, so "install" must hold the id with no newline after it.
  EXPECT_EQ(r.install, read_file(filing_setup_folder() / "install"));
  EXPECT_EQ(r.id.size(), 16u);
  EXPECT_EQ(r.os_version, system_facts().os_version);
  EXPECT_EQ(r.gpus, system_facts().gpus);
  EXPECT_EQ(r.displays, system_facts().displays);
  // The file name repeats the report's time and id, so the two can be matched without opening the
  // file.
  EXPECT_EQ(filed->filename(), fs::path(fmt::format("{}-{}.json", r.at, r.id)));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(r.at, now);
  // Allows a minute between filing and this check. Adding to `at` avoids a subtraction that could
  // wrap, as both values are unsigned.
  EXPECT_GE(r.at + 60, now);
  EXPECT_EQ(r.kind, "slow_start");
  EXPECT_EQ(r.reason, "over_5s");
  EXPECT_EQ(r.step, "core");
  EXPECT_EQ(r.path, "lan");
  EXPECT_EQ(r.durations, draft.durations);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.note, std::nullopt);
}

TEST(ReportFilingSetUp, OffFilesNothing) {
  ASSERT_FALSE(filing_setup_folder().empty());
  ASSERT_TRUE(set_enabled(filing_setup_folder(), false));
  const auto filed = new_report(ReportDraft{"share_failed", "encoder_failed", "video", {}, {}, {}, {}});
  // The switch goes back on before the result is looked at. A failing ASSERT returns at once and
  // would leave reports off for the other tests in this process.
  ASSERT_TRUE(set_enabled(filing_setup_folder(), true));
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().kind, FileError::Kind::Off);
  EXPECT_TRUE(queue_files(filing_setup_folder() / "queue").empty());
}

TEST(ReportFilingSetUp, OnlyHostReportsCarryTheEncoderSlot) {
  ASSERT_FALSE(filing_setup_folder().empty());
  const Encoder chosen{"libavcodec", "first_passed", {Attempt{"libavcodec", "h264", "passed"}}};
  // The encoder facts belong to the process, not to the draft, which has no field set for them
  // here. They must be in place before the report is built.
  set_encoder_facts(chosen);
  EXPECT_EQ(encoder_facts(), chosen);
  const ReportDraft draft{"encoder_probe", "no_hardware", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  const auto host = build_report("host", kReportsVersion, kReportsChannel, 1'765'000'000, draft);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(read_back(*host).encoder, chosen);
  // The same process builds these with the encoder facts still set, so the slot is left out
  // because of the program's name and not for lack of data.
  for (const char* program : {"player", "shell"}) {
    const auto other = build_report(program, kReportsVersion, kReportsChannel, 1'765'000'000, draft);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(read_back(*other).encoder, std::nullopt) << program;
    EXPECT_EQ(read_back(*other).program, program);
  }
}

}  // namespace
}  // namespace brindlet_reports
