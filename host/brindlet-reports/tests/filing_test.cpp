// Filing a complete report into a folder: the switch, the check, the rate and
// queue limits, the files it writes, and the helpers it stands on.
#include "brindlet_reports/filing.hpp"
#include "filing_detail.hpp"
#include "support/sample_report.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace brindlet_reports {
namespace {

namespace fs = std::filesystem;
using testing::grow_to;
using testing::minimal_report;
using testing::read_file;
using testing::TempFolder;
using testing::with_big_stack;
using testing::write_file;
using Kind = FileError::Kind;

// The limits are measured from a report's own `at` and not from the clock, so the tests move
// through hours and days by adding to this number.
constexpr std::uint64_t kNow = 1'765'000'000;

// The error of a filing, or an Io error naming the file when it was filed after all.
FileError error_of(const std::expected<fs::path, FileError>& filed) {
  return filed ? FileError{Kind::Io, "filed as " + filed->string()} : filed.error();
}

// Makes a valid report for a chosen second. Each gets a fresh id, 8 bytes as 16 hex digits, so two
// reports of one second still have different file names. The default reason gives the key
// host/join_failed/not_admitted.
Report at(std::uint64_t seconds, std::string reason = "not_admitted") {
  Report r = minimal_report();
  r.at = seconds;
  r.reason = std::move(reason);
  r.id = random_bytes(8);
  return r;
}

std::set<std::string> queue_names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : queue_files(folder / "queue")) out.insert(e.path.filename().string());
  return out;
}

// "recent" with `count` lines of other keys at `seconds`.
std::string recent_lines(std::size_t count, std::uint64_t seconds) {
  std::string out;
  // Newlines go between the lines and not after the last, as in a "recent" the code wrote itself.
  // The keys differ from one another and from the filed report's, so the hourly limit stays out of
  // the way and the daily one decides.
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}{} player/crash/k{}", i ? "\n" : "", seconds, i);
  return out;
}

TEST(ReportFiling, AFiledReportIsItsJsonInTheQueueAndALineInRecent) {
  TempFolder t;
  // The old file has a line that does not parse and one that ends in \r\n. The rewrite must drop
  // the first and keep the second without its \r.
  write_file(t.path() / "recent", "junk line\n" + std::to_string(kNow - 10) + " shell/crash/signal_11\r\n");
  const Report r = at(kNow);
  const auto filed = report::file(t.path(), r);
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(*filed, t.path() / "queue" / fmt::format("{}-{}.json", kNow, r.id));
  EXPECT_EQ(read_file(*filed), r.to_json());
  EXPECT_EQ(read_file(t.path() / "recent"),
            fmt::format("{} shell/crash/signal_11\n{} host/join_failed/not_admitted", kNow - 10, kNow));
  struct stat st {};
  ASSERT_EQ(::stat(filed->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a report is the user's alone";
  // Nothing but the queue file and "recent": no temporary stays behind.
  std::set<std::string> names;
  // The walk covers the queue folder as well, since a temporary could be left beside either file.
  for (const auto& e : fs::recursive_directory_iterator(t.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"queue", filed->filename().string(), "recent"}));
}

// The modes come from the writer, not from the process's file-creation mask:
// with a mask that narrows nothing, the queue file, "recent" and "install" are
// still the user's alone.
TEST(ReportFiling, NoFileOfTheReportsFolderIsReadableByOtherUsers) {
  TempFolder t;
  // The mask belongs to the whole process. It is put back before the first ASSERT, which could
  // otherwise return early and leave it at 0 for the other tests.
  const mode_t mask = ::umask(0);
  const auto filed = report::file(t.path(), at(kNow));
  const std::string id = install_id(t.path());
  ::umask(mask);
  ASSERT_TRUE(filed) << filed.error().message();
  ASSERT_EQ(id.size(), 32u);
  for (const fs::path& path : {*filed, t.path() / "recent", t.path() / "install"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST(ReportFiling, OffInvalidAndAskedReportsWriteNothing) {
  TempFolder t;
  Report bad = at(kNow);
  bad.id = "x";
  EXPECT_EQ(error_of(report::file(t.path(), bad)), (FileError{Kind::Invalid, "id"}));
  Report asked = at(kNow, "report_a_problem");
  asked.kind = "asked";
  asked.note = "it froze";
  // Shows that the report is valid in itself, so the refusal below comes from its kind and not
  // from a bad field.
  ASSERT_EQ(asked.check(), std::nullopt);
  EXPECT_EQ(error_of(report::file(t.path(), asked)), (FileError{Kind::Invalid, "kind"}));
  // The file's presence is the switch; its content is empty.
  write_file(t.path() / "off", "");
  EXPECT_EQ(error_of(report::file(t.path(), at(kNow))), (FileError{Kind::Off, ""}));
  // A refusal comes before anything is made, so not even the empty queue folder appears.
  EXPECT_FALSE(fs::exists(t.path() / "queue"));
  EXPECT_FALSE(fs::exists(t.path() / "recent"));
}

TEST(ReportFiling, TheSameKeyWaitsAnHour) {
  TempFolder t;
  ASSERT_TRUE(report::file(t.path(), at(kNow)));
  // One second short of the hour is refused. The refusal must not start a new hour, or the filing
  // at 3600 would fail as well.
  EXPECT_EQ(error_of(report::file(t.path(), at(kNow + 3599))), (FileError{Kind::Limited, ""}));
  EXPECT_TRUE(report::file(t.path(), at(kNow + 10, "other_reason"))) << "another key is not held back";
  EXPECT_TRUE(report::file(t.path(), at(kNow + 3600)));
  // The first report, the one with the other reason and the one a full hour later.
  EXPECT_EQ(queue_names(t.path()).size(), 3u);
}

TEST(ReportFiling, TwentyADayAndTheAgesThatCount) {
  struct Case {
    const char* what;
    std::string recent;
    bool filed;
  };
  // A line counts until its age reaches 86400 seconds. With 19 that count, the new report is the
  // 20th and is filed; with 20 it is refused. A line of the future counts as well, so 19 + 1 is
  // already the limit.
  const Case cases[] = {
      {"20 younger than a day", recent_lines(20, kNow - 86399), false},
      {"19 younger than a day", recent_lines(19, kNow - 86399), true},
      {"20 exactly a day old", recent_lines(20, kNow - 86400), true},
      {"19 of now and one of the future", recent_lines(19, kNow) + "\n" + std::to_string(kNow + 500) + " a/b/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder t;
    write_file(t.path() / "recent", c.recent);
    const auto r = report::file(t.path(), at(kNow));
    EXPECT_EQ(r.has_value(), c.filed);
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Limited);
      EXPECT_EQ(read_file(t.path() / "recent"), c.recent) << "a refused report leaves \"recent\" alone";
    }
  }

  // The rewrite drops what is a day old and keeps a line of the future.
  TempFolder t;
  const std::string kept = fmt::format("{} a/b/old_but_not_a_day\n{} a/b/future", kNow - 86399, kNow + 5);
  // One second decides: the line aged 86400 goes and the one aged 86399 stays.
  write_file(t.path() / "recent", fmt::format("{} a/b/day_old\n", kNow - 86400) + kept);
  ASSERT_TRUE(report::file(t.path(), at(kNow)));
  EXPECT_EQ(read_file(t.path() / "recent"), kept + fmt::format("\n{} host/join_failed/not_admitted", kNow));
}

TEST(ReportFiling, TheQueueHoldsFiftyFilesAndAQuarterMegabyte) {
  {
    TempFolder t;
    fs::create_directories(t.path() / "queue");
    // The files hold 2 bytes each, so the number of files is what refuses the report and not their
    // size.
    for (int i = 0; i < 50; ++i) write_file(t.path() / "queue" / fmt::format("{}-x.json", i), "{}");
    EXPECT_EQ(error_of(report::file(t.path(), at(kNow))), (FileError{Kind::Full, ""}));
  }
  // The limit is 262144 bytes with the new report included: 250000 + 12144 just fits, and one byte
  // more does not.
  for (const std::size_t size : {std::size_t{12144}, std::size_t{12145}}) {
    SCOPED_TRACE(size);
    TempFolder t;
    fs::create_directories(t.path() / "queue");
    // 49 files holding 250000 bytes, and files that do not count.
    for (int i = 0; i < 49; ++i) {
      // 48 files of 5102 bytes make 244896, and the last one of 5104 brings that to 250000. With
      // 49 files the new one is the 50th, so the count still allows it.
      write_file(t.path() / "queue" / fmt::format("{:02}-x.json", i), std::string(i == 48 ? 5104 : 5102, 'x'));
    }
    // An unfinished write of another report. If it counted, its 50000 bytes would break the size
    // limit and it would take the 50th place, so both sizes would be refused.
    write_file(t.path() / "queue" / ".00-x.json.0a0b0c0d.tmp", std::string(50000, 'x'));
    Report r = with_big_stack(at(kNow));
    grow_to(r, size);
    // The grown report must still be valid, or the refusal would be Invalid and say nothing about
    // the queue.
    ASSERT_EQ(r.check(), std::nullopt);
    const auto filed = report::file(t.path(), r);
    if (size == 12144) {
      EXPECT_TRUE(filed) << filed.error().message();
    } else {
      EXPECT_EQ(error_of(filed), (FileError{Kind::Full, ""}));
    }
  }
}

TEST(ReportFiling, ReportsSwitchedOffWhileFilingTakeTheFileBackButKeepTheLine) {
  TempFolder t;
  const Report r = at(kNow);
  // The callback runs in the middle of filing, after the switch was first found on; otherwise
  // "recent" would have no line. The switch is looked at again afterwards, and the queue file is
  // removed.
  const auto filed = detail::file(t.path(), r, [&] { write_file(t.path() / "off", ""); });
  EXPECT_EQ(error_of(filed), (FileError{Kind::Off, ""}));
  EXPECT_TRUE(queue_names(t.path()).empty());
  // The line stays, so the key goes on counting toward the limits although its report is gone.
  EXPECT_EQ(read_file(t.path() / "recent"), fmt::format("{} host/join_failed/not_admitted", kNow));
}

TEST(ReportFiling, AQueueThatCannotBeMadeIsAnIoError) {
  TempFolder t;
  // A plain file at the folder's path makes creating the folder fail.
  write_file(t.path() / "queue", "a file where the folder goes");
  const auto filed = report::file(t.path(), at(kNow));
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().kind, Kind::Io);
  EXPECT_NE(filed.error().message().find("queue"), std::string::npos);
}

TEST(ReportFiling, TheInstallIdIsKeptOnlyWhenItIs32LowercaseHexDigits) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string file;
    bool kept;
  };
  const Case cases[] = {
      {"  " + id + "\n", true},
      {id.substr(1), false},
      {id + "0", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdef0123456789abcdeg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempFolder t;
    write_file(t.path() / "install", c.file);
    const std::string got = install_id(t.path());
    if (c.kept) {
      EXPECT_EQ(got, id);
      EXPECT_EQ(read_file(t.path() / "install"), c.file);
    } else {
      EXPECT_EQ(got.size(), 32u);
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_file(t.path() / "install"), got);
    }
  }
  TempFolder t;
  // Neither folder exists yet, so install_id has to make both. The second call must then read the
  // same id back instead of making another.
  const std::string made = install_id(t.path() / "new" / "reports");
  EXPECT_EQ(read_file(t.path() / "new" / "reports" / "install"), made);
  EXPECT_EQ(install_id(t.path() / "new" / "reports"), made);
}

TEST(ReportFiling, RecentLines) {
  // A line is a number, a space and a key; one `+` before the number is accepted, two are not. A
  // line with no space or no number is skipped, as is a negative number. 18446744073709551616 is
  // one past the 64-bit range and is skipped, not wrapped, while the value below it is kept. An
  // empty key after the space is allowed.
  const auto entries = read_recent("5 a/b/c\n+6 key with spaces\r\n\n x\n7\nx 1\n++8 k\n18446744073709551616 big\n"
                                   "18446744073709551615 max\n-1 neg\n9 ");
  EXPECT_EQ(entries, (std::vector<RecentEntry>{{5, "a/b/c"},
                                                {6, "key with spaces"},
                                                {18446744073709551615ull, "max"},
                                                {9, ""}}));
  EXPECT_TRUE(read_recent("").empty());
}

TEST(ReportFiling, RandomBytesAreLowercaseHex) {
  for (const std::size_t n : {std::size_t{4}, std::size_t{8}, std::size_t{16}, std::size_t{300}}) {
    const std::string hex = random_bytes(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two equal results of 16 bytes are so unlikely that a match means the bytes are not random.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(ReportFiling, AtomicWritesReplaceWholeFilesAndSayWhatFailed) {
  TempFolder t;
  ASSERT_TRUE(write_atomically(t.path() / "f", "one"));
  ASSERT_TRUE(write_atomically(t.path() / "f", "two"));
  EXPECT_EQ(read_file(t.path() / "f"), "two");
  // The folder is not made for the caller. The error names the file that was asked for, not a
  // temporary one.
  const auto failed = write_atomically(t.path() / "missing" / "f", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, t.path() / "missing" / "f");
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);
}

TEST(ReportFiling, WallSecondsBefore1970AreZero) {
  using namespace std::chrono;
  EXPECT_EQ(detail::wall_seconds(system_clock::time_point(seconds(-5))), 0u);
  // A time just before 1970 must also give 0: the result is unsigned, so a negative count would
  // turn into a huge one.
  EXPECT_EQ(detail::wall_seconds(system_clock::time_point(milliseconds(-1))), 0u);
  // Parts of a second are cut off, not rounded: 999 ms past kNow is still kNow.
  EXPECT_EQ(detail::wall_seconds(system_clock::time_point(milliseconds(kNow * 1000 + 999))), kNow);
}

}  // namespace
}  // namespace brindlet_reports
