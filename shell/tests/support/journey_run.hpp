// The fixture of tests that run the built brindlet-shell in journey runs and
// drive it over its journey door as a harness does: under Xvfb with a private
// session bus, the fixture pages of the test tree as its interface, and a data
// root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/journey_client.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"
#include "support/x_session.hpp"

namespace brindlet_shell::test_support {

using namespace std::chrono_literals;

inline const std::string kToken = "journey-token-0123456789abcdef-xyz";  // 34 bytes

/// The upper-left corner of the window titled "brindlet" on `display`, as
/// xwininfo reports it; none while there is no such window.
inline std::optional<std::pair<int, int>> window_origin(const std::string& display) {
  const std::string command = "DISPLAY=:" + display + " xwininfo -name brindlet 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (auto n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  ::pclose(out);
  std::smatch x, y;
  static const std::regex x_line(R"(Absolute upper-left X:\s+(-?\d+))"), y_line(R"(Absolute upper-left Y:\s+(-?\d+))");
  if (!std::regex_search(text, x, x_line) || !std::regex_search(text, y, y_line)) return std::nullopt;
  return std::pair{std::stoi(x[1]), std::stoi(y[1])};
}

/// Polls `window_origin` for up to ten seconds.
inline std::optional<std::pair<int, int>> wait_window_origin(const std::string& display) {
  for (int tries = 0; tries < 100; ++tries) {
    if (auto origin = window_origin(display)) return origin;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class JourneyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"}));
    root = folder.path / "data";
    evidence = folder.path / "evidence";
    port = brindlet_shell::test_support::free_loopback_port();
    ASSERT_NE(port, 0);
  }

  /// The descriptor every test starts from; tests change what they are about.
  nlohmann::json descriptor() const { return {{"dir", evidence.string()}, {"port", port}, {"token", kToken}}; }

  // As for the program tests: no accessibility bus on the private bus, for
  // the shell or its web process. WebKit needs no setting of its own here.
  std::vector<std::string> environment(const std::filesystem::path& journey_file) const {
    std::vector<std::string> env{"DISPLAY=:" + xvfb.announced(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.announced(),
                                 "BRINDLET_DATA_DIR=" + root.string(),
                                 "BRINDLET_UI=" + std::string(BRINDLET_TEST_DATA_DIR) + "/ui",
                                 "BRINDLET_JOURNEY=" + journey_file.string(),
                                 "BRINDLET_HOST_BIN=" + host_bin,
                                 "NO_AT_BRIDGE=1",
                                 "WEBKIT_A11Y_BUS_ADDRESS="};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }

  /// Starts the shell with `d` as its descriptor and waits for its "started" line.
  std::unique_ptr<Child> start(const nlohmann::json& d, const std::vector<std::string>& args = {}) {
    const auto file = brindlet_shell::test_support::write_journey(folder.path / "journey.json", d);
    auto s = brindlet_shell::test_support::spawn(BRINDLET_SHELL_PROGRAM, args, environment(file));
    if (!s) return nullptr;
    while (auto line = s->line(60s)) {
      before_started.push_back(*line);
      if (line->find(R"("event":"started")") != std::string::npos) return s;
    }
    return nullptr;
  }

  /// Starts the shell and opens the door: the hello's answer in `hello`.
  std::unique_ptr<Child> start_and_open(JourneyClient& client) {
    auto s = start(descriptor());
    if (!s) return nullptr;
    auto answer = client.open(port, kToken);
    if (!answer) return nullptr;
    hello = *answer;
    return s;
  }

  /// Waits until the main page runs the bridge.
  static bool bridge_ready(JourneyClient& client) {
    return client.eval_until("window.brindletShell ? true : null", 60s) == true;
  }

  brindlet_shell::test_support::TempFolder folder;
  AnnouncingServer xvfb, bus;
  std::filesystem::path root, evidence;
  std::uint16_t port = 0;
  std::string host_bin = "/bin/true";
  std::vector<std::string> before_started;
  nlohmann::json hello;
  /// More environment for the shell, after the fixture's own.
  std::vector<std::string> extra_env;
};

}  // namespace brindlet_shell::test_support
