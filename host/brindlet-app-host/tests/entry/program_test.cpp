// Runs the built `brindlet` program the way the shell and people do.
#include "entry/scratch.hpp"

#include <brindlet_reports/report.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace entry_test;

namespace {

// Generous: beside the other tests' hosts and browsers a sanitized `--stop`
// can be slow to start.
constexpr std::chrono::seconds kStopLimit{120};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_scratch("brindlet-program");
    data = root / "data";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> env() const { return {{"HOME", (root / "home").string()}}; }
  std::vector<std::string> with_data(std::vector<std::string> args) const { return with_folder(std::move(args), data); }
  // Hosts under test listen on loopback on ports the system picks, so that
  // hosts of tests running side by side never wait for each other's doors;
  // they skip the network check, which asks servers beyond this computer.
  static std::vector<std::string> with_folder(std::vector<std::string> args, const fs::path& folder) {
    for (const char* a : {"--local", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data"}) args.push_back(a);
    args.push_back(folder.string());
    return args;
  }
  std::optional<nlohmann::json> launch() const {
    auto text = slurp(data / "shell.launch");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  // Starts a host and waits for its launch file.
  std::unique_ptr<Running> start_host(std::vector<std::string> extra = {}) {
    auto host = std::make_unique<Running>(with_data(std::move(extra)), env(), root);
    EXPECT_TRUE(eventually([&] { return launch().has_value(); }, std::chrono::seconds(120))) << host->err();
    // The launch file is written just before the `listening` line: a test that
    // signals the host at once must not beat that line.
    EXPECT_TRUE(eventually([&] { return host->out().find('\n') != std::string::npos; }, std::chrono::seconds(120)))
        << host->err();
    return host;
  }
  fs::path root, data;
};

// A serving host's standard output: the one `listening` line first, then `last`.
void expect_listening_then(const std::string& out, const std::string& last) {
  const auto end = out.find('\n');
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("{\"cert_sha256\":\"")) << out;
  EXPECT_NE(out.find("\"event\":\"listening\""), std::string::npos) << out;
  EXPECT_EQ(out.substr(end + 1), last) << out;
}

TEST_F(ProgramTest, OneShotAndCommandLineAnswers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output; "*" for "not empty"
  };
  const Case cases[] = {
      {{"--speaks"}, 0, "{\"model\":1,\"model_oldest\":1,\"msp\":2,\"version\":\"0.3.8\"}\n"},
      // The one-shot modes come before --stop and never touch the data folder.
      {{"--speaks", "--stop"}, 0, "{\"model\":1,\"model_oldest\":1,\"msp\":2,\"version\":\"0.3.8\"}\n"},
      {{"-V"}, 0, "*"},
      {{"--help"}, 0, "*"},
      {{"--no-such-option"}, 2, ""},
      {{"stray"}, 2, ""},
      {{"--native-port", "65536"}, 2, ""},
      {{"--advertise", "not-an-address"}, 2, ""},
      {{"--data"}, 2, ""},
      // A flag takes no value; an empty joined value does not take the next argument.
      {{"--stop=false"}, 2, ""},
      {{"--stop=0"}, 2, ""},
      {{"--speaks=0"}, 2, ""},
      {{"--data=", "--stop"}, 2, ""},
      {{"--skip-encoders=", "--stop"}, 2, ""},
      {{"--input=", "--stop"}, 2, ""},
      {{"--input", "LOG"}, 1, "{\"event\":\"error\",\"message\":\"--input LOG: real, log or off\"}\n"},
      {{"--relay", "relay.example:443"}, 1,
       "{\"event\":\"error\",\"message\":\"--relay needs --slug\"}\n"},
      {{"--relay", "relay.example:443", "--slug", "s"}, 1,
       "{\"event\":\"error\",\"message\":\"--relay needs --relay-token (or BRINDLET_RELAY_TOKEN)\"}\n"},
      {{"--relay", "relay.example:", "--slug", "s"}, 1,
       "{\"event\":\"error\",\"message\":\"--relay takes host:port\"}\n"},
      {{"--relay", "relay.example", "--slug", "s"}, 1,
       "{\"event\":\"error\",\"message\":\"--relay takes host:port\"}\n"},
      {{"--impair", "zarove:nope"}, 1,
       "{\"event\":\"error\",\"message\":\"--impair: unknown zarove scenario nope\"}\n"},
      {{"--impair", "loss=lots"}, 1, "{\"event\":\"error\",\"message\":\"--impair: bad percentage lots\"}\n"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    bool one_shot = c.status != 1;
    auto args = one_shot ? c.args : with_data(c.args);
    Running run(args, env(), root);
    // Generous: beside the other tests' hosts a sanitized start can take long.
    ASSERT_EQ(run.wait(std::chrono::seconds(120)), c.status) << run.err();
    if (c.out == "*") {
      EXPECT_FALSE(run.out().empty());
    } else {
      EXPECT_EQ(run.out(), c.out);
    }
    if (one_shot) {
      EXPECT_FALSE(fs::exists(root / "home")) << "a one-shot mode made a data folder";
      EXPECT_FALSE(fs::exists("--stop")) << "an option's value was taken for a folder";
    }
  }
}

TEST_F(ProgramTest, VersionAndHelpTexts) {
  Running version({"--version"}, env(), root);
  ASSERT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "0.4.3\n");
  Running help({"--help"}, env(), root);
  ASSERT_EQ(help.wait(), 0);
  for (const char* text :
       {"The brindlet host: shares this computer with the people you let in",
        "--after-panic", "Started in place of a host a panic ended (`brindlet_app_host::panics`): wait for its lock",
        "--relay-token RELAY_TOKEN", "NATIVE_PORT", "SKIP_ENCODERS"}) {
    EXPECT_NE(help.out().find(text), std::string::npos) << text;
  }
}

TEST_F(ProgramTest, EmptyRelayTokenFromTheEnvironmentIsTaken) {
  auto e = env();
  e["BRINDLET_RELAY_TOKEN"] = "";
  Running host(with_data({"--relay", "[::1]:443", "--slug", "s"}), e, root);
  ASSERT_TRUE(eventually([&] { return launch().has_value(); })) << host.err();
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(ProgramTest, RunHoldsLockWritesLaunchFileAndStopsOnSigterm) {
  auto host = start_host();
  auto file = launch();
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::regex_match(file->at("instance").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(file->at("secret").get<std::string>().size(), 43u);
  EXPECT_EQ(file->at("pid").get<int>(), host->pid());
  // Nine keys in order, two-space layout, no line break at the end.
  std::string text = slurp(data / "shell.launch");
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"instance\": \""));
  EXPECT_TRUE(text.ends_with("\"\n}"));
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(text);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "instance", "pid", "url", "native",
                                            "native_cert_sha256", "cert_sha256", "started_at",
                                            "secret"}));
  struct stat st {};
  ASSERT_EQ(::stat((data / "shell.launch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::kill(host->pid(), SIGTERM);
  ASSERT_EQ(host->wait(), 0);
  expect_listening_then(host->out(), "{\"event\":\"stopped\"}\n");
  EXPECT_FALSE(fs::exists(data / "shell.launch"));
  // The secret never reaches the log.
  EXPECT_EQ(slurp(data / "host.log").find(file->at("secret").get<std::string>()), std::string::npos);
  EXPECT_EQ(host->err().find(file->at("secret").get<std::string>()), std::string::npos);
}

// The output of a shell command (standard error included).
std::string program_command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// The SHA-256 of a PEM certificate's DER form as 64 lowercase hex digits, as
// the openssl tool computes it.
std::string certificate_hash(const fs::path& pem) {
  const std::string out = program_command_output("openssl x509 -noout -fingerprint -sha256 -in '" + pem.string() + "'");
  std::string hex;
  for (char c : out.substr(out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

// The port of "127.0.0.1:{port}" or "https://127.0.0.1:{port}/msp"; 0 when the
// text is not of that form.
int loopback_port(const std::string& text) {
  std::smatch m;
  static const std::regex form(R"((?:https://)?127\.0\.0\.1:(\d{1,5})(?:/msp)?)");
  if (!std::regex_match(text, m, form)) return 0;
  return std::stoi(m[1]);
}

TEST_F(ProgramTest, ListeningLineAndLaunchFileNameTheOpenDoors) {
  auto host = start_host();
  ASSERT_TRUE(eventually([&] { return host->out().find('\n') != std::string::npos; })) << host->err();
  const std::string out = host->out();
  const std::string line = out.substr(0, out.find('\n'));
  auto listening = nlohmann::ordered_json::parse(line);
  // One compact line, its keys in byte order, every value a text.
  EXPECT_EQ(listening.dump(), line);
  std::vector<std::string> keys;
  for (auto& [k, v] : listening.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cert_sha256", "event", "instance", "native", "native_cert_sha256",
                                            "webtransport"}));
  EXPECT_EQ(listening["event"], "listening");

  auto file = launch();
  ASSERT_TRUE(file);
  EXPECT_EQ(listening["instance"], file->at("instance"));
  EXPECT_EQ(listening["native"], file->at("native"));
  EXPECT_EQ(listening["webtransport"], file->at("url"));
  EXPECT_EQ(listening["cert_sha256"], file->at("cert_sha256"));
  EXPECT_EQ(listening["native_cert_sha256"], file->at("native_cert_sha256"));
  const int native = loopback_port(file->at("native").get<std::string>());
  const int wt = loopback_port(file->at("url").get<std::string>());
  EXPECT_GT(native, 0) << file->dump();
  EXPECT_GT(wt, 0) << file->dump();
  EXPECT_NE(native, wt);
  // The native door's hash is the host's long-lived certificate kept in the data
  // folder; the WebTransport door has a certificate of its own.
  const std::string native_hash = file->at("native_cert_sha256").get<std::string>();
  EXPECT_EQ(native_hash, certificate_hash(data / "identity" / "cert.pem"));
  const std::string wt_hash = file->at("cert_sha256").get<std::string>();
  EXPECT_TRUE(std::regex_match(wt_hash, std::regex("[0-9a-f]{64}"))) << wt_hash;
  EXPECT_NE(wt_hash, native_hash);

  ::kill(host->pid(), SIGTERM);
  ASSERT_EQ(host->wait(), 0);
  expect_listening_then(host->out(), "{\"event\":\"stopped\"}\n");
  EXPECT_FALSE(fs::exists(data / "shell.launch"));
  EXPECT_FALSE(fs::exists(data / "restart.json"));
  const std::string log = slurp(data / "host.log");
  EXPECT_NE(log.find(" INFO host: ending: Stop\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( INFO host: serving \d+ ms after the start: \{.*"ready": \d+.*\}\n)")))
      << log;

  // The next start keeps the same native certificate.
  auto again = start_host();
  EXPECT_EQ(launch()->at("native_cert_sha256").get<std::string>(), native_hash);
  ::kill(again->pid(), SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

// Debian's ngtcp2 example client, written elsewhere, offers only "h3": the native
// door answers it at once with the TLS alert for an unknown application
// protocol, and the WebTransport door serves it HTTP/3 (404 outside /msp).
TEST_F(ProgramTest, DoorsAnswerAQuicClientWrittenElsewhere) {
  if (!fs::exists("/usr/bin/gtlsclient")) GTEST_SKIP() << "gtlsclient (Debian package ngtcp2-client) is not installed";
  auto host = start_host();
  auto file = launch();
  ASSERT_TRUE(file);
  const int native = loopback_port(file->at("native").get<std::string>());
  const int wt = loopback_port(file->at("url").get<std::string>());
  ASSERT_GT(native, 0);
  ASSERT_GT(wt, 0);
  const std::string refused = program_command_output(
      fmt::format("timeout 60 /usr/bin/gtlsclient --exit-on-all-streams-close --timeout=10s 127.0.0.1 {}", native));
  EXPECT_NE(refused.find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"), std::string::npos) << refused;
  const std::string served = program_command_output(fmt::format(
      "timeout 60 /usr/bin/gtlsclient --exit-on-all-streams-close --timeout=10s 127.0.0.1 {} https://127.0.0.1:{}/",
      wt, wt));
  EXPECT_NE(served.find(":status: 404"), std::string::npos) << served;
  ::kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(ProgramTest, InterruptStopsTheHostLikeTerminate) {
  auto host = start_host();
  ::kill(host->pid(), SIGINT);
  ASSERT_EQ(host->wait(), 0);
  expect_listening_then(host->out(), "{\"event\":\"stopped\"}\n");
  EXPECT_FALSE(fs::exists(data / "shell.launch"));
  EXPECT_NE(slurp(data / "host.log").find(" INFO host: ending: Stop\n"), std::string::npos);
}

TEST_F(ProgramTest, DoorsOnEveryAddressAreStillNamedOnLoopback) {
  // Without --local the doors listen on 0.0.0.0: the log says so, the launch
  // file and the listening line name 127.0.0.1.
  Running host({"--native-port", "0", "--wt-port", "0", "--data", data.string()}, env(), root);
  ASSERT_TRUE(eventually([&] { return launch().has_value(); })) << host.err();
  const int native = loopback_port(launch()->at("native").get<std::string>());
  ASSERT_GT(native, 0);
  // The launch file is written before the listening line reaches the log.
  EXPECT_TRUE(eventually([&] {
    return slurp(data / "host.log").find(fmt::format(", native 0.0.0.0:{}, ", native)) != std::string::npos;
  })) << slurp(data / "host.log");
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(ProgramTest, SecondHostReportsAlreadyRunningAndLeavesLogAlone) {
  auto first = start_host();
  std::string instance = launch()->at("instance").get<std::string>();
  std::string log_before = slurp(data / "host.log");
  bool had_old = fs::exists(data / "host.log.1");

  Running second(with_data({}), env(), root);
  ASSERT_EQ(second.wait(), 3);
  EXPECT_EQ(second.out(), "{\"event\":\"already_running\",\"instance\":\"" + instance + "\"}\n");
  // The first host may still be appending its own start-up lines; the second one
  // neither rotates the log nor writes to it, so the log only grew and holds one start.
  std::string log_after = slurp(data / "host.log");
  EXPECT_EQ(log_after.substr(0, log_before.size()), log_before);
  std::size_t starts = 0;
  for (std::size_t at = log_after.find(" starting ("); at != std::string::npos;
       at = log_after.find(" starting (", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(fs::exists(data / "host.log.1"), had_old);

  // Without a readable launch file the instance is null.
  fs::rename(data / "shell.launch", data / "kept");
  Running third(with_data({}), env(), root);
  ASSERT_EQ(third.wait(), 3);
  EXPECT_EQ(third.out(), "{\"event\":\"already_running\",\"instance\":null}\n");
  fs::rename(data / "kept", data / "shell.launch");

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ProgramTest, StopAnswers) {
  // No data folder: not running, and nothing is created.
  {
    Running stop(with_data({"--stop"}), env(), root);
    ASSERT_EQ(stop.wait(kStopLimit), 0);
    EXPECT_EQ(stop.out(), "{\"event\":\"not_running\"}\n");
    EXPECT_FALSE(fs::exists(data));
  }
  auto host = start_host();
  // A launch file that names a process which is not the host: nothing is signalled.
  std::string real = slurp(data / "shell.launch");
  ::pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  auto planted = nlohmann::ordered_json::parse(real);
  planted["pid"] = sleeper;
  put(data / "shell.launch", planted.dump(2));
  {
    Running stop(with_data({"--stop"}), env(), root);
    ASSERT_EQ(stop.wait(kStopLimit), 1);
    auto line = nlohmann::json::parse(stop.out());
    EXPECT_EQ(line["event"], "error");
    EXPECT_TRUE(alive(sleeper));
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // A missing launch file while the lock is held.
  fs::remove(data / "shell.launch");
  {
    Running stop(with_data({"--stop"}), env(), root);
    ASSERT_EQ(stop.wait(kStopLimit), 1);
    EXPECT_EQ(stop.out(),
              "{\"event\":\"error\",\"message\":\"a host runs but its launch file cannot be read\"}\n");
  }
  put(data / "shell.launch", real);
  {
    Running stop(with_data({"--stop"}), env(), root);
    ASSERT_EQ(stop.wait(kStopLimit), 0);
    EXPECT_EQ(stop.out(), "{\"event\":\"stop_requested\"}\n");
  }
  ASSERT_EQ(host->wait(), 0);
  expect_listening_then(host->out(), "{\"event\":\"stopped\"}\n");
  {
    Running stop(with_data({"--stop"}), env(), root);
    ASSERT_EQ(stop.wait(kStopLimit), 0);
    EXPECT_EQ(stop.out(), "{\"event\":\"not_running\"}\n");
  }
}

TEST_F(ProgramTest, RestartStartsSuccessorWithoutAfterPanicAndTokenOffTheCommandLine) {
  auto host = start_host({"--after-panic", "--relay-token", "tok-secret"});
  const std::string instance = launch()->at("instance").get<std::string>();
  ::kill(host->pid(), SIGHUP);
  ASSERT_EQ(host->wait(), 0);
  const std::string out = host->out();
  ASSERT_NE(out.find('\n'), std::string::npos) << out;
  auto line = nlohmann::json::parse(out.substr(out.find('\n') + 1));
  EXPECT_EQ(line["event"], "restarting");
  int successor = line["pid"].get<int>();
  ASSERT_TRUE(eventually([&] {
    auto f = launch();
    return f && f->at("pid").get<int>() == successor;
  }));
  std::string cmdline = slurp("/proc/" + std::to_string(successor) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline.find("--after-panic"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("tok-secret"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--data " + data.string()), std::string::npos) << cmdline;
  std::string environ_text = slurp("/proc/" + std::to_string(successor) + "/environ");
  EXPECT_NE(environ_text.find("BRINDLET_RELAY_TOKEN=tok-secret"), std::string::npos);
  // The successor found the restart record the ending wrote, and took it.
  EXPECT_TRUE(eventually([&] {
    return slurp(data / "host.log").find("returning from a restart of " + instance) != std::string::npos;
  })) << slurp(data / "host.log");
  EXPECT_FALSE(fs::exists(data / "restart.json"));
  ::kill(successor, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !alive(successor); }));
}

TEST_F(ProgramTest, FatalErrorStartsSuccessorWithAfterPanicAndExits101) {
  auto host = start_host();
  ::kill(host->pid(), SIGSEGV);
  ASSERT_EQ(host->wait(), 101);
  expect_listening_then(host->out(), "");
  int successor = 0;
  ASSERT_TRUE(eventually([&] {
    auto f = launch();
    if (!f || f->at("pid").get<int>() == host->pid()) return false;
    successor = f->at("pid").get<int>();
    return true;
  }));
  std::string cmdline = slurp("/proc/" + std::to_string(successor) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_TRUE(cmdline.ends_with("--after-panic ")) << cmdline;
  // The crashed host left its crash file; the successor claims it at its start
  // and files it as a crash report.
  const fs::path reports = root / "reports";
  std::optional<brindlet_reports::Report> crash;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports / "queue", ec)) {
      auto r = brindlet_reports::Report::from_json(slurp(e.path()));
      if (r && r->kind == "crash") crash = *r;
    }
    return crash.has_value();
  }));
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->reason, "signal_11");
  EXPECT_EQ(crash->program, "host");
  EXPECT_EQ(crash->check(), std::nullopt);
  ASSERT_TRUE(crash->stack);
  EXPECT_FALSE(crash->stack->modules.empty());
  EXPECT_FALSE(fs::exists(reports / ("crash-host-" + std::to_string(host->pid()) + ".txt")));
  std::string log = slurp(data / "host.log.1");
  EXPECT_NE(log.find("ERROR host: panic: fatal signal SIGSEGV"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR brindlet_app_host::panics: the panic ends this host; host " +
                     std::to_string(successor) + " starts in its place"),
            std::string::npos)
      << log;

  // The successor panics within 60 s of its start: it ends without one. How
  // many seconds it ran depends on how loaded the machine is.
  ::kill(successor, SIGABRT);
  ASSERT_TRUE(eventually([&] { return !alive(successor); }));
  static const std::regex no_successor(R"(a successor that panicked (\d+) s after its start)");
  std::smatch ran;
  std::string tail;
  EXPECT_TRUE(eventually([&] {
    tail = slurp(data / "host.log");
    return std::regex_search(tail, ran, no_successor);
  })) << tail;
  if (!ran.empty()) {
    EXPECT_LT(std::stoi(ran[1]), 60) << ran[0];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto f = launch();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("pid").get<int>(), successor) << "no further host started";
  // The abort left its own crash file, which waits for the next start.
  const std::string aborted = slurp(reports / ("crash-host-" + std::to_string(successor) + ".txt"));
  EXPECT_TRUE(aborted.starts_with("brindlet-crash 1\np host 0.3.8 release\nt ")) << aborted;
  EXPECT_NE(aborted.find("\nr signal_6\n"), std::string::npos) << aborted;
}

TEST_F(ProgramTest, LogLinesFollowTheFormatAndRotate) {
  {
    auto host = start_host();
    ::kill(host->pid(), SIGTERM);
    ASSERT_EQ(host->wait(), 0);
  }
  std::string first = slurp(data / "host.log");
  auto e = env();
  e["BRINDLET_LOG"] = "4";
  auto host = std::make_unique<Running>(with_data({}), e, root);
  ASSERT_TRUE(eventually([&] { return launch().has_value(); }));
  ::kill(host->pid(), SIGTERM);
  ASSERT_EQ(host->wait(), 0);
  EXPECT_EQ(slurp(data / "host.log.1"), first);
  std::string log = slurp(data / "host.log");
  std::regex line_re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: .*)");
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  EXPECT_GE(count, 2);
  EXPECT_NE(log.find(" INFO host: brindlet 0.3.8 starting (linux)\n"), std::string::npos);
  EXPECT_NE(log.find("DEBUG host: runtime down: Ok(Stop)\n"), std::string::npos);
  // The same bytes went to standard error.
  EXPECT_NE(host->err().find(log), std::string::npos);
}

TEST_F(ProgramTest, SimultaneousStartsLeaveExactlyOneHost) {
  // Each round starts `count` hosts on one fresh data folder at once. The lock
  // decides: one runs and names itself in the launch file, every other ends
  // with 3, and nothing a loser does may make the winner fail.
  struct Case {
    int count;
    int rounds;
  };
  for (const Case c : {Case{3, 4}, Case{8, 2}}) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::to_string(c.count) + " hosts, round " + std::to_string(round));
      fs::path folder = root / ("many-" + std::to_string(c.count) + "-" + std::to_string(round));
      std::vector<std::unique_ptr<Running>> hosts;
      for (int i = 0; i < c.count; ++i) {
        hosts.push_back(std::make_unique<Running>(
            with_folder({}, folder), env(), root));
      }
      auto ended = [&] {
        int n = 0;
        for (auto& h : hosts) n += h->wait(std::chrono::milliseconds(0)).has_value();
        return n;
      };
      ASSERT_TRUE(eventually([&] { return ended() >= c.count - 1; }, std::chrono::seconds(90)));
      Running* winner = nullptr;
      for (auto& h : hosts) {
        auto status = h->wait(std::chrono::milliseconds(0));
        if (!status) {
          EXPECT_EQ(winner, nullptr) << "two hosts run";
          winner = h.get();
          continue;
        }
        EXPECT_EQ(*status, 3) << h->out() << h->err();
        EXPECT_TRUE(h->out().starts_with("{\"event\":\"already_running\",\"instance\":"))
            << h->out();
      }
      ASSERT_NE(winner, nullptr) << "no host runs";
      auto names_winner = [&] {
        auto j = nlohmann::json::parse(slurp(folder / "shell.launch"), nullptr, false);
        return !j.is_discarded() && j.value("pid", 0) == winner->pid();
      };
      ASSERT_TRUE(eventually(names_winner, std::chrono::seconds(30))) << winner->err();
      EXPECT_FALSE(winner->wait(std::chrono::milliseconds(300))) << winner->err();
      ::kill(winner->pid(), SIGTERM);
      EXPECT_EQ(winner->wait(std::chrono::seconds(30)), 0) << winner->err();
      expect_listening_then(winner->out(), "{\"event\":\"stopped\"}\n");
    }
  }
}

TEST_F(ProgramTest, ClosedStandardStreamsTakeNoFileOfTheHost) {
  // A parent may start the host with standard output or error closed. The host
  // puts /dev/null there first, so host.lock and host.log never take those
  // descriptors: the lock file stays empty and every log line is written once.
  const std::vector<std::vector<int>> cases = {{1}, {2}, {1, 2}};
  int index = 0;
  for (const auto& closed : cases) {
    SCOPED_TRACE("closed:" + std::to_string(closed.front()) +
                 (closed.size() > 1 ? "," + std::to_string(closed.back()) : ""));
    fs::path folder = root / ("closed-" + std::to_string(index++));
    Running host(with_folder({}, folder), env(), root, closed);
    // A sanitized host started beside a full test run can take well over 20 s.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "shell.launch"); }, std::chrono::seconds(120)))
        << host.err();
    for (int fd : closed) {
      std::error_code ec;
      auto target = fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/fd/" +
                                         std::to_string(fd), ec);
      EXPECT_EQ(target, fs::path("/dev/null")) << fd;
    }
    ::kill(host.pid(), SIGTERM);
    ASSERT_EQ(host.wait(), 0);
    EXPECT_EQ(fs::file_size(folder / "host.lock"), 0u) << slurp(folder / "host.lock");
    std::string log = slurp(folder / "host.log");
    const std::string start_line = " INFO host: brindlet 0.3.8 starting (linux)\n";
    auto first = log.find(start_line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(start_line, first + 1), std::string::npos) << "a line written twice";
    bool out_open = std::find(closed.begin(), closed.end(), 1) == closed.end();
    bool err_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
    if (out_open) {
      expect_listening_then(host.out(), "{\"event\":\"stopped\"}\n");
    }
    if (err_open) {
      EXPECT_NE(host.err().find(log), std::string::npos);
    }
  }
}

TEST_F(ProgramTest, LinkInPlaceOfTheLockFailsTheStartAndCreatesNothing) {
  // A link planted where host.lock belongs, pointing out of the folder: the
  // start fails naming the lock, and no file appears where the link points.
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  fs::create_directories(root / "elsewhere");
  const fs::path planted = root / "elsewhere" / "made-by-the-host";
  fs::create_symlink(planted, data / "host.lock");

  Running host(with_data({}), env(), root);
  ASSERT_EQ(host.wait(), 1) << host.err();
  EXPECT_EQ(host.out(),
            "{\"event\":\"error\",\"message\":\"the instance lock: Too many levels of "
            "symbolic links\"}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(fs::is_symlink(data / "host.lock"));
  EXPECT_FALSE(fs::exists(data / "shell.launch"));

  // --stop probes the lock the same way: nothing runs, nothing is created.
  Running stop(with_data({"--stop"}), env(), root);
  ASSERT_EQ(stop.wait(kStopLimit), 0);
  EXPECT_EQ(stop.out(), "{\"event\":\"not_running\"}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}


// --probe-encoders prints this computer's encoder inventory as one compact line;
// a forced adapter this system has not gives an empty report naming it.
TEST_F(ProgramTest, ProbeEncodersPrintsTheInventoryOnOneLine) {
  // Probing runs real encoders: on a loaded machine that takes a while.
  constexpr auto probe_limit = std::chrono::seconds(180);
  Running run({"--probe-encoders"}, env(), root);
  ASSERT_EQ(run.wait(probe_limit), 0) << run.err();
  const std::string out = run.out();
  ASSERT_TRUE(out.starts_with("{\"probed\":{") && out.ends_with("}\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto report = nlohmann::json::parse(out);
  EXPECT_EQ(report.dump() + "\n", out);
  const auto& codecs = report["probed"]["codecs"];
  ASSERT_EQ(codecs.size(), 2u) << out;
  EXPECT_EQ(codecs[0]["codec"], "h264");
  EXPECT_EQ(codecs[0]["backend"], "libavcodec");
  EXPECT_EQ(codecs[1]["codec"], "hevc");
  EXPECT_EQ(report["probed"]["failures"][0]["why"], "unsupported encoder configuration: libavcodec encoder: av1");
  EXPECT_TRUE(report["probed"]["forced_missing"].is_null());

  for (const char* adapter : {"amf", "AMF"}) {
    auto with_adapter = env();
    with_adapter["BRINDLET_ENCODE_ADAPTER"] = adapter;
    Running forced({"--probe-encoders"}, with_adapter, root);
    ASSERT_EQ(forced.wait(probe_limit), 0) << forced.err();
    auto probed = nlohmann::json::parse(forced.out())["probed"];
    if (std::string(adapter) == "amf") {
      EXPECT_EQ(forced.out(),
                "{\"probed\":{\"alternates\":[],\"codecs\":[],\"failures\":[],\"forced_missing\":\"amf\",\"gpu\":null,"
                "\"timings\":[]}}\n");
    } else {
      EXPECT_TRUE(probed["forced_missing"].is_null());
      EXPECT_EQ(probed["codecs"].size(), 2u);
    }
  }
}

}  // namespace
