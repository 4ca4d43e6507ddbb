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

#include "support/temp_folder.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A child process with its standard error on a pipe.
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::string buffered;
  std::optional<int> status;
  /// The host supervision's lines, kept apart: most tests here are about the
  /// shell alone, and its host starts and ends beside them.
  std::vector<nlohmann::json> supervision;

  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err >= 0) ::close(err);
  }

  /// The next whole line of standard error, waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto lf = buffered.find('\n'); lf != std::string::npos) {
        std::string line = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        if (is_supervision(line)) continue;
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(err, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool is_supervision(const std::string& line) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) return false;
    const std::string event = record.value("event", "");
    const bool host_line = event == "host" || event == "host_started" || event == "host_restart" ||
                           event == "door_unusable" || event == "door_not_the_host" ||
                           (event == "error" && record.value("stage", "") == "host_start");
    if (host_line) supervision.push_back(std::move(record));
    return host_line;
  }

  /// Everything left on standard error until the child closes it.
  std::vector<std::string> rest(std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> lines;
    while (auto l = line(limit)) lines.push_back(*l);
    return lines;
  }

  /// The exit status, waiting at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!status) {
      int st = 0;
      const pid_t done = ::waitpid(pid, &st, WNOHANG);
      if (done == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }
};

/// Starts `exe` with `args`, the process environment plus `env`, and standard
/// error on a pipe; `fd3` receives the child's descriptor 3 when given.
std::unique_ptr<Child> spawn(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, int fd3 = -1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = std::make_unique<Child>();
  const int rc = ::posix_spawnp(&child->pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child->err = fds[0];
  if (rc != 0) {
    child->pid = -1;
    return nullptr;
  }
  return child;
}

/// A helper server that announces itself on descriptor 3: Xvfb's display
/// number, dbus-daemon's bus address. Stopped by its process number.
struct Announcing {
  std::unique_ptr<Child> child;
  std::string announced;

  bool start(const std::string& exe, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    child = spawn(exe, args, {}, fds[1]);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return false;
    }
    Child reader;
    reader.err = fds[0];
    reader.pid = 0;
    auto line = reader.line(20s);
    if (line) announced = *line;
    return line.has_value() && !line->empty();
  }
  ~Announcing() {
    if (child && child->pid > 0 && !child->status) {
      ::kill(child->pid, SIGTERM);
      child->wait(5s);
    }
  }
};

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"}));
    root = folder.path / "data";
  }

  // The private bus has no accessibility service: GTK's accessibility bridge
  // could only warn on standard error (which carries the shell's log) and
  // leave its one-time allocations behind, so it stays off.
  std::vector<std::string> environment() const {
    return {"DISPLAY=:" + xvfb.announced, "DBUS_SESSION_BUS_ADDRESS=" + bus.announced,
            "BRINDLET_DATA_DIR=" + root.string(), "BRINDLET_UI=" + (folder.path / "ui").string(),
            "NO_AT_BRIDGE=1",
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
  Announcing xvfb, bus;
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
  EXPECT_EQ(quitter->wait(30s), 4);
  const auto waited = Clock::now() - begun;
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 25s);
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
  EXPECT_EQ(s->wait(15s), 0);
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  const auto lines = s->rest();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const auto end = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(lines[0].rfind(R"({"event":"quit_after","ms":)", 0), 0u) << lines[0];
  EXPECT_GE(end["ms"].get<double>(), 5000.0);
  EXPECT_LT(end["ms"].get<double>(), 6000.0);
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

}  // namespace
