// Still pictures of displays and windows against an X server of the test's own.
#include "brindlet_capture_mac/still_picture.hpp"

#include <brindlet_capture_mac_testing/xvfb.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "support/x11_client.hpp"
#include "x11/still_picture_detail.hpp"

using namespace brindlet_capture_mac;
using namespace std::chrono_literals;
using capture_test::Client;

namespace {

// Returns the first three of a pixel's four bytes, blue first, from rows that follow each other
// without padding: (300, 100) in a picture 640 wide starts at byte (100 × 640 + 300) × 4 = 257200.
// Probes must lie inside the picture.
std::array<int, 3> bgr(const StillPicture& p, std::uint32_t x, std::uint32_t y) {
  auto* px = &p.pixels[(std::size_t(y) * p.width + x) * 4];
  return {px[0], px[1], px[2]};
}

class StillPictureTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. It stays null when Xvfb is not installed or did not start,
  // and SetUp tells the two apart: the first skips a test, the second fails it.
  static inline std::unique_ptr<brindlet_capture_mac::testing::Xvfb> server;
  static void SetUpTestSuite() {
    auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe) return;
    auto x = std::make_unique<brindlet_capture_mac::testing::Xvfb>();
    if (x->start(*exe, "1280x720x24")) server = std::move(x);
  }
  static void TearDownTestSuite() {
    x11::forget_still_content();
    server.reset();
  }
  void SetUp() override {
    if (!brindlet_capture_mac::testing::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server) << "Xvfb did not start";
    // The window list outlives a single picture for a short time, so it is dropped before each
    // test; otherwise a test could be answered from the windows of the one before.
    x11::forget_still_content();
    client = std::make_unique<Client>(server->display);
    options.display = server->display;
    options.excluded = &registry;
  }
  std::uint32_t main_display() {
    auto conn = x11::Connection::open(server->display.c_str());
    return conn->monitors().front().id;
  }

  ExcludedWindows registry;
  OpenOptions options;
  std::unique_ptr<Client> client;
};

TEST_F(StillPictureTest, ADisplayPictureLeavesOutTheHostsOwnWindows) {
  client->window(0, 0, 1280, 720, 0x0000ff);
  // The display is halved, so the window from 100 to 300 fills 50 to 150 in the picture and the
  // probe at (100, 100) is its centre. The next two land at 250 to 350 and 450 to 550.
  auto listed = client->window(100, 100, 200, 200, 0x00ff00, "registered");
  auto ours = client->window(500, 100, 200, 200, 0x00ff00, "this process", ::getpid());
  auto other = client->window(900, 100, 200, 200, 0x00ff00, "another process", 1);
  (void)ours;
  (void)other;
  client->publish_client_list();
  registry.set(0, {listed});
  auto pic = x11::still_picture(false, main_display(), 640, 360, options);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->pixels.size(), 640u * 360 * 4);
  EXPECT_EQ(bgr(*pic, 100, 100), (std::array<int, 3>{0, 0, 0}));   // registered: black
  EXPECT_EQ(bgr(*pic, 300, 100), (std::array<int, 3>{0, 0, 0}));   // this process: black
  EXPECT_EQ(bgr(*pic, 500, 100), (std::array<int, 3>{0, 255, 0})); // another app: shown
  EXPECT_EQ(bgr(*pic, 20, 300), (std::array<int, 3>{255, 0, 0}));  // the background
  EXPECT_EQ(pic->pixels[3], 255);
}

TEST_F(StillPictureTest, WindowsTheCallerHidesArePaintedBlackToo) {
  client->window(0, 0, 1280, 720, 0x0000ff);
  auto panel = client->window(100, 100, 200, 200, 0x00ff00, "a panel", 1);
  client->publish_client_list();
  const std::uint32_t gone = 0x7ffff0;
  struct Case {
    std::vector<std::uint32_t> hidden;
    std::array<int, 3> at_panel;
  };
  // The first case shows the panel green, so black in the others comes from the hidden list alone.
  // The unknown id stands before the panel's: a lookup that gave up at it would leave the panel
  // visible.
  const Case cases[] = {
      {{}, {0, 255, 0}},
      {{panel}, {0, 0, 0}},
      {{gone, panel}, {0, 0, 0}},  // a window that no longer exists is passed over
  };
  for (const auto& c : cases) {
    auto pic = x11::still_picture(false, main_display(), 640, 360, options, c.hidden);
    ASSERT_TRUE(pic) << c.hidden.size();
    EXPECT_EQ(bgr(*pic, 100, 100), c.at_panel) << c.hidden.size();
    EXPECT_EQ(bgr(*pic, 20, 300), (std::array<int, 3>{255, 0, 0}));
  }
}

TEST_F(StillPictureTest, NoPictureWhenTheOwnWindowsCannotBeLocated) {
  auto listed = client->window(100, 100, 200, 200, 0x00ff00, "registered");
  auto target = client->window(400, 100, 200, 200, 0xff0000, "target", 1);
  client->publish_client_list();
  registry.set(0, {listed});
  x11::SourceSeams seams;
  // An empty optional means the lookup failed, which differs from finding no rectangles. The
  // target does not even touch the registered window (400 to 600 against 100 to 300), yet its
  // picture is refused as well.
  seams.own_rects = [](x11::Connection&) -> x11::RectLookup {
    return [](const std::vector<std::uint32_t>&) -> std::optional<std::vector<x11::Rect>> { return std::nullopt; };
  };
  EXPECT_FALSE(x11::still_picture_with(false, main_display(), 64, 36, options, seams));
  EXPECT_FALSE(x11::still_picture_with(true, target, 64, 64, options, seams));
  // With the lookup working both are there.
  EXPECT_TRUE(x11::still_picture(false, main_display(), 64, 36, options));
  EXPECT_TRUE(x11::still_picture(true, target, 64, 64, options));
}

TEST_F(StillPictureTest, WindowsOffScreenUnknownOrOfSizeZeroGiveNone) {
  auto target = client->window(400, 100, 200, 100, 0xff0000, "target", 1);
  auto hidden = client->window(10, 10, 50, 50, 0xff0000, "hidden", 1);
  // Unmapping leaves the id in the client's own list, so the window is still published; it is
  // refused although it is listed.
  xcb_unmap_window(client->c, hidden);
  client->publish_client_list();
  auto pic = x11::still_picture(true, target, 100, 50, options);
  ASSERT_TRUE(pic);
  EXPECT_EQ(bgr(*pic, 50, 25), (std::array<int, 3>{0, 0, 255}));
  EXPECT_FALSE(x11::still_picture(true, hidden, 100, 50, options));
  EXPECT_FALSE(x11::still_picture(true, 0x7fffff, 100, 50, options));
  EXPECT_FALSE(x11::still_picture(true, target, 0, 50, options));
  EXPECT_FALSE(x11::still_picture(false, 987654, 100, 50, options));
}

TEST_F(StillPictureTest, PicturesLessThanASecondApartShareTheWindowList) {
  auto first = client->window(100, 100, 100, 100, 0xff0000, "first", 1);
  client->publish_client_list();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(x11::still_picture(true, first, 10, 10, options));
  auto second = client->window(300, 100, 100, 100, 0xff0000, "second", 1);
  client->publish_client_list();
  auto missing = x11::still_picture(true, second, 10, 10, options);
  // The start time is taken before the list is fetched, so the elapsed time is never less than the
  // list's age. On a slow machine the list may have run out by now, and then a picture is no
  // failure.
  if (std::chrono::steady_clock::now() - started < 900ms) {
    EXPECT_FALSE(missing) << "the list was fetched again";
  }
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(x11::still_picture(true, second, 10, 10, options));
}

}  // namespace
