// A viewer of ours watches the real `brindlet` program while it is asked to
// restart (SIGHUP): the viewer is closed with code 6, the host says
// `restarting` with the new process's number and exits 0, and the new host
// takes the restart record, saying in its log that it returns from a restart
// of the first one. The new host then stops on SIGTERM and exits 0.
#include "entry/scratch.hpp"
#include "support/shell_proof.hpp"

#include "e2e/native_host.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

using namespace entry_test;

namespace brindlet_app_host::test_support {
namespace {

using std::chrono::seconds;

// Generous: a sanitized host beside other builds is slow to start.
constexpr auto kNativeRestartLimit = seconds(150);

// The exit status of a process this test adopted (it is a subreaper), or
// nothing after `limit`.
std::optional<int> wait_adopted(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(NativeRestart, TheViewerReadsCodeSixAndTheSuccessorReturnsFromTheRestart) {
  // The successor is started by the host, which then exits: adopting it lets
  // the test read its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path root = make_scratch("brindlet-restart");
  const fs::path data = root / "data";
  auto host = std::make_unique<Running>(
      std::vector<std::string>{"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                               "--data", data.string()},
      std::map<std::string, std::string>{{"HOME", (root / "home").string()}}, root);
  ASSERT_GT(host->pid(), 0);
  ASSERT_TRUE(eventually([&] { return host->out().find("\"event\":\"listening\"") != std::string::npos; }, kNativeRestartLimit))
      << host->err();
  const auto launch = nlohmann::json::parse(slurp(data / "shell.launch"));
  const auto first_instance = launch.at("instance").get<std::string>();
  const auto native = launch.at("native").get<std::string>();
  ViewOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
  options.pin = launch.at("native_cert_sha256").get<std::string>();
  options.auth.value = shell_auth(launch);

  boost::asio::io_context io;
  ViewClient viewer(io, options);
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
    return viewer.phase() == ViewClient::Phase::viewing || viewer.closed().has_value();
  }, kNativeRestartLimit)) << ::testing::PrintToString(viewer.seen());
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;

  ASSERT_EQ(::kill(host->pid(), SIGHUP), 0);
  ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] { return viewer.closed().has_value(); }, kNativeRestartLimit));
  EXPECT_EQ(viewer.closed()->code, 6u) << viewer.closed()->reason;
  ASSERT_EQ(host->wait(kNativeRestartLimit), 0) << host->err();

  // The last line names the successor.
  const auto out = host->out();
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  const auto last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  const auto event = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << out;
  ASSERT_EQ(event.value("event", ""), "restarting") << out;
  const auto successor = static_cast<pid_t>(event.at("pid").get<std::int64_t>());
  ASSERT_GT(successor, 0);

  // The successor honoured the record the first host wrote (it takes it, so
  // the file itself is gone by then) and serves.
  const std::string returning = "returning from a restart of " + first_instance;
  const bool served = eventually([&] {
    const auto log = slurp(data / "host.log");
    return log.find(returning) != std::string::npos && log.find("listening: instance") != std::string::npos;
  }, kNativeRestartLimit);
  EXPECT_TRUE(served) << slurp(data / "host.log") << slurp(data / "host.log.1");
  EXPECT_NE(slurp(data / "host.log.1").find("ending: Restart"), std::string::npos) << slurp(data / "host.log.1");

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  EXPECT_EQ(wait_adopted(successor, kNativeRestartLimit), 0) << slurp(data / "host.log");
  EXPECT_FALSE(fs::exists(data / "restart.json"));
  EXPECT_FALSE(fs::exists(data / "shell.launch"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
