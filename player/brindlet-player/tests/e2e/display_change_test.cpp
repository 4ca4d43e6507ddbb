// The built Player's window on an X server of the test's own, whose display
// mode the test changes through RandR as a settings panel or xrandr would:
// 1920 × 1080 with no refresh rate (Xvfb's own mode) to 1280 × 720 at 50 Hz.
// The change reaches the Player (SDL2 itself never tells it: it keeps the
// modes it read at its start), which names the new mode, and the presenter,
// which paces for the new rate.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/programs.hpp"

namespace {
// A namespace of its own: the folder's test files share compile units.
namespace display_change {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(BRINDLET_PLAYER_PROGRAM)

using brindlet_player::testing::read_all;
namespace support = brindlet_player::testing;

// The X server `display` shows `width` × `height` at `hertz` on its first
// output: a mode of those timings is made, given to the output and shown by
// its CRTC, and the screen takes its size. One connection does it all (the
// server drops a mode nobody uses once the client that made it is gone), and
// keeps the mode while it lives. An empty text when it worked, else why not.
class RandrMode {
 public:
  std::string set(const std::string& display, std::uint16_t width, std::uint16_t height, double hertz) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_) != 0) return "no connection to " + display;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    auto* resources =
        xcb_randr_get_screen_resources_reply(conn_, xcb_randr_get_screen_resources(conn_, screen->root), nullptr);
    if (resources == nullptr || xcb_randr_get_screen_resources_outputs_length(resources) < 1 ||
        xcb_randr_get_screen_resources_crtcs_length(resources) < 1) {
      std::free(resources);
      return "no output or CRTC";
    }
    xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources)[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources)[0];
    const xcb_timestamp_t config = resources->config_timestamp;
    std::free(resources);

    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.hsync_start = width + 16;
    info.hsync_end = width + 48;
    info.htotal = width + 160;
    info.vsync_start = height + 3;
    info.vsync_end = height + 8;
    info.vtotal = height + 30;
    info.dot_clock = static_cast<std::uint32_t>(hertz * info.htotal * info.vtotal);
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    info.name_len = static_cast<std::uint16_t>(name.size());
    xcb_generic_error_t* error = nullptr;
    auto* made = xcb_randr_create_mode_reply(
        conn_, xcb_randr_create_mode(conn_, screen->root, info, static_cast<std::uint32_t>(name.size()), name.data()),
        &error);
    if (made == nullptr) {
      std::free(error);
      return "the mode was not made";
    }
    const xcb_randr_mode_t mode = made->mode;
    std::free(made);
    if ((error = xcb_request_check(conn_, xcb_randr_add_output_mode_checked(conn_, output, mode))) != nullptr) {
      std::free(error);
      return "the output did not take the mode";
    }
    auto* shown = xcb_randr_set_crtc_config_reply(
        conn_,
        xcb_randr_set_crtc_config(conn_, crtc, XCB_CURRENT_TIME, config, 0, 0, mode, XCB_RANDR_ROTATION_ROTATE_0, 1,
                                  &output),
        &error);
    const bool ok = shown != nullptr && shown->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(shown);
    std::free(error);
    if (!ok) return "the CRTC did not show the mode";
    if ((error = xcb_request_check(conn_, xcb_randr_set_screen_size_checked(conn_, screen->root, width, height, 338,
                                                                           190))) != nullptr) {
      std::free(error);
      return "the screen did not take the size";
    }
    return {};
  }
  RandrMode() = default;
  RandrMode(const RandrMode&) = delete;
  RandrMode& operator=(const RandrMode&) = delete;
  ~RandrMode() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
};

TEST(PlayerDisplayChange, ANewModeOfTheWindowsDisplayReachesThePlayerAndThePresenterPacesForIt) {
  char pattern[] = "/tmp/player-display-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path run = pattern;
  // The test's environment is left as it was found: the server's variables
  // go to the Player only.
  auto xvfb = support::xvfb_for_child();
  if (!xvfb) GTEST_SKIP() << "no X server";
  std::vector<std::string> env = xvfb->env;
  env.push_back(support::window_leak_suppressions(run));
  env.push_back("BRINDLET_TICKET=pp1.nobody-answers");

  // The Player's own window on that server, not an evidence run.
  std::vector<std::string> args{BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port",
                                std::to_string(support::closed_udp_port()), "--cert-sha256", std::string(64, 'a'),
                                "--identity-dir", (run / "identity").string(), "--mute", "--window-size", "800x450"};
  const pid_t pid = support::spawn(args, env, run / "player.out", run / "player.err");
  ASSERT_GT(pid, 0);
  // The Player ends before its X server, however the test ends.
  struct Stopped {
    pid_t pid;
    bool stopped = false;
    void stop() {
      if (std::exchange(stopped, true)) return;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ~Stopped() { stop(); }
  } player{pid};
  const auto seen = [&] { return "player err:\n" + read_all(run / "player.err").substr(0, 8000); };
  const auto wait_err = [&](const std::string& text, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (read_all(run / "player.err").find(text) == std::string::npos && Clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return read_all(run / "player.err").find(text) != std::string::npos;
  };

  // The run is up: its start-up line names Xvfb's own mode, which has no rate.
  ASSERT_TRUE(wait_err("display 1920×1080 at 0.00 Hz", 60s)) << seen();
  std::this_thread::sleep_for(1s);

  RandrMode mode;
  const std::string why = mode.set(xvfb->display, 1280, 720, 50.0);
  ASSERT_EQ(why, "");
  // The Player reads the new mode, and the presenter paces for its rate.
  EXPECT_TRUE(wait_err("brindlet-player: display 1280×720 at 50 Hz\n", 20s)) << seen();
  EXPECT_TRUE(wait_err("brindlet-player: pacing for the display's 50 Hz\n", 20s)) << seen();

  player.stop();
  const std::string err = read_all(run / "player.err");
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << seen();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << seen();
  if (!HasFailure()) {
    std::error_code ignored;
    fs::remove_all(run, ignored);
  }
}

#endif

}  // namespace display_change
}  // namespace
