// Detached starts and the trial launch: what the child gets, and how a trial
// ends for a host that confirms, never confirms, ends, or cannot start.
#include "brindlet_update/trial.hpp"

#include "support/bundles.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;

// Reads in binary because environ separates its entries with NUL bytes. A file that cannot be
// opened gives an empty string, so callers can poll on emptiness.
std::string trial_proc_text(pid_t pid, std::string_view file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UpdateSpawnDetached, ChildGetsItsOwnSessionNullStreamsAndNothingElse) {
  // A descriptor left open across exec by this process must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are expected in the child, so a descriptor landing there would prove nothing
  // about leaks.
  ASSERT_GE(leaked, 3);
  // The same name is given twice on purpose: the later value must win and the earlier one must be
  // gone.
  const auto pid = bu::spawn_detached(bu::Program{"/bin/sleep", {"30"}, {{"BRINDLET_X", "1"}, {"BRINDLET_X", "2"}}});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().message;

  const std::string stat = trial_proc_text(*pid, "stat");
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so parsing starts after the last ')' and the space behind it. From "812 (sleep) S 1 812 812"
  // this leaves "S 1 812 812": state, parent, group, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  // A session id equal to the pid means the child leads its own session, detached from the one
  // this test runs in.
  EXPECT_EQ(session, *pid);
  EXPECT_EQ(group, *pid);

  // The spawn returns once the program's image is being loaded; its
  // environment shows in /proc a moment later.
  std::string environ;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((environ = trial_proc_text(*pid, "environ")).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The program opens files of its own while it starts (its locale); what it
  // was given stays, so the open descriptors settle on the three streams.
  std::vector<std::string> fds;
  std::vector<fs::path> targets;
  // Each pass rebuilds both lists from scratch. The comma expression in the condition sleeps and
  // yields true, so the pause happens only while the list is still wrong and the deadline, shared
  // with the environ loop, has not passed.
  do {
    fds.clear();
    targets.clear();
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(*pid) + "/fd", ec), end; !ec && it != end; ++it) {
      fds.push_back(it->path().filename().string());
      targets.push_back(fs::read_symlink(it->path(), ec));
    }
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
  } while (fds != std::vector<std::string>{"0", "1", "2"} && std::chrono::steady_clock::now() < until &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(5)), true));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  for (const auto& target : targets) EXPECT_EQ(target, "/dev/null");

  // The explicit length 13 keeps the closing NUL after the 12 visible characters, so a longer
  // value such as "BRINDLET_X=20" would not match.
  EXPECT_NE(environ.find(std::string("BRINDLET_X=2\0", 13)), std::string::npos);
  EXPECT_EQ(environ.find("BRINDLET_X=1"), std::string::npos);
  EXPECT_NE(environ.find("PATH="), std::string::npos);  // the caller's environment is kept

  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
}

TEST(UpdateSpawnDetached, MissingProgramIsTheSystemError) {
  const auto pid = bu::spawn_detached(bu::Program{"/nonexistent/brindlet", {}, {}});
  ASSERT_FALSE(pid);
  // A failed exec has to come back through the spawn's own result, not as a child that starts and
  // then exits.
  EXPECT_EQ(pid.error().number, ENOENT);
}

TEST(UpdateLaunchFilePid, OnlyAWholeNumberOfAnObjectConfirms) {
  // The number must fit 32 unsigned bits: 4294967295 passes and 4294967296 does not. Zero still
  // parses. A fraction is refused even when whole in value (4242.0), as are a repeated key with
  // equal values, text after the object and a truncated object.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {R"({"pid": 4242})", 4242},
      {" {\"v\": 1, \"pid\": 7}\n", 7},
      {R"({"pid": 0})", 0},
      {R"({"pid": 4294967295})", 4294967295u},
      {R"({"pid": 4294967296})", std::nullopt},
      {R"({"pid": "4242"})", std::nullopt},
      {R"({"pid": -4242})", std::nullopt},
      {R"({"pid": 4242.5})", std::nullopt},
      {R"({"pid": 4242.0})", std::nullopt},
      {R"({"pid": 1, "pid": 1})", std::nullopt},
      {R"([4242])", std::nullopt},
      {R"({"pid": 4242} {})", std::nullopt},
      {R"({"pid": 42)", std::nullopt},
      {R"({"v": 1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bu::launch_file_pid(text), want) << text;
}

class UpdateTrialTest : public ::testing::Test {
 protected:
  UpdateTrialTest() : scratch_("trial") {}
  // This body runs before scratch_ is destroyed, so log() still names the stub's log when leftover
  // stubs are killed.
  ~UpdateTrialTest() override { update_test::kill_logged(log()); }

  fs::path log() const { return scratch_ / "stub.log"; }
  fs::path data() const { return scratch_ / "data"; }

  // A stub host in `mode` whose launch file goes to data().
  bu::TrialTarget target(std::string_view mode) {
    const fs::path program = scratch_ / ("host-" + std::string(mode));
    update_test::put(program, update_test::stub_host("host", mode));
    ::chmod(program.c_str(), 0755);
    // The data folder is given twice, to the stub through STUB_DATA and to the trial as the folder
    // to watch. The two must agree for a confirmation to be seen.
    return {bu::Program{program.string(), {}, {{"STUB_LOG", log().string()}, {"STUB_DATA", data().string()}}}, data()};
  }

  // Reads the first entry of the log, a tag followed by a pid. A missing or empty log gives 0, so
  // check for that before using the result as a process id.
  int logged_pid() const {
    std::ifstream in(log());
    std::string tag;
    int pid = 0;
    in >> tag >> pid;
    return pid;
  }

  update_test::Scratch scratch_;
};

TEST_F(UpdateTrialTest, HostThatWritesItsPidIsConfirmedAndKeepsRunning) {
  // The data folder does not exist yet: the trial makes it before watching.
  const auto t = target("confirm");
  ASSERT_FALSE(fs::exists(data()));
  const auto result = bu::trial(t, std::chrono::seconds(10));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, bu::TrialResult::confirmed);
  EXPECT_TRUE(fs::is_directory(data()));
  // A confirmed host outlives the trial, so the fixture's destructor has to end it.
  EXPECT_FALSE(update_test::process_ended(logged_pid()));
}

TEST_F(UpdateTrialTest, AnotherPidNeverConfirmsAndTheChildIsKilled) {
  fs::create_directories(data());
  // A well-formed launch file is in place before the trial starts, but its pid is not the child's,
  // so it must not count.
  update_test::put(data() / "shell.launch", R"({"pid": 1})");
  const auto t = target("never");
  const auto started = std::chrono::steady_clock::now();
  const auto result = bu::trial(t, std::chrono::milliseconds(700));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bu::TrialResult::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  const int pid = logged_pid();
  // Zero would mean the stub logged nothing, and the wait below would then watch no real child.
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!update_test::process_ended(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(update_test::process_ended(pid));
}

TEST_F(UpdateTrialTest, ProgramThatEndsAtOnceEndsTheTrialWellBeforeTheLimit) {
  const auto t = target("exit");
  const auto started = std::chrono::steady_clock::now();
  const auto result = bu::trial(t, std::chrono::seconds(20));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bu::TrialResult::exited);
  // The gap between the 5 second bound and the 20 second limit shows that the child's exit itself
  // ends the trial.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(UpdateTrialTest, MissingProgramIsAnError) {
  const auto result =
      bu::trial({bu::Program{(scratch_ / "missing").string(), {}, {}}, data()}, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().number, ENOENT);
  // try_trial reports a start error as plain false, the same as a trial that was not confirmed.
  EXPECT_FALSE(
      bu::try_trial({bu::Program{(scratch_ / "missing").string(), {}, {}}, data()}, 2, std::chrono::seconds(5)));
}

TEST_F(UpdateTrialTest, AttemptsCountEveryFailedTrial) {
  const auto t = target("exit");
  EXPECT_FALSE(bu::try_trial(t, 1, std::chrono::seconds(5)));
  EXPECT_EQ(update_test::logged_tags(log()).size(), 1u);
  EXPECT_FALSE(bu::try_trial(t, 2, std::chrono::seconds(5)));
  // The log carries over between calls: one start from the first call plus two from the second
  // makes three.
  EXPECT_EQ(update_test::logged_tags(log()).size(), 3u);
}

TEST_F(UpdateTrialTest, TryTrialStopsAtTheFirstConfirmation) {
  EXPECT_TRUE(bu::try_trial(target("confirm"), 2, std::chrono::seconds(10)));
  // A second attempt was allowed, so a single log entry shows that the confirmation ended the
  // loop.
  EXPECT_EQ(update_test::logged_tags(log()).size(), 1u);
}

TEST_F(UpdateTrialTest, DataFolderThatCannotBeMadeIsAnError) {
  // A regular file stands where the parent folder would be, so creating "file/data" beneath it
  // must fail.
  update_test::put(scratch_ / "file", "x");
  const auto result = bu::trial({target("confirm").program, scratch_ / "file" / "data"}, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  // An empty log shows that the folder is prepared before the program is started, so the failure
  // leaves no host behind.
  EXPECT_EQ(update_test::logged_tags(log()).size(), 0u);
}

}  // namespace
