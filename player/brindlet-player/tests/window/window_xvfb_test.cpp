// The window, pointer, capture and let-go handling against a real X server:
// an Xvfb screen the test starts for itself, driven with xdotool as a person
// would (no window manager: minimising is unmapping, as SDL reports it).
// Skipped when Xvfb or xdotool is not installed.
#include <gtest/gtest.h>

#include <SDL_syswm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "brindlet_player/frameless.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"
#include "window/window_rig.hpp"

// SDL's video start-up opens the session bus, whose buffer the leak checker is
// told to leave alone by stream_run_test.cpp; this binary says the same.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;
using testing::control_line;
using testing::key_item;
using testing::stdout_lines;
using testing::WindowRig;
using Lines = std::vector<std::string>;

class WindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("Xvfb") || !testing::on_path("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is missing";
    server_ = testing::start_xvfb();
    ASSERT_TRUE(server_.has_value()) << "Xvfb did not start";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("brindlet test", 0, 0, 640, 360, SDL_WINDOW_RESIZABLE);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    frameless::apply(window_);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info));
    xid_ = std::to_string(info.info.x11.window);
    rig_ = std::make_unique<WindowRig>(testing::rig_args(), false);
    rig_->app.window = window_;
    rig_->app.video_config = VideoConfig{640, 360, 60, "H264"};
    rig_->app.shared->window_width = 640;
    rig_->app.shared->window_height = 360;
    pump(300ms);
  }
  void TearDown() override {
    rig_.reset();
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_Quit();
  }

  /// Hands the window's events to the App for `time`.
  void pump(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    SDL_Event event;
    while (std::chrono::steady_clock::now() < until) {
      if (SDL_WaitEventTimeout(&event, 20) != 0) {
        rig_->app.on_window_event(event);
        while (SDL_PollEvent(&event) != 0) rig_->app.on_window_event(event);
      }
    }
  }
  static void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  }

  std::optional<testing::Child> server_;
  SDL_Window* window_ = nullptr;
  std::string xid_;
  std::unique_ptr<WindowRig> rig_;
};

TEST_F(WindowOnXvfb, HidingPausesTheVideoOnceAndShowingResumesItOnce) {
  (void)rig_->net_kinds();
  xdotool("windowunmap --sync " + xid_);
  pump(300ms);
  EXPECT_EQ(rig_->net_kinds(), std::vector<std::size_t>{4});
  xdotool("windowmap --sync " + xid_);
  pump(300ms);
  EXPECT_EQ(rig_->net_kinds(), std::vector<std::size_t>{5});
}

TEST_F(WindowOnXvfb, ADisplayChangeIsLoggedAndCountedForThePresenter) {
  const auto generation = rig_->app.shared->display_generation.load();
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_DISPLAY_CHANGED;
  event.window.windowID = SDL_GetWindowID(window_);
  ::testing::internal::CaptureStderr();
  rig_->app.on_window_event(event);
  event.type = SDL_DISPLAYEVENT;
  rig_->app.on_window_event(event);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig_->app.shared->display_generation.load(), generation + 2);
  EXPECT_EQ(err.rfind("brindlet-player: display 1920×1080 at ", 0), 0U) << err;
  EXPECT_EQ(err.find("brindlet-player: display", 1) != std::string::npos, true) << "once per event";
}

TEST_F(WindowOnXvfb, FocusOverThePictureCapturesAndClicksDragsAndKeysReachTheHost) {
  const Lines lines = stdout_lines([&] {
    xdotool("mousemove 320 180");
    xdotool("windowfocus --sync " + xid_);
    pump(300ms);
  });
  ASSERT_EQ(lines, (Lines{control_line(true, "absolute", "off")}));
  (void)rig_->sent();
  xdotool("mousedown 1 mousemove 700 500 mouseup 1 key a");
  pump(400ms);
  const Lines sent = rig_->sent();
  EXPECT_NE(std::ranges::find(sent, "abs 65535 65535"), sent.end()) << "the drag is clamped to the picture";
  for (const std::string& want : Lines{"button v 1", "button ^ 1", key_item(4, true), key_item(4, false)}) {
    EXPECT_NE(std::ranges::find(sent, want), sent.end()) << want;
  }
}

/// Whether another client of the display can grab the keyboard now (it lets go at once).
bool keyboard_free() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  auto* reply = xcb_grab_keyboard_reply(
      conn, xcb_grab_keyboard(conn, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  const bool free = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
  xcb_flush(conn);
  xcb_disconnect(conn);
  return free;
}

TEST_F(WindowOnXvfb, TheKeyboardIsGrabbedOnlyWhileTheDesktopsKeysAreWanted) {
  (void)stdout_lines([&] {
    xdotool("mousemove 320 180");
    xdotool("windowfocus --sync " + xid_);
    pump(300ms);
  });
  ASSERT_TRUE(rig_->app.capture.captured);
  EXPECT_TRUE(keyboard_free()) << "capture alone takes no keys";
  (void)stdout_lines([&] {
    rig_->app.set_host_confined(true);
    pump(100ms);
  });
  EXPECT_EQ(rig_->app.capture.system_keys, SystemKeysWord::on);
  EXPECT_FALSE(keyboard_free()) << "locked with system keys: the Player holds the keyboard";
  (void)stdout_lines([&] {
    xdotool("key ctrl+alt+shift");  // letting go
    pump(300ms);
  });
  EXPECT_FALSE(rig_->app.capture.captured);
  EXPECT_TRUE(keyboard_free()) << "given back when the viewer lets go";
}

TEST_F(WindowOnXvfb, RightSuperHidesThePlayerAndBringsItBackThroughTheRootWindow) {
  (void)stdout_lines([&] {
    xdotool("mousemove 700 500");  // outside the picture: no capture
    xdotool("windowfocus --sync " + xid_);
    pump(200ms);
    xdotool("key Super_R");
    pump(300ms);
  });
  ASSERT_TRUE(rig_->app.capture.local_hidden);
  // The Player is away (no window manager minimises it here; unmapping stands in).
  xdotool("windowunmap --sync " + xid_);
  pump(300ms);
  ASSERT_FALSE(rig_->app.focused);
  (void)rig_->net_kinds();
  xdotool("key Super_R");  // the window has no focus: only the root grab hears it
  pump(500ms);
  EXPECT_FALSE(rig_->app.capture.local_hidden);
  EXPECT_EQ(rig_->net_kinds(), std::vector<std::size_t>{5}) << "the restored window is visible again";
  EXPECT_EQ(std::system("xdotool search --onlyvisible --name '^brindlet test$' > /dev/null"), 0)
      << "the window is mapped again";
}

}  // namespace
}  // namespace brindlet_player
