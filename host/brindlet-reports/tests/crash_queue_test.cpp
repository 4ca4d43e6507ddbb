// The crash queue: which files are claimed, that they are filed and removed,
// and that two processes claiming at once file each crash once.
#include "brindlet_reports/crash.hpp"
#include "brindlet_reports/filing.hpp"
#include "brindlet_reports/folder.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace brindlet_reports::crash {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One reports folder for the whole process, set up as a shell sets it up (no
// crash handlers: this test binary keeps the sanitizers' own).
const fs::path& folder() { return testing::process_reports_folder("shell"); }

// The arguments go in as they are, so a test can also build a file whose reason is not a valid
// word. The single frame points at module 0, the only one listed.
std::string crash_text(std::string_view program, std::string_view reason) {
  return "brindlet-crash 1\np " + std::string(program) + " 0.3.8 release\nt 1000\nr " + std::string(reason) +
         "\nm brindlet 0a0b\nf 0 1a2b\n";
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. A file that does not parse fails the test, but the others are still gathered.
std::vector<Report> queued() {
  std::vector<Report> reports;
  for (const auto& entry : queue_files(folder() / "queue")) {
    auto r = Report::from_json(read_file(entry.path));
    EXPECT_TRUE(r);
    if (r) reports.push_back(*r);
  }
  return reports;
}

// Leaves out the three entries that are not crash files, so a comparison shows just what claiming
// left behind.
std::set<std::string> names_in_folder() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) {
    if (e.path().filename() != "queue" && e.path().filename() != "recent" && e.path().filename() != "install") {
      names.insert(e.path().filename().string());
    }
  }
  return names;
}

// The folder is shared by every test in the process, so each test calls this first to drop earlier
// reports and crash files. The folder itself stays.
void clear_folder() {
  for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
}

TEST(CrashQueue, ClaimsOtherProcessesCrashFilesAndLeavesItsOwn) {
  clear_folder();
  // The process id in the name marks this file as the running process's own, which claiming must
  // leave in place.
  const std::string own = "crash-shell-" + std::to_string(::getpid()) + ".txt";
  write_file(folder() / "crash-host-10.txt", crash_text("host", "signal_11"));
  write_file(folder() / "crash-player-11.txt", crash_text("player", "signal_6"));
  // Nothing stands between the prefix "crash-" and the suffix ".txt", yet the file is still
  // claimed.
  write_file(folder() / "crash-.txt", crash_text("shell", "signal_4"));
  write_file(folder() / own, crash_text("shell", "signal_5"));
  write_file(folder() / "crash.txt", crash_text("shell", "signal_7"));
  write_file(folder() / "crash-host-1.log", crash_text("shell", "signal_8"));
  // The unsupported version makes this file unusable: it is removed without giving a report.
  write_file(folder() / "crash-host-12.txt", "brindlet-crash 2\np host 0.3.8 release\nr signal_11\n");
  write_file(folder() / "crash-host-13.txt", crash_text("host", "Signal_11"));  // a reason that is no word
  claim_crash_files();

  // Five files are gone, but only four of them become reports below.
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{own, "crash.txt", "crash-host-1.log"}));
  std::set<std::string> filed;
  for (const Report& r : queued()) {
    EXPECT_EQ(r.kind, "crash");
    EXPECT_EQ(r.check(), std::nullopt);
    // The time comes from the crash file's "t" line, not from the moment of claiming.
    EXPECT_EQ(r.at, 1000u);
    ASSERT_TRUE(r.stack);
    EXPECT_EQ(r.stack->frames, (std::vector<Frame>{{0, 0x1a2b}}));
    EXPECT_EQ(r.stack->modules, (std::vector<Module>{{"brindlet", "0a0b"}}));
    EXPECT_EQ(r.stack->at, std::nullopt);
    filed.insert(r.program + "/" + r.reason);
  }
  // "Signal_11" with its capital letter is filed under the reason "other", so the crash still
  // counts.
  EXPECT_EQ(filed, (std::set<std::string>{"host/signal_11", "player/signal_6", "shell/signal_4", "host/other"}));
}

TEST(CrashQueue, NothingIsClaimedWhileReportsAreOff) {
  clear_folder();
  write_file(folder() / "crash-host-20.txt", crash_text("host", "signal_11"));
  // The mere presence of this file turns reports off; it is empty.
  write_file(folder() / "off", "");
  claim_crash_files();
  EXPECT_TRUE(fs::exists(folder() / "crash-host-20.txt"));
  fs::remove(folder() / "off");
}

TEST(CrashQueue, TwoProcessesClaimingAtOnceFileEachCrashOnce) {
  clear_folder();
  // Each file gets its own reason, signal_0 to signal_11, so that a report can be traced back to
  // one crash.
  for (int i = 0; i < 12; ++i) {
    write_file(folder() / ("crash-host-" + std::to_string(100 + i) + ".txt"),
               crash_text("host", "signal_" + std::to_string(i)));
  }
  // Serves as a starting gate: nothing is ever written to it, and read returns 0 once every write
  // end is closed. Each child must therefore close its own copy of the write end, or its read
  // would wait for ever.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char go = 0;
      ::close(ready[1]);
      // Both wait for one signal to start, so their listings overlap.
      if (::read(ready[0], &go, 1) < 0) ::_exit(2);
      // The child then leaves through _exit, so it neither runs the remaining tests nor the
      // parent's exit handlers.
      claim_crash_files();
      ::_exit(0);
    }
  }
  ::close(ready[0]);
  ::close(ready[1]);  // end of file releases both at once
  // Both children must have ended before the folder is examined, or files could still be on their
  // way to the queue.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(names_in_folder(), std::set<std::string>{});
  // Both sizes are needed. If one crash were filed twice and another lost, the multiset would
  // still hold 12 reasons, but the set only 11.
  std::multiset<std::string> reasons;
  for (const Report& r : queued()) reasons.insert(r.reason);
  EXPECT_EQ(reasons.size(), 12u);
  EXPECT_EQ(std::set<std::string>(reasons.begin(), reasons.end()).size(), 12u);
}

}  // namespace
}  // namespace brindlet_reports::crash
