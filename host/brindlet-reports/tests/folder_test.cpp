// The reports folder: its switch, the words, the queue listing and the folder's place.
#include "brindlet_reports/folder.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace brindlet_reports {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Gives the bare names directly inside `folder`, without descending into subfolders. A set is used
// because directory_iterator promises no order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(ReportsFolder, OffIsAnyEntryTheFileSystemFinds) {
  TempFolder t;
  EXPECT_TRUE(enabled(t.path()));
  EXPECT_TRUE(enabled(t.path() / "missing"));
  // The target "nowhere" does not exist. The look-up has to follow the link for this to count as
  // no entry, so a test of the link itself would give the wrong answer.
  fs::create_symlink(t.path() / "nowhere", t.path() / "off");
  EXPECT_TRUE(enabled(t.path())) << "a dangling link is nothing there";
  fs::remove(t.path() / "off");
  // A directory named "off" switches reports off just as an empty file does: what counts is that
  // the entry exists, not its type or content.
  fs::create_directory(t.path() / "off");
  EXPECT_FALSE(enabled(t.path()));
  fs::remove(t.path() / "off");
  write_file(t.path() / "off", "");
  EXPECT_FALSE(enabled(t.path()));
}

TEST(ReportsFolder, SwitchingOnRemovesTheFileAndGivesTheRemovalsError) {
  TempFolder t;
  EXPECT_TRUE(set_enabled(t.path(), true)) << "no \"off\" is no error";
  write_file(t.path() / "off", "");
  ASSERT_TRUE(set_enabled(t.path(), true));
  EXPECT_TRUE(enabled(t.path()));

  // `fs::remove` would delete an empty directory, so the failure expected here pins down that
  // switching on removes a file and nothing else. The error carries the full path of "off", and
  // reports stay off because the entry is still there.
  fs::create_directory(t.path() / "off");
  const auto r = set_enabled(t.path(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, t.path() / "off");
  EXPECT_TRUE(r.error().code);
  EXPECT_FALSE(enabled(t.path()));
}

TEST(ReportsFolder, SwitchingOffCreatesTheFolderAndDeletesWhatWaitsAndWhatWasRecorded) {
  TempFolder t;
  // Neither "data" nor "reports" exists yet, so switching off has to make both levels before it
  // can write "off".
  const fs::path folder = t.path() / "data" / "reports";
  ASSERT_TRUE(set_enabled(folder, false));
  EXPECT_TRUE(fs::is_regular_file(folder / "off"));
  EXPECT_FALSE(enabled(folder));

  ASSERT_TRUE(set_enabled(folder, true));
  // A folder nested in the queue makes sure the queue goes with everything below it, not just its
  // direct files.
  fs::create_directories(folder / "queue" / "deeper");
  write_file(folder / "queue" / "1-ab.json", "{}");
  // The first four names must go: "recent" and "install" by exact match, and anything starting
  // with "crash-", even with nothing after the dash. The last four are near misses that must stay.
  for (const char* name : {"recent", "install", "crash-", "crash-123-host", "recently", "installer", "crash", "notes"}) {
    write_file(folder / name, "x");
  }
  ASSERT_TRUE(set_enabled(folder, false));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"off", "recently", "installer", "crash", "notes"}));
}

TEST(ReportsFolder, SwitchingOffWhereNoFolderCanBeMadeGivesTheError) {
  TempFolder t;
  // A regular file stands where a parent folder would be needed, so making the folder fails
  // whatever rights the test runs with.
  write_file(t.path() / "file", "");
  const auto r = set_enabled(t.path() / "file" / "reports", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().code);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(ReportsFolder, CleanWord) {
  const std::string word64(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"slow_start", "slow_start"}, {"relay-tcp", "relay-tcp"}, {word64, word64},
      {"", "other"},                {word64 + "a", "other"},    {"Door", "other"},
      {"two words", "other"},       {"é", "other"},             {"a.b+c_d-9", "a.b+c_d-9"},
  };
  // Input that is not a valid word becomes "other" as a whole and is not trimmed or lowered: 64
  // characters pass unchanged, 65 do not, and "Door" does not become "door".
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_word(in), out) << in;
}

TEST(ReportsFolder, QueueEntriesAreTheJsonNamesWithTheirOwnSizes) {
  TempFolder t;
  write_file(t.path() / "1-aa.json", "12345");
  write_file(t.path() / ".json", "");
  write_file(t.path() / "2-bb.JSON", "x");
  write_file(t.path() / "3-cc.json.tmp", "x");
  write_file(t.path() / "json", "x");
  write_file(t.path() / ".3-cc.json.0011aabb.tmp", "x");
  write_file(t.path() / "big", std::string(1000, 'x'));
  // The link's own size is the length of its target text, "big", so 3 is expected below. Following
  // the link would give 1000.
  fs::create_symlink("big", t.path() / "link.json");

  std::vector<QueueEntry> got;
  QueueEntries entries(t.path());
  while (auto e = entries.next()) got.push_back(*e);
  // Asking again after the end must go on giving nothing.
  EXPECT_FALSE(entries.next());
  // The listing comes in no fixed order, so it is sorted before comparing. By name, '.' comes
  // before '1' and '1' before 'l'.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<QueueEntry>{
                     {t.path() / ".json", 0}, {t.path() / "1-aa.json", 5}, {t.path() / "link.json", 3}}));

  // A folder that does not exist lists as empty instead of failing.
  QueueEntries none(t.path() / "missing");
  EXPECT_FALSE(none.next());
}

TEST(ReportsFolder, TheHostsFolderLiesBesideItsDataFolder) {
  EXPECT_EQ(reports_dir("/root/.local/share/brindlet/host"), fs::path("/root/.local/share/brindlet/reports"));
  EXPECT_EQ(reports_dir("/data/brindlet/host"), fs::path("/data/brindlet/reports"));
  // A relative name with no parent has nothing to lie beside, so the reports folder goes inside
  // it. The root is its own parent, which gives "/reports".
  EXPECT_EQ(reports_dir("host"), fs::path("host/reports"));
  EXPECT_EQ(reports_dir("/"), fs::path("/reports"));
}

}  // namespace
}  // namespace brindlet_reports
