// The built brindlet-shell as a user's session runs it: under Xvfb, with a
// private session bus, a data root of the test's own, and hand-over lines sent
// by socat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/door.hpp"
#include "support/processes.hpp"
#include "support/x_session.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brindlet_shell::test_support::AnnouncingServer;
using brindlet_shell::test_support::Child;
using brindlet_shell::test_support::spawn;

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"}));
    root = folder.path / "data";
  }

  // The private bus has no accessibility service: GTK's accessibility bridge
  // could only warn on standard error (which carries the shell's log) and
  // leave its one-time allocations behind, so it stays off; so does the web
  // process's own, which would warn on the same standard error.
  std::vector<std::string> environment() const {
    return {"DISPLAY=:" + xvfb.announced(), "DBUS_SESSION_BUS_ADDRESS=" + bus.announced(),
            "BRINDLET_DATA_DIR=" + root.string(), "BRINDLET_UI=" + (folder.path / "ui").string(),
            "NO_AT_BRIDGE=1", "WEBKIT_A11Y_BUS_ADDRESS=",
            // The shell starts a host when it finds none; these tests are about
            // the shell alone, so its host is a program that ends at once.
            "BRINDLET_HOST_BIN=/bin/true"};
  }

  std::unique_ptr<Child> shell(const std::vector<std::string>& args) {
    return spawn(BRINDLET_SHELL_PROGRAM, args, environment());
  }

  /// Starts the first shell and waits for its "started" line.
  std::unique_ptr<Child> running_shell(const std::vector<std::string>& args = {}) {
    auto s = shell(args);
    if (!s) return nullptr;
    auto line = s->line(20s);
    if (!line) return nullptr;
    started_line = *line;
    return s;
  }

  /// Sends `bytes` to the running shell's socket with socat.
  void socat(const std::string& bytes) {
    const auto file = folder.path / "line";
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    auto sender = spawn("socat", {"-u", "OPEN:" + file.string(), "UNIX-CONNECT:" + (root / "shell/shell.sock").string()});
    ASSERT_TRUE(sender);
    ASSERT_EQ(sender->wait(), 0);
  }

  brindlet_shell::test_support::TempFolder folder;
  AnnouncingServer xvfb, bus;
  std::filesystem::path root;
  std::string started_line;
};

TEST_F(ShellProgram, QuitWithNoShellRunningEndsAtOnce) {
  auto q = shell({"--quit"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->wait(), 0);
  EXPECT_TRUE(q->rest().empty());
  // With other arguments too, only the quit runs: no shell starts.
  auto with_others = shell({"brindlet:x", "--quit-after=9", "--quit"});
  EXPECT_EQ(with_others->wait(), 0);
  EXPECT_TRUE(with_others->rest().empty());
}

TEST_F(ShellProgram, LaterStartsHandOverAndAQuitAmongOtherArgumentsOnlyQuits) {
  auto first = running_shell();
  ASSERT_TRUE(first);
  // Started once, keys in byte order, `ms` a number with fractions.
  auto started = nlohmann::json::parse(started_line);
  EXPECT_EQ(started_line.rfind(R"({"event":"started","ms":)", 0), 0u) << started_line;
  EXPECT_TRUE(started["ms"].is_number_float());
  EXPECT_EQ(started["ui"], (folder.path / "ui").string());

  struct stat st {};
  ASSERT_EQ(::stat((root / "shell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((root / "shell/shell.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = shell({});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(second->rest().empty());

  auto with_link = shell({"  BRINDLET:Join/abc "});
  EXPECT_EQ(with_link->wait(), 0);
  EXPECT_EQ(first->line(), R"({"chars":17,"event":"link"})");

  socat("[]\n");
  socat(std::string("[\"brindlet:") + std::string(70'000, 'x') + "\"]\n");
  socat("[1]\n");
  socat("[\"brindlet:a\"] x\n");
  socat("[\"brindlet:ab\"]   \t\n");
  EXPECT_EQ(first->line(), R"({"chars":11,"event":"link"})");

  auto quitter = shell({"brindlet:c", "--login", "--quit", "--quit-after=0"});
  EXPECT_EQ(quitter->wait(25s), 0);
  EXPECT_TRUE(quitter->rest().empty());
  EXPECT_EQ(first->line(), R"({"event":"quit_asked"})");
  EXPECT_EQ(first->wait(), 0);
  EXPECT_TRUE(first->rest().empty());  // nothing more: no leak report either
}

TEST_F(ShellProgram, QuitAsksAStoppedShellAndGivesUpAfterTwentySeconds) {
  auto first = running_shell();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(first->pid, SIGSTOP), 0);
  const auto begun = Clock::now();
  auto quitter = shell({"--quit"});
  // It gives up after its twenty seconds; the upper bound leaves room for a
  // loaded machine's slow program start and end around them.
  EXPECT_EQ(quitter->wait(45s), 4);
  const auto waited = Clock::now() - begun;
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 40s);
  std::printf("the quit gave up after %.2f s\n", std::chrono::duration<double>(waited).count());
  ASSERT_EQ(::kill(first->pid, SIGCONT), 0);
  // The request waited in the socket: once running again, the shell quits.
  EXPECT_EQ(first->line(), R"({"event":"quit_asked"})");
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ShellProgram, SocketPathOf108BytesStopsTheStartAnd107Starts) {
  root = folder.root_for_socket_path(108);
  auto refused = shell({});
  EXPECT_EQ(refused->wait(), 2);
  EXPECT_EQ(refused->rest(), (std::vector<std::string>{
                                 R"({"event":"error","message":"File name too long","stage":"instance"})"}));

  root = folder.root_for_socket_path(107);
  auto first = running_shell();
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(started_line)["event"], "started");
  auto quitter = shell({"--quit"});
  EXPECT_EQ(quitter->wait(25s), 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ShellProgram, AStaleSocketDoesNotStopAStart) {
  std::filesystem::create_directories(root / "shell");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root / "shell/shell.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = running_shell();
  ASSERT_TRUE(first);
  auto quitter = shell({"--quit"});
  EXPECT_EQ(quitter->wait(25s), 0);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ShellProgram, QuitAfterEndsAtItsDeadline) {
  const auto begun = Clock::now();
  auto s = running_shell({"--quit-after=+5", "--quit-after=1"});
  ASSERT_TRUE(s);
  // The deadline counts on the shell's own clock, from its start; how long a
  // loaded machine takes to load the program before that is not the shell's.
  const auto line = s->line(15s);
  ASSERT_TRUE(line);
  const auto seen = Clock::now();
  EXPECT_GE(seen - begun, 5s);
  EXPECT_EQ(line->rfind(R"({"event":"quit_after","ms":)", 0), 0u) << *line;
  const auto end = nlohmann::json::parse(*line);
  EXPECT_GE(end["ms"].get<double>(), 5000.0);
  EXPECT_LT(end["ms"].get<double>(), 6000.0);
  // Having said so, it ends, and says nothing more.
  EXPECT_EQ(s->wait(15s), 0);
  const auto ending = Clock::now() - seen;
  EXPECT_LT(ending, 8s);
  std::printf("ended %.2f s after its quit_after line\n", std::chrono::duration<double>(ending).count());
  EXPECT_TRUE(s->rest().empty());
}

TEST_F(ShellProgram, QuitAfterZeroEndsAtOnceAndUnusableValuesSetNoDeadline) {
  auto zero = running_shell({"--quit-after=0"});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->wait(), 0);
  const auto lines = zero->rest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "quit_after");

  auto never = running_shell({"--quit-after=", "--quit-after=1"});
  ASSERT_TRUE(never);
  auto others = shell({"--quit-after=+"});  // a later start only hands over
  EXPECT_EQ(others->wait(), 0);
  EXPECT_EQ(never->wait(2500ms), std::nullopt);  // still running past the second argument's second
  socat("[\"--quit\"]\n");
  EXPECT_EQ(never->wait(), 0);
  EXPECT_EQ(never->rest(), (std::vector<std::string>{R"({"event":"quit_asked"})"}));
}

TEST_F(ShellProgram, StartsItsHostWhenNoneRuns) {
  auto s = running_shell({"--quit-after=2"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->wait(), 0);
  (void)s->rest();
  ASSERT_GE(s->supervision.size(), 2u) << ::testing::PrintToString(s->supervision);
  EXPECT_EQ(s->supervision[0], (nlohmann::json{{"event", "host"}, {"state", "starting"}, {"instance", nullptr}}));
  EXPECT_EQ(s->supervision[1]["event"], "host_started");
  EXPECT_EQ(s->supervision[1]["program"], "/bin/true");
  struct stat st {};
  ASSERT_EQ(::stat((root / "host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ShellProgram, WithoutADisplayItSaysSoAndStillRuns) {
  auto env = environment();
  env.front() = "DISPLAY=";
  auto s = spawn(BRINDLET_SHELL_PROGRAM, {"--quit-after=0"}, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->wait(), 0);
  const auto lines = s->rest();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], R"({"event":"error","message":"no display could be opened","stage":"display"})");
  // Without a status item the tray's menu is logged instead, first as the
  // host starts; the host (a program that ends at once) may change it again.
  const auto first_tray = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first_tray["event"], "tray_set");
  EXPECT_EQ(first_tray["tray"]["items"][0], (nlohmann::json{{"heading", "Starting"}}));
  EXPECT_EQ(nlohmann::json::parse(lines[2])["event"], "started");
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) EXPECT_EQ(nlohmann::json::parse(lines[i])["event"], "tray_set");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["event"], "quit_after");
}

// A running shell that takes a fatal signal leaves its crash file in the data
// root's reports folder, named for the program "shell" and its process.
TEST_F(ShellProgram, AFatalSignalLeavesTheShellsCrashFile) {
  auto s = running_shell();
  ASSERT_TRUE(s);
  const pid_t pid = s->pid;
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  ASSERT_TRUE(s->wait(20s));
  std::ifstream in(root / "reports" / ("crash-shell-" + std::to_string(pid) + ".txt"));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(text.starts_with("brindlet-crash 1\n")) << text;
  EXPECT_NE(text.find("\np shell "), std::string::npos) << text;
  EXPECT_NE(text.find("\nr signal_11\n"), std::string::npos) << text;
}

TEST_F(ShellProgram, TheModelLinkJoinsTheHostItStartedAndSaysSoOnce) {
#ifndef BRINDLET_HOST_PROGRAM
  GTEST_SKIP() << "no host program in this build";
#else
  // The shell starts the real host; its link joins it from the launch file.
  const auto wrapper = folder.path / "host-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nif [ $# -gt 0 ]; then exec '" << BRINDLET_HOST_PROGRAM << "' \"$@\"; fi\n"
                         << "exec '" << BRINDLET_HOST_PROGRAM
                         << "' --local --fixture --no-netcheck --native-port 0 --wt-port 0\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto env = environment();
  for (auto& e : env) {
    if (e.rfind("BRINDLET_HOST_BIN=", 0) == 0) e = "BRINDLET_HOST_BIN=" + wrapper.string();
  }
  const auto started = Clock::now();
  auto s = spawn(BRINDLET_SHELL_PROGRAM, {}, env);
  ASSERT_TRUE(s);
  struct StopHost {
    std::filesystem::path folder;
    ~StopHost() {
      if (auto d = brindlet_shell::door::load(folder); d && d->pid) ::kill(static_cast<pid_t>(*d->pid), SIGKILL);
    }
  } stop_host{root / "host"};

  std::vector<nlohmann::json> link_lines;
  const auto until = Clock::now() + 60s;
  while (link_lines.empty() && Clock::now() < until) {
    auto line = s->line(1s);
    if (!line) continue;
    auto record = nlohmann::json::parse(*line, nullptr, false);
    if (record.is_object() && record.value("event", "") == "model_link") link_lines.push_back(record);
  }
  ASSERT_EQ(link_lines.size(), 1u);
  const double limit = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  EXPECT_EQ(link_lines[0]["state"], "open");
  ASSERT_TRUE(link_lines[0]["ms"].is_number_float());
  EXPECT_GT(link_lines[0]["ms"].get<double>(), 0.0);
  EXPECT_LT(link_lines[0]["ms"].get<double>(), limit);
  auto d = brindlet_shell::door::load(root / "host");
  ASSERT_TRUE(d);
  EXPECT_EQ(link_lines[0]["instance"], d->instance);
  EXPECT_EQ(link_lines[0].dump().find(d->secret), std::string::npos);
  // Nothing more of the link while the host runs.
  const auto quiet_until = Clock::now() + 2s;
  while (Clock::now() < quiet_until) {
    auto line = s->line(200ms);
    if (!line) continue;
    auto record = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_FALSE(record.is_object() && record.value("event", "") == "model_link") << *line;
  }
#endif
}

}  // namespace
