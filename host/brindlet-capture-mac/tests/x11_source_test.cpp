// The X11 display and window source against an X server of the test's own.
#include <brindlet_capture_mac_testing/xvfb.hpp>
#include <brindlet_media/clock.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <thread>

#include "brindlet_capture_mac/capture_source.hpp"
#include "brindlet_capture_mac/excluded_windows.hpp"
#include "support/x11_client.hpp"
#include "x11/x11_source.hpp"

using namespace brindlet_capture_mac;
using namespace std::chrono_literals;
using capture_test::Client;

namespace {

constexpr auto kWait = 3s;  // generous: the machine is shared

struct Yuv {
  int y, u, v;
};

// BT.709, limited range, from full-range RGB.
Yuv expected(std::uint32_t rgb) {
  // For pure red, Y is 16 + 0.2126 × 219, rounded to 63; Cb is 128 − 0.1146 × 224, rounded to 102;
  // Cr is 128 + 0.5 × 224 = 240.
  double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  return {int(std::lround(16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255)),
          int(std::lround(128 + (-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255)),
          int(std::lround(128 + (0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255))};
}

Yuv at(const Surface& s, std::uint32_t x, std::uint32_t y) {
  // Chroma has one Cb, Cr pair for each 2 × 2 block, so a chroma row has as many bytes as a luma
  // row but there are half as many rows. In a picture 1280 wide, (961, 181) reads the pair at 90 ×
  // 1280 + 480 × 2 = 116160.
  std::size_t c = std::size_t(y / 2) * s.width + (x / 2) * 2;
  return {s.luma[std::size_t(y) * s.width + x], s.chroma[c], s.chroma[c + 1]};
}

void expect_colour(const Surface& s, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
  auto got = at(s, x, y);
  auto want = expected(rgb);
  // Four pixels share one chroma pair, so a probe belongs a few pixels away from any edge; the
  // margin of 3 is for rounding, not for mixed colours.
  EXPECT_NEAR(got.y, want.y, 3) << "luma at " << x << "," << y;
  EXPECT_NEAR(got.u, want.u, 3) << "Cb at " << x << "," << y;
  EXPECT_NEAR(got.v, want.v, 3) << "Cr at " << x << "," << y;
}

class X11SourceTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<brindlet_capture_mac::testing::Xvfb> server;

  static void SetUpTestSuite() {
    auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe) return;
    auto x = std::make_unique<brindlet_capture_mac::testing::Xvfb>();
    if (x->start(*exe, "1920x1080x24")) server = std::move(x);
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!brindlet_capture_mac::testing::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server) << "Xvfb did not start";
    client = std::make_unique<Client>(server->display);
    options.display = server->display;
    options.excluded = &registry;
  }

  std::unique_ptr<CaptureSource> open(SourceSpec spec, std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30) {
    // A failed open is recorded without ending the test and gives null, so callers assert on the
    // result before using it.
    auto r = capture::open_source(spec, w, h, fps, false, options);
    EXPECT_TRUE(r) << (r ? "" : open_error_text(r.error()));
    return r ? std::move(*r) : nullptr;
  }

  // The first picture taken after every window drawn so far is on screen.
  CapturedFrame fresh(CaptureSource& s) {
    // The server has drawn everything once this returns, but a picture may already be under way.
    // Pictures stamped up to 40 ms later are therefore passed over, which is longer than one
    // interval at 30 a second: after a sync at 1000 ms, one from 1030 ms is dropped and one from
    // 1063 ms is returned. A skipped frame is released on each turn, so waiting does not use up
    // the pool. On an error the caller gets an empty frame.
    client->sync();
    auto after = brindlet_media::now_us();
    for (;;) {
      auto f = s.next_frame(kWait);
      EXPECT_TRUE(f) << (f ? "" : capture_error_text(f.error()));
      if (!f || f->capture_us > after + 40'000) return f ? std::move(*f) : CapturedFrame{};
    }
  }

  ExcludedWindows registry;
  OpenOptions options;
  std::unique_ptr<Client> client;
};

TEST_F(X11SourceTest, DisplayPicturesShowWhatWasDrawn) {
  client->window(0, 0, 960, 540, 0xff0000);
  client->window(960, 0, 960, 540, 0x00ff00);
  client->window(0, 540, 960, 540, 0x0000ff);
  client->window(960, 540, 960, 540, 0xffffff);
  // Drawn last, so it lies on top. Scaled by 2/3 it spans 200 to 280; the probe at x = 196 is only
  // four pixels off its left edge and would catch a shifted picture.
  client->window(300, 300, 120, 120, 0xffff00);
  auto source = open({SourceSpec::Display{}}, 1280, 720, 30);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(source->format(), 0x0101010004ull);  // NV12, then colour bytes 0, 1, 1, 1

  auto frame = fresh(*source);
  ASSERT_TRUE(frame.picture);
  const Surface& s = frame.picture.get();
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.layout, kLayoutNv12);
  expect_colour(s, 100, 100, 0xff0000);
  expect_colour(s, 960, 180, 0x00ff00);
  expect_colour(s, 320, 540, 0x0000ff);
  expect_colour(s, 960, 540, 0xffffff);
  expect_colour(s, 240, 240, 0xffff00);  // root 360,360 scaled by 2/3
  expect_colour(s, 196, 240, 0xff0000);  // just left of the yellow square
  EXPECT_EQ((std::vector<std::uint8_t>(frame.colour, frame.colour + 4)), (std::vector<std::uint8_t>{0, 1, 1, 1}));

  // Frames are numbered from 0 in delivery order and their times rise.
  auto a = source->next_frame(kWait);
  auto b = source->next_frame(kWait);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frame_number + 1, b->frame_number);
  EXPECT_LT(a->capture_us, b->capture_us);
  EXPECT_EQ(b->arrival_us, b->capture_us);
}

TEST_F(X11SourceTest, OnlyTheNewestPictureIsHandedOut) {
  auto source = open({SourceSpec::Display{}}, 640, 360, 60);
  ASSERT_TRUE(source);
  auto first = source->next_frame(kWait);
  ASSERT_TRUE(first);
  first->picture.reset();
  // About 36 pictures are taken meanwhile; none of them queues up.
  std::this_thread::sleep_for(600ms);
  auto asked = brindlet_media::now_us();
  auto next = source->next_frame(kWait);
  ASSERT_TRUE(next);
  // A queue would hand out a picture about 600 ms old here; the bound of 300 ms rules that out and
  // still leaves room for a slow machine.
  EXPECT_GT(next->capture_us + 300'000, asked) << "an old picture was handed out";
  // Numbers count the pictures handed out, so those replaced during the pause leave no gap.
  EXPECT_EQ(next->frame_number, first->frame_number + 1);
}

TEST_F(X11SourceTest, AClosedWindowIsGone) {
  auto w = client->window(100, 100, 320, 240, 0x00ff00);
  auto source = open({SourceSpec::Window{w}}, 320, 240);
  ASSERT_TRUE(source);
  auto frame = fresh(*source);
  expect_colour(frame.picture.get(), 160, 120, 0x00ff00);
  client->destroy(w);
  std::optional<CaptureError> error;
  // Pictures may still arrive before the loss is noticed, so good frames are passed over, up to
  // 100 of them.
  for (int i = 0; i < 100 && !error; ++i)
    if (auto f = source->next_frame(kWait); !f) error = f.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(capture_error_text(*error), "capture source gone: window gone");
  // It stays gone, and a window that no longer exists is not opened at all.
  EXPECT_EQ(capture_error_text(source->next_frame(10ms).error()), "capture source gone: window gone");
  auto again = capture::open_source({SourceSpec::Window{w}}, 320, 240, 30, false, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(open_error_text(again.error()), "capture source gone: window gone");
}

TEST_F(X11SourceTest, AResizeIsReportedOnTheThirtiethPicture) {
  auto w = client->window(200, 200, 400, 300, 0x0000ff);
  auto source = open({SourceSpec::Window{w}}, 400, 300);
  ASSERT_TRUE(source);
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(source->next_frame(kWait)) << "picture " << i;
  // The size is not compared on every picture: after ten pictures the window grows, and 11 to 29
  // still arrive as if nothing had happened. Only the thirtieth call fails, so the counts here
  // must change along with the interval of that check.
  client->resize(w, 500, 300);
  for (int i = 11; i <= 29; ++i) ASSERT_TRUE(source->next_frame(kWait)) << "picture " << i;
  auto thirtieth = source->next_frame(kWait);
  ASSERT_FALSE(thirtieth);
  EXPECT_EQ(capture_error_text(thirtieth.error()), "capture source gone: window resized");
}

TEST_F(X11SourceTest, AFullPoolDropsThePicture) {
  auto source = open({SourceSpec::Display{}}, 640, 360, 60);
  ASSERT_TRUE(source);
  std::vector<CapturedFrame> held;
  for (int i = 0; i < 5; ++i) {
    auto f = source->next_frame(kWait);
    ASSERT_TRUE(f);
    held.push_back(std::move(*f));
  }
  auto sixth = source->next_frame(kWait);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(capture_error_text(sixth.error()), "texture pool empty: all frames in use");
  // One released picture is enough to go on. Frames 0 to 4 were delivered, so the next is 5.
  held.erase(held.begin());
  auto next = source->next_frame(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frame_number, 5u);  // the dropped picture was not counted
}

TEST_F(X11SourceTest, ReconfigureKeepsOnlyWhatNeedsNoNewSource) {
  auto source = open({SourceSpec::Display{}}, 640, 360, 30);
  ASSERT_TRUE(source);
  // 30000/1001 is about 29.97, which counts as the 30 the source was opened with, and a zero
  // denominator is accepted as well. The order matters at the end: the last case turns cursor
  // drawing on, and the check after the loop depends on it.
  struct Case {
    SourceSettings settings;
    const char* refusal;  // null: accepted
  } cases[] = {
      {{Region{0, 0, 10, 10}, 30, 1, false, false}, "unsupported capture configuration: capture regions"},
      {{std::nullopt, 60, 1, false, false}, "unsupported capture configuration: frame rate changes need a new source"},
      {{std::nullopt, 30, 1, false, true}, "unsupported capture configuration: HDR changes need a new source"},
      {{std::nullopt, 30000, 1001, false, false}, nullptr},
      {{std::nullopt, 30, 0, false, false}, nullptr},
      {{std::nullopt, 30, 1, true, false}, nullptr},
  };
  for (auto& c : cases) {
    auto r = source->reconfigure(c.settings);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(capture_error_text(r.error()), c.refusal);
    } else {
      EXPECT_TRUE(r) << c.settings.rate_num << "/" << c.settings.rate_den;
    }
  }
  // The cursor is drawn now: the frames carry no cursor of their own.
  auto f = source->next_frame(kWait);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->cursor_visible);
}

TEST_F(X11SourceTest, OwnWindowsAreBlackedAndTheExclusionIsNotApplied) {
  client->window(0, 0, 1920, 1080, 0xff0000);
  auto own = client->window(600, 300, 300, 300, 0x00ff00, "own");
  // Registered before the source opens, so opening has to report on it: the window cannot be left
  // out of the picture, last_ok is false afterwards, and its area is painted black instead.
  registry.set(1, {own});
  auto source = open({SourceSpec::Display{}}, 1920, 1080);
  ASSERT_TRUE(source);
  EXPECT_FALSE(registry.last_ok());
  auto frame = fresh(*source);
  const Surface& s = frame.picture.get();
  expect_colour(s, 750, 450, 0x000000);
  expect_colour(s, 604, 304, 0x000000);
  expect_colour(s, 500, 450, 0xff0000);
  // A window added while the capture runs is blacked from then on; the registry
  // hears that it could not be kept out.
  auto second = client->window(100, 700, 200, 200, 0x00ff00, "own too");
  EXPECT_FALSE(registry.set(2, {second}));
  auto later = fresh(*source);
  expect_colour(later.picture.get(), 200, 800, 0x000000);
}

TEST_F(X11SourceTest, WithoutTheOwnWindowsRectanglesThePictureIsBlack) {
  client->window(0, 0, 1920, 1080, 0xffffff);
  auto own = client->window(10, 10, 50, 50, 0x00ff00, "own");
  registry.set(1, {own});
  // The lookup set up here fails each time. A still picture is refused in that case, whereas a
  // running source keeps delivering frames that are wholly black. The counter is captured by
  // reference and must outlive the sources opened below.
  x11::SourceSeams seams;
  int asked = 0;
  seams.own_rects = [&](x11::Connection&) -> x11::RectLookup {
    return [&](const std::vector<std::uint32_t>&) -> std::optional<std::vector<x11::Rect>> {
      ++asked;
      return std::nullopt;
    };
  };
  for (bool window : {false, true}) {
    auto target = client->window(400, 400, 320, 240, 0xffffff, "other");
    auto r = window ? x11::open_window_source_with(target, 320, 240, 30, false, options, seams)
                    : x11::open_display_source_with(std::nullopt, 640, 360, 30, false, options, seams);
    ASSERT_TRUE(r);
    auto frame = fresh(**r);
    const Surface& s = frame.picture.get();
    for (std::uint32_t y = 0; y < s.height; y += 7)
      for (std::uint32_t x = 0; x < s.width; x += 13) {
        auto p = at(s, x, y);
        // Exact limited-range black, with no margin. The windows are white or green, so anything
        // that got through would show up well above 16.
        ASSERT_TRUE(p.y == 16 && p.u == 128 && p.v == 128) << x << "," << y << " window " << window;
      }
  }
  // Proves the lookup was asked, so the black pictures are tied to its failure.
  EXPECT_GT(asked, 0);
}

TEST_F(X11SourceTest, TheCursorIsMappedIntoThePicture) {
  auto source = open({SourceSpec::Display{}}, 1280, 720);
  ASSERT_TRUE(source);
  client->warp(960, 540);
  auto f = fresh(*source);
  EXPECT_EQ(f.cursor_x, 640);
  EXPECT_EQ(f.cursor_y, 360);
  EXPECT_TRUE(f.cursor_visible);
  EXPECT_FALSE(f.cursor_outside);

  // A window's right edge is outside it.
  auto w = client->window(100, 100, 200, 100, 0x0000ff);
  auto ws = open({SourceSpec::Window{w}}, 400, 200);
  ASSERT_TRUE(ws);
  // The window starts at (100, 100) and is doubled: (300 − 100) × 2 = 400 and (150 − 100) × 2 =
  // 100. It covers x from 100 to 299, so 300 is outside and 299 inside.
  client->warp(300, 150);
  auto g = fresh(*ws);
  EXPECT_EQ(g.cursor_x, 400);
  EXPECT_EQ(g.cursor_y, 100);
  EXPECT_TRUE(g.cursor_outside);
  client->warp(299, 150);
  EXPECT_FALSE(fresh(*ws).cursor_outside);
}

TEST_F(X11SourceTest, TheCursorImageComesOncePerShapeScaledWithStraightAlpha) {
  auto w = client->window(600, 600, 320, 180, 0x808080);
  client->warp(700, 650);
  // Premultiplied alpha 0x80 over red 0x40, green 0x20: straight 128, 64, 0.
  client->set_cursor(w, std::vector<std::uint32_t>(32 * 32, 0x80402000u), 32, 32, 4, 8);
  auto source = open({SourceSpec::Window{w}}, 1280, 720);  // scaled by 4: 128 pixels
  ASSERT_TRUE(source);
  std::optional<CursorImage> img;
  // A shape is handed out once, so the image is kept as soon as it has the expected width, 32 × 4
  // = 128; another shape seen first is thrown away and the wait goes on.
  for (int i = 0; i < 200 && !img; ++i) {
    ASSERT_TRUE(source->next_frame(kWait));
    img = source->cursor();
    if (img && img->width != 128) img.reset();  // the root cursor before ours showed
  }
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 128u);
  EXPECT_EQ(img->height, 128u);
  EXPECT_EQ(img->hot_x, 16);
  EXPECT_EQ(img->hot_y, 32);
  ASSERT_EQ(img->pixels->size(), 128u * 128 * 4);
  // Straight values are the premultiplied ones times 255/128: green 32 gives 63.75, rounded to 64,
  // and red 64 gives 127.5, rounded to 128.
  EXPECT_EQ((*img->pixels)[64 * 4 + 0], 0);    // blue
  EXPECT_EQ((*img->pixels)[64 * 4 + 1], 64);   // green
  EXPECT_EQ((*img->pixels)[64 * 4 + 2], 128);  // red
  EXPECT_EQ((*img->pixels)[64 * 4 + 3], 128);  // alpha
  EXPECT_FALSE(source->cursor());               // same shape: nothing new

  auto before = source->next_frame(kWait)->cursor_seed;
  client->set_cursor(w, std::vector<std::uint32_t>(16 * 16, 0xff0000ffu), 16, 16, 0, 0);
  std::optional<CursorImage> next;
  for (int i = 0; i < 200 && !next; ++i) {
    auto f = source->next_frame(kWait);
    ASSERT_TRUE(f);
    // Asked right after the frame, so the seed compared below belongs to the frame with which the
    // new shape appeared.
    next = source->cursor();
    if (next) {
      EXPECT_NE(f->cursor_seed, before);
    }
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 64u);
  EXPECT_EQ((*next->pixels)[0], 255);  // opaque blue stays as it is
}

TEST_F(X11SourceTest, ACursorDrawnIntoThePictureIsBlendedAtThePointer) {
  auto w = client->window(0, 0, 400, 300, 0xff0000);
  client->warp(100, 100);
  // Opaque green with its hot spot in the middle; a 6 × 6 corner is clear.
  std::vector<std::uint32_t> px(16 * 16, 0xff00ff00u);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) px[std::size_t(y) * 16 + x] = 0;
  // The hot spot (8, 8) sits on the pointer at (100, 100), so the cursor covers 92 to 107 and its
  // clear corner 92 to 97. The probe at 94 must therefore show the window's red.
  client->set_cursor(w, px, 16, 16, 8, 8);
  auto source = open({SourceSpec::Window{w}}, 400, 300);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->reconfigure({std::nullopt, 30, 1, true, false}));
  auto f = fresh(*source);
  expect_colour(f.picture.get(), 100, 100, 0x00ff00);
  expect_colour(f.picture.get(), 60, 60, 0xff0000);
  expect_colour(f.picture.get(), 94, 94, 0xff0000);  // the clear corner
}

TEST_F(X11SourceTest, AServerThatGoesAwayLosesAccessForGood) {
  // A server of this test's own, because killing the shared one would fail the tests that run
  // after it.
  brindlet_capture_mac::testing::Xvfb own;
  ASSERT_TRUE(own.start(*brindlet_capture_mac::testing::find_xvfb(), "640x480x24"));
  options.display = own.display;
  auto source = open({SourceSpec::Display{}}, 640, 480);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->next_frame(kWait));
  ::kill(own.pid, SIGKILL);
  std::optional<CaptureError> error;
  // A timeout only says that no picture came in time, so it is passed over until the lasting error
  // turns up.
  for (int i = 0; i < 50 && !error; ++i)
    if (auto f = source->next_frame(kWait); !f && !std::holds_alternative<CaptureError::Timeout>(f.error().value))
      error = f.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(capture_error_text(*error), "capture access lost (desktop switch, UAC, display reconfiguration)");
  EXPECT_EQ(capture_error_text(source->next_frame(1ms).error()), capture_error_text(*error));
}

}  // namespace
