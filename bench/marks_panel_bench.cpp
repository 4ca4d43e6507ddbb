// One 1920 × 1080 picture of marks shown in the X11 marks panel (the hop to the
// main thread, un-premultiplying, the bounding shape, the upload and a round
// trip) against a bare xcb_put_image of the same bytes into a window of the same
// size followed by the same round trip, on an Xvfb of the benchmark's own and
// without a compositing manager (the shaped panel).
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/platform/x11_platform.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"

namespace {

namespace bp = brindlet_app_host::platform;
constexpr int panel_w = 1920, panel_h = 1080;

struct Server {
  brindlet_capture_mac::testing::Xvfb xvfb;
  bp::MainLoop loop;
  std::thread main;
  bp::ExcludedWindows excluded;
  std::shared_ptr<bp::X11Platform> platform;
  std::vector<std::uint8_t> picture;
  ~Server() {
    platform.reset();
    loop.stop();
    if (main.joinable()) main.join();
  }
};

// Strokes and dots as the painter leaves them: a few percent of the pixels, with
// soft (partly transparent) edges, the rest fully transparent.
std::vector<std::uint8_t> marks_picture() {
  std::vector<std::uint8_t> px(std::size_t{panel_w} * panel_h * 4, 0);
  auto put = [&](int x, int y, std::uint8_t a) {
    auto* p = &px[(std::size_t(y) * panel_w + x) * 4];
    p[0] = a;  // premultiplied red
    p[3] = a;
  };
  for (int s = 0; s < 12; ++s) {
    const int y0 = 60 + s * 85;
    for (int x = 100; x < 1800; ++x) {
      const int yc = y0 + (x / 7) % 40;
      for (int dy = -4; dy <= 4; ++dy) put(x, yc + dy, dy == -4 || dy == 4 ? 100 : 255);
    }
  }
  for (int d = 0; d < 30; ++d) {
    const int cx = 80 + d * 60, cy = 1000;
    for (int y = cy - 20; y <= cy + 20; ++y)
      for (int x = cx - 20; x <= cx + 20; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 400) put(x, y, 255);
  }
  return px;
}

Server* server() {
  static std::unique_ptr<Server> s = [] {
    auto out = std::make_unique<Server>();
    const auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe || !out->xvfb.start(*exe, "1920x1080x24")) return std::unique_ptr<Server>();
    out->main = std::thread([raw = out.get()] { raw->loop.run(); });
    while (!out->loop.running()) std::this_thread::yield();
    out->platform = bp::X11Platform::open(out->xvfb.display, nullptr, false, out->loop, out->excluded);
    if (!out->platform->connected()) return std::unique_ptr<Server>();
    out->picture = marks_picture();
    return out;
  }();
  return s.get();
}

void round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void BM_MarksPanelShow1080p(benchmark::State& state) {
  Server* s = server();
  if (!s) return state.SkipWithError("no Xvfb");
  auto panel = s->platform->marks_overlay();
  const bp::OverlayPlace place{0, 0, panel_w, panel_h};
  for (auto _ : state) {
    auto shown = panel->show(place, s->picture, panel_w, panel_h, false);
    if (!shown) return state.SkipWithError(shown.error().c_str());
  }
  panel->hide();
  state.SetBytesProcessed(state.iterations() * std::int64_t(s->picture.size()));
}
BENCHMARK(BM_MarksPanelShow1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BarePutImage1080p(benchmark::State& state) {
  Server* s = server();
  if (!s) return state.SkipWithError("no Xvfb");
  xcb_connection_t* c = xcb_connect(s->xvfb.display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t values[] = {1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, panel_w, panel_h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  round_trip(c);
  for (auto _ : state) {
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, panel_w, panel_h, 0, 0, 0, screen->root_depth,
                  static_cast<std::uint32_t>(s->picture.size()), s->picture.data());
    round_trip(c);
  }
  xcb_disconnect(c);
  state.SetBytesProcessed(state.iterations() * std::int64_t(s->picture.size()));
}
BENCHMARK(BM_BarePutImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
