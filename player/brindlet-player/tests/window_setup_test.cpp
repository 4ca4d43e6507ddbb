// The window operations against a real X server: an Xvfb screen of 1920 × 1080
// that the test starts for itself (skipped when Xvfb is not installed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <png.h>

#include "brindlet_player/window_setup.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"

// SDL's video start-up opens the session bus, whose buffer the leak checker is
// told to leave alone by stream_run_test.cpp (one hook serves the whole binary).

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;

// Each test gets its own X server and a freshly started SDL video subsystem, then calls the window
// functions and reads the outcome back through SDL, the returned values or captured output. SetUp
// starts the server first because SDL_Init connects to it. TearDown runs even after a skip or a
// failed start, so it asks SDL whether video is up before quitting. The server handle is a fixture
// member and thus outlives TearDown, so SDL lets go of the display first.
class WindowSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    server_ = testing::start_xvfb();
    ASSERT_TRUE(server_.has_value()) << "Xvfb did not start or named no display";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_Quit();
  }

  std::optional<testing::Child> server_;
};

TEST_F(WindowSetup, TestWindowGoesSixteenPointsInsideTheBottomRight) {
  ASSERT_EQ(usable_area(), (ScreenRect{0, 0, 1920, 1080}));
  SDL_Window* window = SDL_CreateWindow("t", 0, 0, 480, 300, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  place_test_window(window, 480, 300);
  int x = 0;
  int y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  // The right and bottom edges each keep 16 points free: 1920 - 480 - 16 = 1424 across and 1080 -
  // 300 - 16 = 764 down.
  EXPECT_EQ(x, 1424);
  EXPECT_EQ(y, 764);
  SDL_DestroyWindow(window);
}

TEST_F(WindowSetup, SizesFitTheScreenAndTheDisplayModeReads) {
  EXPECT_EQ(fit_window_size(3840, 2160), (Size{1920, 1080}));
  EXPECT_EQ(fit_window_size(480, 300), (Size{480, 300}));
  const auto mode = read_display_mode();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->width, 1920U);
  EXPECT_EQ(mode->height, 1080U);
  EXPECT_EQ(mode->pixel_density, 1.0F);
}

TEST_F(WindowSetup, HitTestMakesTheWindowFrameless) {
  SDL_Window* window = SDL_CreateWindow("t", 0, 0, 480, 300, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  auto drag_everywhere = [](SDL_Window*, const SDL_Point*, void*) { return SDL_HITTEST_DRAGGABLE; };
  EXPECT_TRUE(install_hit_test(window, drag_everywhere, nullptr));
  // The window was created without the borderless flag, so finding it here shows that installing
  // the hit test set it.
  EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS, 0U);
  SDL_DestroyWindow(window);
}

TEST_F(WindowSetup, IconLoadsFromAPngAndFailsQuietly) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("icon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto good = folder / "good.png";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0};
  // A row stride of 0 lets libpng assume tightly packed rows: 2 pixels of 4 bytes, 8 bytes a row,
  // 16 in all.
  ASSERT_NE(png_image_write_to_file(&image, good.c_str(), 0, pixels, 0, nullptr), 0);
  SDL_Surface* icon = load_icon(good);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->w, 2);
  EXPECT_EQ(static_cast<const std::uint8_t*>(icon->pixels)[4 + 1], 255);  // the second pixel's green
  SDL_FreeSurface(icon);

  // The temporary stream closes at the end of this statement, so the text is on disk before
  // load_icon opens the file.
  std::ofstream(folder / "bad.png") << "not a picture";
  EXPECT_EQ(load_icon(folder / "bad.png"), nullptr);
  EXPECT_EQ(load_icon(folder / "missing.png"), nullptr);

  // The test binary has no icon two folders up: the window keeps its default.
  SDL_Window* window = SDL_CreateWindow("t", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr);
  // Nothing is asserted about the result; the call only has to return normally.
  set_app_icon(window);
  SDL_DestroyWindow(window);
  std::filesystem::remove_all(folder);
}

TEST_F(WindowSetup, SoundLayoutsFallBackToStereoOnTheDummyDevice) {
  EXPECT_EQ(output_channel_layouts(), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0U);  // started for the question only
}

TEST_F(WindowSetup, SdlErrorTextIsValidUtf8) {
  SDL_SetError("bad \xff byte");
  // The byte 0xFF can't occur in UTF-8, so U+FFFD takes its place, three bytes in the encoded
  // text. The blank after each escape also ends it; a "b" directly behind would be read as another
  // hex digit.
  EXPECT_EQ(sdl_error_text(), "bad \xef\xbf\xbd byte");
}

TEST_F(WindowSetup, ReleasingTheTapClearsItsFlagAndGrab) {
  SDL_Window* window = SDL_CreateWindow("t", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr);
  SystemKeysTap tap;
  tap.active->store(true);
  tap.window = window;
  // This copy keeps the flag readable after the release, whatever becomes of the tap's own member.
  auto flag = tap.active;
  release_event_tap(tap);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(tap.window, nullptr);
  EXPECT_EQ(SDL_GetWindowKeyboardGrab(window), SDL_FALSE);
  release_event_tap(tap);  // a second release finds nothing to do
  SDL_DestroyWindow(window);
}

TEST_F(WindowSetup, FailingWithTheWindowTakesItDownThenTells) {
  SDL_Window* window = SDL_CreateWindow("t", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr);
  ::testing::internal::CaptureStdout();
  // The call takes over the window's end, so the test must not destroy it again. Video is shut
  // down too, which makes TearDown skip its SDL_Quit.
  fail_with_window(window, "window", "window: gone");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"event\":\"error\",\"code\":\"window\",\"message\":\"window: gone\"}\n");
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0U);
}

}  // namespace
}  // namespace brindlet_player
