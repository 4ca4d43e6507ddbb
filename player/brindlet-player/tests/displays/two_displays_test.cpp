// The built Player on one X display controlling the built host on another, as
// two people's computers would: the host (`--input real`, the X11 platform)
// shares display A, the Player is admitted on display B by a view link whose
// owner grants it mouse and keys, and xdotool plays the person at the Player.
// A window on A records the keys and clicks that reach it; `xdotool
// getmouselocation` on A reads where the Player's pointer put the host's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "support/program.hpp"
#include "support/x11_target.hpp"

namespace input_mac_test {
// A key or button as a failure message shows it: +61 is the press of a.
void PrintTo(const Arrived& e, std::ostream* out) {
  const char* sign = e.kind == Arrived::Kind::key_press     ? "+"
                     : e.kind == Arrived::Kind::key_release ? "-"
                                                            : "button ";
  *out << sign << std::hex << e.detail << std::dec;
}
}  // namespace input_mac_test

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using brindlet_system_test::Program;
using input_mac_test::Arrived;
using Kind = input_mac_test::Arrived::Kind;

/// Runs xdotool on `display` and gives what it printed; nothing when it failed.
std::optional<std::string> xdotool(const std::string& display, const std::string& args) {
  const std::string cmd = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

/// Where the pointer of `display` is, as `xdotool getmouselocation` says.
std::optional<std::pair<int, int>> mouse_location(const std::string& display) {
  const auto out = xdotool(display, "getmouselocation");
  int x = -1, y = -1;
  if (!out || std::sscanf(out->c_str(), "x:%d y:%d", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

bool near(const std::optional<std::pair<int, int>>& at, std::pair<int, int> want, int slack) {
  return at && std::abs(at->first - want.first) <= slack && std::abs(at->second - want.second) <= slack;
}

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

/// The keys among `arrived` (the pointer's buttons left out).
std::vector<Arrived> keys_of(const std::vector<Arrived>& arrived) {
  std::vector<Arrived> keys;
  for (const auto& e : arrived)
    if (e.kind == Kind::key_press || e.kind == Kind::key_release) keys.push_back(e);
  return keys;
}

/// Whether every key pressed in `keys` was released after its last press.
bool none_held(const std::vector<Arrived>& keys) {
  std::vector<std::uint32_t> held;
  for (const auto& e : keys) {
    if (e.kind == Kind::key_press) {
      held.push_back(e.detail);
    } else {
      std::erase(held, e.detail);
    }
  }
  return held.empty();
}

std::string text_of(const std::vector<Arrived>& arrived) { return ::testing::PrintToString(arrived); }

class TwoDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "no Xvfb";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    ASSERT_TRUE(host_display.start(*xvfb, "1920x1080x24"));
    ASSERT_TRUE(player_display.start(*xvfb, "1920x1080x24"));
    folder = brindlet_system_test::run_folder("two-displays");
  }
  // The programs end first; a passing run's folder goes, a failing one's stays
  // for its logs.
  void TearDown() override {
    player.reset();
    link.reset();
    host.reset();
    std::error_code ignored;
    if (!folder.empty() && !HasFailure()) fs::remove_all(folder, ignored);
  }

  /// Everything the programs printed, for a failure message.
  std::string printed() const {
    std::string out;
    for (const Program* p : {host.get(), link.get(), player.get()})
      if (p != nullptr) out += "--- " + p->name() + "\n" + p->printed() + "\n";
    return out;
  }

  brindlet_capture_mac::testing::Xvfb host_display, player_display;
  fs::path folder;
  std::unique_ptr<Program> host, link, player;
};

TEST_F(TwoDisplays, APlayerOnOneDisplayClicksTypesAndPointsOnTheHostsDisplayUntilItLetsGo) {
  const std::string A = host_display.display, B = player_display.display;
  // The window on A that holds the keyboard focus and records what reaches it.
  input_mac_test::Target target(A, 0, 0, 1920, 1080);

  // The host shares A and posts input there; the owner's view link admits the
  // Player and raises it to mouse and keys as the main job's owner would.
  const fs::path data = folder / "data";
  host = std::make_unique<Program>(brindlet_system_test::ProgramStart{
      "host",
      {BRINDLET_HOST_PROGRAM, "--local", "--no-netcheck", "--fixture", "--input", "real", "--native-port", "0",
       "--wt-port", "0", "--data", data.string()},
      folder,
      {{"DISPLAY", A}, {"HOME", (folder / "home").string()}, {"WAYLAND_DISPLAY", std::nullopt}}});
  ASSERT_TRUE(host->wait_event("listening", 120s)) << printed();

  link = std::make_unique<Program>(brindlet_system_test::ProgramStart{
      "view-link", {BRINDLET_VIEW_LINK_PROGRAM, "--grant", "mouse_and_keys", (data / "shell.launch").string()},
      folder, {}});
  ASSERT_TRUE(eventually([&] { return link->out().find('\n') != std::string::npos || link->poll().has_value(); }, 60s))
      << printed();
  std::istringstream line(link->out());
  std::string port, pin, ticket;
  ASSERT_TRUE(line >> port >> pin >> ticket) << printed();

  player = std::make_unique<Program>(brindlet_system_test::ProgramStart{
      "player",
      {BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", port, "--cert-sha256", pin,
       "--identity-dir", (folder / "player-identity").string(), "--windowed", "--window-size", "960x540", "--mute"},
      folder,
      {{"DISPLAY", B},
       {"BRINDLET_TICKET", ticket},
       {"SDL_VIDEODRIVER", "x11"},
       {"SDL_AUDIODRIVER", "dummy"},
       {"WAYLAND_DISPLAY", std::nullopt},
       // No session bus for SDL to start one through (see the Player's Xvfb helper).
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlet-no-session-bus"}}});
  ASSERT_TRUE(player->wait_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "session" && e.value("level", "") == "mouse_and_keys"; },
      120s))
      << printed();
  ASSERT_TRUE(player->wait_event("first_picture", 120s)) << printed();

  // The Player's window on B, and the picture's middle (the window is the
  // picture's shape, so the picture fills it).
  std::string window;
  ASSERT_TRUE(eventually([&] {
    const auto found = xdotool(B, "search --onlyvisible --name brindlet");
    if (!found || found->empty()) return false;
    window = found->substr(0, found->find('\n'));
    return true;
  }, 30s)) << printed();
  const auto move_in_window = [&](int x, int y) {
    return xdotool(B, "mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y)).has_value();
  };
  const auto controlling = [&](bool on) {
    return [on](const nlohmann::json& e) { return e.value("event", "") == "control" && e.value("controlling", !on) == on; };
  };

  // A click on the picture takes control.
  ASSERT_TRUE(move_in_window(480, 270));
  ASSERT_TRUE(xdotool(B, "click 1"));
  ASSERT_TRUE(player->wait_event(controlling(true), 30s)) << printed();

  // The pointer on A follows the Player's: a quarter in and three quarters down.
  ASSERT_TRUE(move_in_window(240, 405));
  EXPECT_TRUE(eventually([&] { return near(mouse_location(A), {480, 810}, 12); }, 30s))
      << "A's pointer at " << ::testing::PrintToString(mouse_location(A)) << "\n" << printed();
  ASSERT_TRUE(move_in_window(720, 135));
  EXPECT_TRUE(eventually([&] { return near(mouse_location(A), {1440, 270}, 12); }, 30s))
      << "A's pointer at " << ::testing::PrintToString(mouse_location(A)) << "\n" << printed();

  // Typed on B, received on A.
  ASSERT_TRUE(xdotool(B, "type --delay 50 ab"));
  std::vector<Arrived> arrived;
  const std::vector<Arrived> typed{{Kind::key_press, 'a'}, {Kind::key_release, 'a'}, {Kind::key_press, 'b'},
                                   {Kind::key_release, 'b'}};
  eventually([&] {
    for (const auto& e : target.drain(20ms)) arrived.push_back(e);
    return keys_of(arrived).size() >= typed.size();
  }, 30s);
  EXPECT_EQ(keys_of(arrived), typed) << text_of(arrived) << "\n" << printed();

  // A click while in control is the host's.
  target.drain();
  ASSERT_TRUE(xdotool(B, "click 1"));
  std::vector<Arrived> clicked;
  eventually([&] {
    for (const auto& e : target.drain(20ms)) clicked.push_back(e);
    return clicked.size() >= 2;
  }, 30s);
  EXPECT_EQ(clicked, (std::vector<Arrived>{{Kind::button_press, 1}, {Kind::button_release, 1}})) << printed();

  // Ctrl+Alt+Shift lets go: the Player says so, A is left with no key held,
  // and what B's person does next stays on B.
  ASSERT_TRUE(xdotool(B, "key ctrl+alt+shift"));
  ASSERT_TRUE(player->wait_event(controlling(false), 30s)) << printed();
  std::vector<Arrived> after;
  eventually([&] {
    for (const auto& e : target.drain(20ms)) after.push_back(e);
    return false;
  }, 1s);
  EXPECT_TRUE(none_held(keys_of(after))) << text_of(after);
  const auto before = mouse_location(A);
  ASSERT_TRUE(xdotool(B, "type --delay 50 c"));
  ASSERT_TRUE(move_in_window(100, 100));
  for (const auto& e : target.drain(1500ms)) after.push_back(e);
  for (const auto& e : keys_of(after)) EXPECT_NE(e.detail, std::uint32_t{'c'}) << text_of(after);
  EXPECT_EQ(mouse_location(A), before);

  link->close_input();
  EXPECT_EQ(player->stop(), 0) << printed();
  EXPECT_EQ(host->stop(), 0) << printed();
}

}  // namespace
