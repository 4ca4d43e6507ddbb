// The X11 marks panel against a real X server (an Xvfb of the test's own, with no
// compositing manager unless the test plays one): what reaches the screen, where
// the pointer goes, and the Draw hot key.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <brindlet_capture_mac_testing/xvfb.hpp>

#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/platform/x11_platform.hpp"
#include "support/main_loop_thread.hpp"

namespace {

namespace bp = brindlet_app_host::platform;

// The panel's place and the test window's, on a 1440 × 900 screen.
constexpr int overlay_x11_px = 100, overlay_x11_py = 80, overlay_x11_pw = 400, overlay_x11_ph = 300;
constexpr int overlay_x11_bx = 50, overlay_x11_by = 40, overlay_x11_bw = 600, overlay_x11_bh = 450;

// What the test window shows at its pixel (x, y): blue, green, red.
std::array<std::uint8_t, 3> overlay_x11_pattern(int x, int y) {
  return {static_cast<std::uint8_t>((x + y) & 0xff), static_cast<std::uint8_t>((y * 5) & 0xff),
          static_cast<std::uint8_t>((x * 3) & 0xff)};
}

// The picture's three zones around its centre: an opaque red disc, a ring of
// premultiplied (100, 0, 0, 200), and a faint (50, 0, 0, 50) elsewhere.
enum class OverlayX11Zone { disc, ring, faint };
OverlayX11Zone overlay_x11_zone(int x, int y) {
  const int dx = x - overlay_x11_pw / 2, dy = y - overlay_x11_ph / 2, d2 = dx * dx + dy * dy;
  if (d2 <= 60 * 60) return OverlayX11Zone::disc;
  if (d2 <= 70 * 70) return OverlayX11Zone::ring;
  return OverlayX11Zone::faint;
}

std::vector<std::uint8_t> overlay_x11_disc_picture() {
  std::vector<std::uint8_t> px(std::size_t{overlay_x11_pw} * overlay_x11_ph * 4);
  for (int y = 0; y < overlay_x11_ph; ++y)
    for (int x = 0; x < overlay_x11_pw; ++x) {
      auto* p = &px[(std::size_t(y) * overlay_x11_pw + x) * 4];
      switch (overlay_x11_zone(x, y)) {
        case OverlayX11Zone::disc: p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255; break;
        case OverlayX11Zone::ring: p[0] = 100, p[1] = 0, p[2] = 0, p[3] = 200; break;
        case OverlayX11Zone::faint: p[0] = 50, p[1] = 0, p[2] = 0, p[3] = 50; break;
      }
    }
  return px;
}

// The test's own X client: the patterned window below the panel, screen grabs,
// key grabs, and the selection a compositing manager would hold.
struct OverlayX11Client {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t below = 0;

  explicit OverlayX11Client(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~OverlayX11Client() { xcb_disconnect(c); }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // The test window, painted with `overlay_x11_pattern`, taking button presses.
  void paint_below() {
    const int w = overlay_x11_bw, h = overlay_x11_bh;
    xcb_pixmap_t pix = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pix, screen->root, w, h);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pix, 0, nullptr);
    std::vector<std::uint8_t> rows(std::size_t(w) * 4 * 50);
    for (int y0 = 0; y0 < h; y0 += 50) {
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < w; ++x) {
          auto bgr = overlay_x11_pattern(x, y0 + y);
          std::memcpy(&rows[(std::size_t(y) * w + x) * 4], bgr.data(), 3);
        }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, w, 50, 0, y0, 0, screen->root_depth, rows.size(),
                    rows.data());
    }
    below = xcb_generate_id(c);
    std::uint32_t values[] = {pix, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, below, screen->root, overlay_x11_bx, overlay_x11_by, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, below);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pix);
    sync();
  }

  // The screen's pixels in the panel's rectangle: blue, green, red, x.
  std::vector<std::uint8_t> grab_panel_rect() {
    auto* r = xcb_get_image_reply(c,
                                  xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, overlay_x11_px,
                                                overlay_x11_py, overlay_x11_pw, overlay_x11_ph, ~0u),
                                  nullptr);
    if (!r) return {};
    auto* d = xcb_get_image_data(r);
    std::vector<std::uint8_t> out(d, d + xcb_get_image_data_length(r));
    std::free(r);
    return out;
  }

  // Presses of a button on the test window since the last call, as (x, y).
  std::vector<std::pair<int, int>> presses_below() {
    std::vector<std::pair<int, int>> out;
    while (auto* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        if (b->event == below) out.emplace_back(b->event_x, b->event_y);
      }
      std::free(ev);
    }
    return out;
  }

  xcb_keycode_t keycode_p() {
    xcb_keycode_t code = 0;
    if (auto* syms = xcb_key_symbols_alloc(c)) {
      if (auto* kc = xcb_key_symbols_get_keycode(syms, 0x0070)) {
        code = kc[0];
        std::free(kc);
      }
      xcb_key_symbols_free(syms);
    }
    return code;
  }

  // Plays a compositing manager: owns the screen's _NET_WM_CM_S0 selection.
  void own_compositor_selection() {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    xcb_set_selection_owner(c, w, a->atom, XCB_CURRENT_TIME);
    std::free(a);
    sync();
  }
};

template <class F>
bool overlay_x11_eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct OverlayX11Capture : bp::ExcludedWindowsListener {
  bool apply_excluded(const std::vector<std::uint32_t>&) override { return true; }
};

// The suite's X server, started on first use and stopped when the process ends:
// kept for the whole run, so that no later server of the same process takes its
// display number (the platform's still pictures keep connections by that name).
brindlet_capture_mac::testing::Xvfb* overlay_x11_server() {
  static const std::unique_ptr<brindlet_capture_mac::testing::Xvfb> server = [] {
    auto exe = brindlet_capture_mac::testing::find_xvfb();
    auto x = std::make_unique<brindlet_capture_mac::testing::Xvfb>();
    if (!exe || !x->start(*exe)) x.reset();
    return x;
  }();
  return server.get();
}

// A second server, without MIT-SHM, for the way through the socket.
brindlet_capture_mac::testing::Xvfb* overlay_x11_server_without_shm() {
  static const std::unique_ptr<brindlet_capture_mac::testing::Xvfb> server = [] {
    auto exe = brindlet_capture_mac::testing::find_xvfb();
    auto x = std::make_unique<brindlet_capture_mac::testing::Xvfb>();
    if (!exe || !x->start(*exe, "1440x900x24", {"-extension", "MIT-SHM"})) x.reset();
    return x;
  }();
  return server.get();
}

class X11MarksOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brindlet_capture_mac::testing::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    server_ = overlay_x11_server();
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    client = std::make_unique<OverlayX11Client>(server_->display);
  }
  std::shared_ptr<bp::X11Platform> open(bp::MainLoop& loop, bool test = false) {
    auto p = bp::X11Platform::open(server_->display, nullptr, test, loop, excluded);
    EXPECT_TRUE(p->connected());
    return p;
  }
  int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + server_->display + " xdotool " + args + " >/dev/null 2>&1").c_str());
  }
  static bp::OverlayPlace panel_place() {
    return {double(overlay_x11_px), double(overlay_x11_py), double(overlay_x11_pw), double(overlay_x11_ph)};
  }

  brindlet_capture_mac::testing::Xvfb* server_ = nullptr;
  bp::ExcludedWindows excluded;
  std::unique_ptr<OverlayX11Client> client;
};

// The test window's pixel under panel pixel (x, y).
std::array<std::uint8_t, 3> overlay_x11_below(int x, int y) {
  return overlay_x11_pattern(x + overlay_x11_px - overlay_x11_bx, y + overlay_x11_py - overlay_x11_by);
}

std::array<std::uint8_t, 3> overlay_x11_at(const std::vector<std::uint8_t>& grab, int x, int y) {
  const auto* p = &grab[(std::size_t(y) * overlay_x11_pw + x) * 4];
  return {p[0], p[1], p[2]};
}

// How many pixels of the panel's rectangle differ from the disc picture shown
// by a shaped panel over the test window (the first few are reported).
int overlay_x11_wrong_disc_pixels(const std::vector<std::uint8_t>& grab) {
  if (grab.size() != std::size_t(overlay_x11_pw) * overlay_x11_ph * 4) return -1;
  int wrong = 0;
  for (int y = 0; y < overlay_x11_ph; ++y)
    for (int x = 0; x < overlay_x11_pw; ++x) {
      std::array<std::uint8_t, 3> want{};
      switch (overlay_x11_zone(x, y)) {
        case OverlayX11Zone::disc: want = {0, 0, 255}; break;
        // Shown at full strength: 100 × 255 / 200, rounded.
        case OverlayX11Zone::ring: want = {0, 0, 128}; break;
        // Too faint to be in the shape: the window below, exactly.
        case OverlayX11Zone::faint: want = overlay_x11_below(x, y); break;
      }
      if (overlay_x11_at(grab, x, y) != want && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << x << "," << y << " is not as shown";
    }
  return wrong;
}


TEST_F(X11MarksOverlayTest, ShowsPaintedPixelsOverTheScreenAndOnlyThem) {
  client->paint_below();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  const auto picture = overlay_x11_disc_picture();
  ASSERT_TRUE(panel->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, false));

  auto grab = client->grab_panel_rect();
  EXPECT_EQ(overlay_x11_wrong_disc_pixels(grab), 0);

  // Shown again at the same place with nothing painted: the screen shows through.
  const std::vector<std::uint8_t> clear(picture.size(), 0);
  ASSERT_TRUE(panel->show(panel_place(), clear, overlay_x11_pw, overlay_x11_ph, false));
  grab = client->grab_panel_rect();
  EXPECT_EQ(overlay_x11_at(grab, 200, 150), overlay_x11_below(200, 150));

  ASSERT_TRUE(panel->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, false));
  // Covered by another window and uncovered again: the panel paints itself back.
  xcb_window_t cover = xcb_generate_id(client->c);
  std::uint32_t cover_values[] = {0x00ff00, 1};
  xcb_create_window(client->c, XCB_COPY_FROM_PARENT, cover, client->screen->root, overlay_x11_px, overlay_x11_py,
                    overlay_x11_pw, overlay_x11_ph, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, client->screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, cover_values);
  xcb_map_window(client->c, cover);
  client->sync();
  EXPECT_EQ(overlay_x11_at(client->grab_panel_rect(), 200, 150), (std::array<std::uint8_t, 3>{0, 255, 0}));
  xcb_destroy_window(client->c, cover);
  client->sync();
  EXPECT_TRUE(overlay_x11_eventually([&] {
    auto again = client->grab_panel_rect();
    return overlay_x11_at(again, 200, 150) == std::array<std::uint8_t, 3>{0, 0, 255} &&
           overlay_x11_at(again, 5, 5) == overlay_x11_below(5, 5);
  }));
  panel->hide();
  grab = client->grab_panel_rect();
  int wrong = 0;
  for (int y = 0; y < overlay_x11_ph; ++y)
    for (int x = 0; x < overlay_x11_pw; ++x) wrong += overlay_x11_at(grab, x, y) != overlay_x11_below(x, y);
  EXPECT_EQ(wrong, 0);
}

TEST_F(X11MarksOverlayTest, ACaptureWithThePanelShownIsNotBlacked) {
  client->paint_below();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  auto capture = std::make_shared<OverlayX11Capture>();
  excluded.snapshot_and_listen(capture);
  const auto picture = overlay_x11_disc_picture();
  ASSERT_TRUE(panel->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, false));
  EXPECT_FALSE(panel->excluded_ok());
  EXPECT_TRUE(excluded.snapshot().empty());
  auto listing = p->sources();
  ASSERT_FALSE(listing.displays.empty());
  auto still = p->picture(listing.displays[0], 1440, 900);
  ASSERT_TRUE(still);
  ASSERT_EQ(still->width, 1440u);
  // The disc's centre and a faint pixel, in the shared picture as on the screen.
  auto at = [&](int x, int y) {
    const auto* px = &still->pixels[(std::size_t(y) * still->width + x) * 4];
    return std::array<std::uint8_t, 3>{px[0], px[1], px[2]};
  };
  EXPECT_EQ(at(overlay_x11_px + 200, overlay_x11_py + 150), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(at(overlay_x11_px + 5, overlay_x11_py + 5), overlay_x11_below(5, 5));
  // The panel's own windows are never offered as sources.
  for (const auto& w : listing.windows) EXPECT_EQ(w.name.find("brindlet"), std::string::npos) << w.name;
  panel->hide();
  EXPECT_TRUE(panel->excluded_ok());
}

TEST_F(X11MarksOverlayTest, ClicksPassThroughUnlessDrawingThenBecomePointerEvents) {
  client->paint_below();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  std::mutex mutex;
  std::vector<bp::MarksPointerEvent> events;
  panel->set_input(std::make_shared<std::function<void(const bp::MarksPointerEvent&)>>(
      [&](const bp::MarksPointerEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
      }));
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return events;
  };
  const auto picture = overlay_x11_disc_picture();

  // Not drawing: a click on the disc reaches the window below.
  ASSERT_TRUE(panel->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, false));
  client->presses_below();
  ASSERT_EQ(xdotool("mousemove 300 230 click 1"), 0);
  std::vector<std::pair<int, int>> below;
  EXPECT_TRUE(overlay_x11_eventually([&] {
    for (auto& b : client->presses_below()) below.push_back(b);
    return !below.empty();
  }));
  EXPECT_EQ(below, (std::vector<std::pair<int, int>>{{300 - overlay_x11_bx, 230 - overlay_x11_by}}));
  EXPECT_TRUE(seen().empty());

  // Drawing: the panel takes the pointer, in its own coordinates.
  ASSERT_TRUE(panel->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, true));
  ASSERT_EQ(xdotool("mousemove 150 130"), 0);
  ASSERT_EQ(xdotool("mousedown 1"), 0);
  ASSERT_EQ(xdotool("mousemove 160 140"), 0);
  ASSERT_EQ(xdotool("mouseup 1"), 0);
  ASSERT_EQ(xdotool("mousemove 700 700"), 0);
  ASSERT_TRUE(overlay_x11_eventually([&] {
    auto e = seen();
    return !e.empty() && std::holds_alternative<bp::MarksPointerEvent::Exit>(e.back().value);
  }));
  auto got = seen();
  // Moves before the press (the pointer arriving) are not down.
  std::size_t first = 0;
  while (first < got.size() && std::holds_alternative<bp::MarksPointerEvent::Move>(got[first].value)) {
    EXPECT_FALSE(std::get<bp::MarksPointerEvent::Move>(got[first].value).down);
    ++first;
  }
  using E = bp::MarksPointerEvent;
  const std::vector<E> want{E{E::Down{std::nullopt, 50, 50}}, E{E::Move{std::nullopt, 60, 60, true}},
                            E{E::Up{60, 60}}, E{E::Exit{}}};
  EXPECT_EQ(std::vector<E>(got.begin() + std::ptrdiff_t(first), got.end()), want);
  EXPECT_TRUE(client->presses_below().empty());
  panel->hide();
}

TEST_F(X11MarksOverlayTest, TheDrawHotKeyCallsOncePerPressOrIsReportedHeld) {
  brindlet_app_host::test_support::MainLoopThread main;
  {
    auto p = open(main.loop);
    std::atomic<int> presses{0};
    auto got = p->marks_overlay()->register_hot_key(std::make_shared<std::function<void()>>([&] { ++presses; }));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(xdotool("key ctrl+alt+shift+p"), 0);
    EXPECT_TRUE(overlay_x11_eventually([&] { return presses >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(presses, 1);
  }
  // Another program holding the keys first.
  auto code = client->keycode_p();
  ASSERT_NE(code, 0);
  auto* err = xcb_request_check(
      client->c, xcb_grab_key_checked(client->c, 1, client->screen->root,
                                      XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT, code,
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(err, nullptr);
  auto p = open(main.loop);
  auto held = p->marks_overlay()->register_hot_key(std::make_shared<std::function<void()>>([] {}));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the keys are held by another program (10)");
}

TEST_F(X11MarksOverlayTest, ErrorsComeBeforeAnyWindow) {
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  const auto picture = overlay_x11_disc_picture();
  struct Case {
    bp::OverlayPlace place;
    std::size_t bytes;
    const char* want;
  } cases[] = {
      // The picture is checked first, whatever the place.
      {{-40'000, 0, 400, 300}, picture.size() - 1, "short frame"},
      {{-40'000, 0, 400, 300}, picture.size(), "the place does not fit an X window (-40000, 0, 400 x 300)"},
      {{0, 0, 40'000, 300}, picture.size(), "the place does not fit an X window (0, 0, 40000 x 300)"},
      {{0, 0, 0, 300}, picture.size(), "the place does not fit an X window (0, 0, 0 x 300)"},
  };
  for (const auto& c : cases) {
    auto got = panel->show(c.place, std::span(picture).first(c.bytes), overlay_x11_pw, overlay_x11_ph, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_TRUE(panel->excluded_ok());
  // Without the main loop.
  bp::MainLoop idle;
  auto q = open(idle);
  std::expected<void, std::string> early, keys;
  std::thread([&] {
    early = q->marks_overlay()->show(panel_place(), picture, overlay_x11_pw, overlay_x11_ph, false);
    keys = q->marks_overlay()->register_hot_key(nullptr);
  }).join();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "no AppKit main loop to draw on");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "no AppKit main loop");
}

TEST_F(X11MarksOverlayTest, WithACompositingManagerThePanelIsArgbAndUnshaped) {
  client->paint_below();
  client->own_compositor_selection();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  ASSERT_TRUE(panel->show(panel_place(), overlay_x11_disc_picture(), overlay_x11_pw, overlay_x11_ph, false));
  // No compositor really blends here, so the window's own premultiplied pixels
  // show: the disc, and the faint zone as it is stored rather than the pattern.
  auto grab = client->grab_panel_rect();
  ASSERT_FALSE(grab.empty());
  EXPECT_EQ(overlay_x11_at(grab, 200, 150), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(overlay_x11_at(grab, 5, 5), (std::array<std::uint8_t, 3>{0, 0, 50}));
  panel->hide();
}


TEST_F(X11MarksOverlayTest, APictureOfAnotherSizeIsStretchedOverThePanel) {
  client->paint_below();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  // A quarter-size picture whose left half is opaque red.
  const int w = overlay_x11_pw / 2, h = overlay_x11_ph / 2;
  std::vector<std::uint8_t> half(std::size_t(w) * h * 4, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) {
      half[(std::size_t(y) * w + x) * 4] = 255;
      half[(std::size_t(y) * w + x) * 4 + 3] = 255;
    }
  ASSERT_TRUE(panel->show(panel_place(), half, w, h, false));
  auto grab = client->grab_panel_rect();
  ASSERT_FALSE(grab.empty());
  for (int y : {0, overlay_x11_ph / 2, overlay_x11_ph - 1}) {
    EXPECT_EQ(overlay_x11_at(grab, 0, y), (std::array<std::uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(overlay_x11_at(grab, overlay_x11_pw / 2 - 1, y), (std::array<std::uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(overlay_x11_at(grab, overlay_x11_pw / 2, y), overlay_x11_below(overlay_x11_pw / 2, y));
  }
  panel->hide();
}


TEST_F(X11MarksOverlayTest, WithoutSharedMemoryThePictureGoesThroughTheSocket) {
  server_ = overlay_x11_server_without_shm();
  ASSERT_NE(server_, nullptr) << "Xvfb without MIT-SHM did not start";
  client = std::make_unique<OverlayX11Client>(server_->display);
  client->paint_below();
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  auto panel = p->marks_overlay();
  ASSERT_TRUE(panel->show(panel_place(), overlay_x11_disc_picture(), overlay_x11_pw, overlay_x11_ph, false));
  EXPECT_EQ(overlay_x11_wrong_disc_pixels(client->grab_panel_rect()), 0);
  panel->hide();
  EXPECT_EQ(overlay_x11_at(client->grab_panel_rect(), 200, 150), overlay_x11_below(200, 150));
}

}  // namespace
