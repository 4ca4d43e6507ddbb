// Runs the built `brindlet-player` as its parent does and reads what it prints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "brindlet_player/session_key.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "brindlet_player_decode/probe.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProgramOutcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` and the extra environment `env`; stdin is empty.
ProgramOutcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> words = {BRINDLET_PLAYER_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name) && name != "BRINDLET_TICKET" && name != "BRINDLET_REPORTS_DIR") env_words.push_back(entry);
  }
  for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramOutcome r;
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), 120'000) <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

// The `error` line for `code` and `message` as the Player writes it.
std::string nlohmann_line(const std::string& code, const std::string& message) {
  return nlohmann::ordered_json{{"event", "error"}, {"code", code}, {"message", message}}.dump() + "\n";
}

// Empty when the file cannot be read. Files under /proc vanish with their
// process or thread, and the read then fails (the stream throws on it).
std::string program_slurp(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/brindlet-player-program-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

struct Row {
  std::vector<std::string> args;
  std::string out;  // a regular expression the whole standard output matches
  int status;
};

TEST_F(ProgramTest, TheCommandLineTable) {
  const std::vector<Row> rows = {
      {{}, R"(\{"event":"error","code":"usage","message":"Ferrowind Player\\nUsage: brindlet-player .*"\}\n)", 2},
      {{"--version"}, "brindlet-player 0\\.4\\.3\n", 0},
      {{"identity"}, R"(\{"event":"error","code":"usage","message":"[^"]*--identity-dir[^"]*"\}\n)", 2},
      {{"stream", "--host", "h", "--msp-port", "1"}, R"(\{"event":"error","code":"usage","message":"[^"]*"\}\n)", 2},
      {{"frobnicate"}, R"(\{"event":"error","code":"usage","message":"[^"]*frobnicate[^"]*"\}\n)", 2},
      {{"stream", "--help"}, "Connect to a host and stream until [\\s\\S]*--host HOST[\\s\\S]*", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const ProgramOutcome r = run(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProgramTest, IdentityIsMadeOnceAndReportedTheSameWay) {
  const fs::path dir = root / "D";
  const std::string line = R"({"event":"identity","cert":")" + (dir / "client.pem").string() + "\"}\n";
  const ProgramOutcome first = run({"identity", "--identity-dir", dir.string()});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, line);
  EXPECT_EQ(first.err, "");
  const std::string key = program_slurp(dir / "client.key");
  const std::string cert = program_slurp(dir / "client.pem");
  const std::string id = program_slurp(dir / "uniqueid.txt");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{16}")));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const ProgramOutcome second = run({"identity", "--identity-dir", dir.string()});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, line);
  EXPECT_EQ(program_slurp(dir / "client.key"), key);
  EXPECT_EQ(program_slurp(dir / "client.pem"), cert);
  EXPECT_EQ(program_slurp(dir / "uniqueid.txt"), id);
  // No key text on either channel.
  EXPECT_EQ(first.out.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(second.err, "");
}

TEST_F(ProgramTest, IdentityFaultsEndWithStatusThree) {
  const fs::path dir = root / "D";
  ASSERT_EQ(run({"identity", "--identity-dir", dir.string()}).status, 0);
  std::ofstream(dir / "client.pem", std::ios::binary)
      << "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n";
  ProgramOutcome r = run({"identity", "--identity-dir", dir.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, R"({"event":"error","code":"identity","message":"identity )" + (dir / "client.pem").string() +
                       " is unreadable: no items found\"}\n");
  EXPECT_EQ(r.err, "");

  const fs::path file = root / "file";
  std::ofstream(file) << "x";
  r = run({"identity", "--identity-dir", file.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.out.starts_with(R"({"event":"error","code":"identity","message":"identity directory )" +
                                file.string() + ": "))
      << r.out;
}

// The OpenSSL tool reads the files as any other program would.
TEST_F(ProgramTest, TheOpenSslToolReadsTheIdentity) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl tool";
  const fs::path dir = root / "D";
  ASSERT_EQ(run({"identity", "--identity-dir", dir.string()}).status, 0);
  const std::string cert = (dir / "client.pem").string();
  const std::string key = (dir / "client.key").string();
  const std::string text_path = (root / "x509.txt").string();
  ASSERT_EQ(std::system(("openssl x509 -in '" + cert + "' -noout -text > '" + text_path + "'").c_str()), 0);
  const std::string text = program_slurp(text_path);
  for (const char* want : {"Subject: CN = Ferrowind Player", "Issuer: CN = Ferrowind Player", "Public-Key: (2048 bit)",
                           "Exponent: 65537", "Signature Algorithm: sha256WithRSAEncryption", "Not Before:",
                           "Not After :", "Serial Number:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos);
  EXPECT_EQ(std::system(("openssl pkey -in '" + key + "' -check -noout > /dev/null 2>&1").c_str()), 0);
}

TEST_F(ProgramTest, TheTicketFromTheEnvironmentNeverShows) {
  const ProgramOutcome help = run({"stream", "--help"}, {{"BRINDLET_TICKET", "tk-secret"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("BRINDLET_TICKET"), std::string::npos);
  EXPECT_EQ(help.out.find("tk-secret"), std::string::npos);
  EXPECT_EQ(help.out.find("--mic-tone"), std::string::npos);

  const ProgramOutcome bad = run({"stream", "--host", "h", "--msp-port", "1", "--identity-dir", (root / "D").string()},
                      {{"BRINDLET_TICKET", "tk-secret\xff"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find(R"("code":"usage")"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("tk-secret"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.err, "");
}

TEST_F(ProgramTest, ATicketOfNeitherKindIsRefusedWithoutShowingIt) {
  const ProgramOutcome r = run({"stream", "--host", "h", "--msp-port", "1", "--identity-dir", (root / "D").string()},
                    {{"BRINDLET_TICKET", "tk-secret"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "{\"event\":\"error\",\"code\":\"usage\",\"message\":\"the ticket is neither a server pass (pp1.\u2026) "
            "nor a link's token\"}\n");
  EXPECT_EQ(r.out.find("tk-secret"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(root / "D"));
}

// Start-up's refusals come before the identity folder is touched or a window
// is made: the folder stays absent and no display is needed.
TEST_F(ProgramTest, StartUpRefusalsTouchNothing) {
  const std::string token61 = "AAAAAAAAAAA.0123456789ABCDEF.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const std::string link = "AAAAAAAAAAA.0123456789abcdef.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  fs::create_directories(root);
  const fs::path keyfile = root / "key-only.pem";
  std::ofstream(keyfile) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::vector<std::string> extra;
    std::string ticket;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{"--pin", "0123456789abcdef"}, token61, "usage", "the ticket is neither a server pass (pp1.…) nor a link's token"},
      {{"--cert-sha256", std::string(63, 'a')}, "", "usage", "--cert-sha256 must be 64 hex digits"},
      {{"--server-cert", keyfile.string()}, "", "server_cert",
       "identity " + keyfile.string() + " is unreadable: no items found"},
      {{}, "pp1.secret-pass", "usage", "the computer's certificate is needed (--cert-sha256, --pin or --server-cert)"},
      {{"--pin", "fedcba9876543210", "--cert-sha256", std::string(64, 'a')}, link, "usage",
       "the link's pin and --pin differ"},
      {{"--pin", "0123456789abcdef", "--relay-ws", "wss://u"}, "pp1.secret-pass", "usage",
       "--relay needs --slug (the computer's name at the server)"},
      {{"--pin", "0123456789abcdef", "--relay", "r", "--slug", "s"}, "pp1.secret-pass", "usage",
       "--relay must be host:port"},
      {{"--pin", "0123456789ABCDEF"}, "  ", "usage", "--pin must be 16 lowercase hex digits"},
  };
  const fs::path id = root / "identity";
  for (const auto& c : cases) {
    std::vector<std::string> args = {"stream", "--host", "h", "--msp-port", "1", "--identity-dir", id.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramOutcome r = run(args, {{"BRINDLET_TICKET", c.ticket}, {"DISPLAY", ""}});
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, nlohmann_line(c.code, c.message)) << r.out;
    EXPECT_EQ(r.err, "");
    if (!c.ticket.empty() && c.ticket != "  ") {
      EXPECT_EQ(r.out.find(c.ticket), std::string::npos);
    }
    EXPECT_EQ(r.out.find("BBBBBBBB"), std::string::npos);
    EXPECT_FALSE(fs::exists(id)) << c.message;
  }
}

TEST_F(ProgramTest, ASecondLaunchForAHeldKeyEndsAlreadyOpen) {
  const fs::path id = root / "identity";
  auto held = brindlet_player::session_key::claim(id, "desk-1");
  ASSERT_TRUE(std::holds_alternative<brindlet_player::SessionKeyGuard>(held));
  // No display: a launch that went on to make its window would fail.
  const ProgramOutcome r = run({"stream", "--host", "h", "--msp-port", "1", "--identity-dir", id.string(), "--pin",
                         "0123456789abcdef", "--session", "desk-1"},
                        {{"DISPLAY", ""}, {"BRINDLET_JOIN_TRACE", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"event\":\"ended\",\"reason\":\"already_open\"}\n");
  EXPECT_EQ(r.err.find("gpu_start"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(id / "decoders.json"));
  EXPECT_TRUE(brindlet_player::session_key::raise_flag().exchange(false));

  const ProgramOutcome bad = run({"stream", "--host", "h", "--msp-port", "1", "--identity-dir", id.string(), "--pin",
                           "0123456789abcdef", "--session", "a/b"},
                          {{"DISPLAY", ""}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, nlohmann_line("session", "session key"));
}

// The built program with this build's own devices, under its own Xvfb: the
// run reaches its window and `connecting`, and its standard input's end (the
// null device here) ends it as a quit.
TEST_F(ProgramTest, AStreamUnderADisplayEndsWhenStandardInputEnds) {
  if (!brindlet_player::testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = brindlet_player::testing::start_xvfb();
  ASSERT_TRUE(server.has_value());
  const fs::path id = root / "identity";
  // SDL's start-up opens the session bus and the X11 library, which keep
  // buffers for the process's life.
  const fs::path suppressions = root / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libX11.so\n";
  const ProgramOutcome r = run({"stream", "--host", "127.0.0.1", "--msp-port", "9", "--identity-dir", id.string(), "--pin",
                         "0123456789abcdef", "--test-window", "--control-stdin", "--present", "lowest"},
                        {{"BRINDLET_JOIN_TRACE", ""}, {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"connecting\",\"host\":\"127.0.0.1\",\"transport\":\"msp\"}\n"
            "{\"event\":\"ended\",\"reason\":\"quit_requested\"}\n");
  EXPECT_NE(r.err.find("join_trace stage=capabilities_ready"), std::string::npos) << r.err;
  // The window's presenter draws with Mesa's software rasteriser there.
  EXPECT_NE(r.err.find("brindlet-player: llvmpipe"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (OpenGL), present lowest, decoders "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_regular_file(id / "decoders.json"));
}

// With a reports folder, the Player sets up crash capture as the program
// "player": a fatal signal while it runs leaves its crash file there.
TEST_F(ProgramTest, AFatalSignalLeavesThePlayersCrashFile) {
  if (!brindlet_player::testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = brindlet_player::testing::start_xvfb();
  ASSERT_TRUE(server.has_value());
  const fs::path reports = root / "reports" / "deeper";
  std::vector<std::string> words = {BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", "9",
                                    "--identity-dir", (root / "identity").string(), "--pin", "0123456789abcdef",
                                    "--test-window", "--control-stdin", "--present", "lowest", "--reports-dir",
                                    reports.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Standard input stays open (the test holds its pipe), so the run goes on
  // until the signal comes; standard output tells when it is under way.
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ASSERT_EQ(spawned, 0);
  std::string out;
  pollfd p{out_pipe[0], POLLIN, 0};
  while (out.find("\"connecting\"") == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
    char buf[1024];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("\"connecting\""), std::string::npos) << out;
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  const std::string text = program_slurp(reports / ("crash-player-" + std::to_string(pid) + ".txt"));
  EXPECT_TRUE(text.starts_with("brindlet-crash 1\np player ")) << text;
  EXPECT_NE(text.find("\nr signal_11\n"), std::string::npos) << text;
}

// The names of the threads of this test's child processes, gathered from
// /proc every 20 ms while it lives.
class ChildThreadNames {
 public:
  ChildThreadNames() : watcher_([this] { watch(); }) {}
  ~ChildThreadNames() {
    stop_ = true;
    watcher_.join();
  }
  std::set<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  void watch() {
    const std::string parent = std::to_string(::getpid());
    while (!stop_) {
      std::error_code ec;
      for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string entry = process.path().filename().string();
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(program_slurp(process.path() / "stat"));
        std::string pid, command, state, ppid;
        stat >> pid >> command >> state >> ppid;
        if (ppid != parent) continue;
        for (const auto& task : fs::directory_iterator(process.path() / "task", ec)) {
          std::string name = program_slurp(task.path() / "comm");
          if (!name.empty() && name.back() == '\n') name.pop_back();
          std::lock_guard lock(mutex_);
          names_.insert(name);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> names_;
  std::thread watcher_;
};

// The built program with the real decoder probe, the real video and render
// threads and the latency log, under its own Xvfb.
TEST_F(ProgramTest, TheRealProbeAndPictureRoadUnderADisplay) {
  if (!brindlet_player::testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = brindlet_player::testing::start_xvfb();
  ASSERT_TRUE(server.has_value());
  const fs::path id = root / "identity";
  const fs::path suppressions = root / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libX11.so\n";
  const std::map<std::string, std::string> env = {{"BRINDLET_JOIN_TRACE", ""},
                                                  {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}};
  const std::vector<std::string> common = {"stream", "--host", "127.0.0.1", "--msp-port", "9", "--identity-dir",
                                           id.string(), "--pin", "0123456789abcdef", "--test-window"};
  auto with = [&](std::vector<std::string> more) {
    auto words = common;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };

  // Mode `lowest` with evidence and a latency log: the video thread presents,
  // no render thread runs, the log has its header once the run has ended.
  const fs::path log = root / "latency.csv";
  std::set<std::string> lowest_threads;
  ProgramOutcome lowest;
  {
    ChildThreadNames threads;
    lowest = run(with({"--present", "lowest", "--evidence", (root / "evidence").string(), "--latency-log",
                       log.string(), "--close-after-ms", "1500"}),
                 env);
    lowest_threads = threads.names();
  }
  EXPECT_EQ(lowest.status, 0) << lowest.err;
  EXPECT_TRUE(lowest_threads.contains("video")) << lowest.err;
  EXPECT_TRUE(lowest_threads.contains("net"));
  EXPECT_FALSE(lowest_threads.contains("render"));
  std::size_t at = 0;
  for (const std::string stage : {"join", "identity_ready", "gpu_start", "presenter_ready", "capabilities_ready"}) {
    const auto found = lowest.err.find("join_trace stage=" + stage + " ", at);
    ASSERT_NE(found, std::string::npos) << stage << " missing or out of order in\n" << lowest.err;
    at = found;
  }
  EXPECT_TRUE(fs::is_directory(root / "evidence"));
  EXPECT_EQ(program_slurp(log),
            "rtp_timestamp,capture_local_us,host_us,network_us,receive_us,decode_us,queue_us,render_us,display_us,"
            "total_us,decoder_us\n");
  // The list the probe found is what decoders.json holds and what the summary
  // names: the codecs whose 8-bit 4:2:0 pictures decode, each codec's flags in
  // the fixed order.
  const auto listed = nlohmann::json::parse(program_slurp(id / "decoders.json")).at("codecs").get<std::vector<std::string>>();
  const auto from = lowest.err.find(", decoders ");
  ASSERT_NE(from, std::string::npos) << lowest.err;
  const auto to = lowest.err.find(", audio channels ", from);
  ASSERT_NE(to, std::string::npos) << lowest.err;
  const auto summary = nlohmann::json::parse(lowest.err.substr(from + 11, to - from - 11), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << lowest.err;
  std::vector<std::string> named;
  for (const char* codec : {"h264", "hevc", "av1"}) {
    ASSERT_TRUE(summary.contains(codec)) << lowest.err;
    if (summary.at(codec).at("yuv420").get<bool>()) named.emplace_back(codec);
  }
  EXPECT_EQ(named, listed) << lowest.err;

  // Mode `balanced` has its render thread.
  std::set<std::string> balanced_threads;
  {
    ChildThreadNames threads;
    const ProgramOutcome balanced = run(with({"--present", "balanced", "--close-after-ms", "1000"}), env);
    EXPECT_EQ(balanced.status, 0) << balanced.err;
    balanced_threads = threads.names();
  }
  EXPECT_TRUE(balanced_threads.contains("render"));
  EXPECT_TRUE(balanced_threads.contains("video"));

  // A computer whose stored probe record has no AV1: `--codec av1` ends the
  // run after the window was made, before it connects.
  namespace decode = brindlet_player_decode;
  const auto key = decode::probe_key(decode::machine_facts());
  ASSERT_TRUE(key.has_value());
  const fs::path no_av1 = root / "no-av1";
  fs::create_directories(no_av1);
  std::ofstream(no_av1 / "decoder-probe.json")
      << decode::write_cached({*key, {true, true, true, true, true, true, false, false, false, false}});
  auto refused_args = with({"--codec", "av1", "--close-after-ms", "1500"});  // a wrong pass ends, not hangs
  refused_args[std::ranges::find(refused_args, "--identity-dir") - refused_args.begin() + 1] = no_av1.string();
  const ProgramOutcome refused = run(refused_args, env);
  EXPECT_EQ(refused.status, 7) << refused.err;
  EXPECT_EQ(refused.out,
            nlohmann_line("unsupported_av1", "this computer's GPU cannot decode av1 (--codec av1)"));
  EXPECT_NE(refused.err.find("join_trace stage=probe_cache_hit "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("join_trace stage=gpu_start "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("capabilities_ready"), std::string::npos) << refused.err;
}

}  // namespace
