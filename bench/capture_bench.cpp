// One 1080p display capture step: our XShm grab (with the own-window check) and
// NV12 conversion into a pool surface, against the bare xcb_shm_get_image +
// sws_scale calls on the same buffers. Starts its own Xvfb.
#include <brindlet_capture_mac/excluded_windows.hpp>
#include <brindlet_capture_mac_testing/xvfb.hpp>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <memory>

#include "x11/exclusion.hpp"
#include "x11/nv12_scaler.hpp"
#include "x11/shm_image.hpp"

namespace cap = brindlet_capture_mac;
namespace x11 = brindlet_capture_mac::x11;

namespace {

// These must agree with the screen size in the Xvfb start string below: both benchmarks grab the
// whole root window, and X refuses an image request that reaches outside it.
constexpr int kW = 1920, kH = 1080;

// The server and a few drawn windows, shared by both benchmarks.
struct Display {
  cap::testing::Xvfb server;
  std::unique_ptr<x11::Connection> conn;
  bool ok = false;
  // Each early return leaves `ok` false, which the benchmarks turn into a skip instead of using a
  // null connection.
  Display() {
    auto exe = cap::testing::find_xvfb();
    if (!exe || !server.start(*exe, "1920x1080x24")) return;
    conn = x11::Connection::open(server.display.c_str());
    if (!conn) return;
    std::uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    for (int i = 0; i < 4; ++i) {
      xcb_window_t w = xcb_generate_id(conn->c);
      // X reads the values in ascending order of the mask bits, so the back pixel comes first and
      // override-redirect second.
      std::uint32_t v[] = {colours[i], 1};
      xcb_create_window(conn->c, XCB_COPY_FROM_PARENT, w, conn->root, std::int16_t(i * 300), std::int16_t(i * 200),
                        900, 600, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, conn->screen->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, v);
      xcb_map_window(conn->c, w);
    }
    // Waiting for this reply flushes the queued requests and proves that the server has handled
    // them, so the windows exist before the first grab.
    std::free(xcb_get_input_focus_reply(conn->c, xcb_get_input_focus(conn->c), nullptr));
    ok = true;
  }
};

Display& display() {
  // Built on the first call, which both benchmarks make ahead of their timed loop, so the server's
  // start is never measured.
  static Display d;
  return d;
}

void BM_CaptureGrabNv12_1080p(benchmark::State& state) {
  auto& d = display();
  if (!d.ok) return state.SkipWithError("Xvfb did not start");
  x11::ShmImage img(*d.conn, kW, kH);
  if (!img.ok()) return state.SkipWithError("no MIT-SHM");
  cap::ExcludedWindows registry;  // nothing of ours on screen: one lookup of an empty list
  auto lookup = x11::rect_lookup(*d.conn);
  x11::Nv12Scaler scaler;
  auto surface = cap::Surface::nv12(kW, kH);
  const x11::Rect area{0, 0, kW, kH};
  for (auto _ : state) {
    if (!img.grab(d.conn->root, area)) return state.SkipWithError("grab failed");
    auto own = registry.snapshot();
    // With the empty registry this branch is not taken: the timing holds the snapshot, but no
    // rectangle query and no blacking.
    if (!own.empty())
      if (auto rects = lookup(own)) x11::black_rects(img.data(), kW * 4, area, *rects);
    if (!scaler.convert(img.data(), kW, kH, kW * 4, surface)) return state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(surface.luma.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureGrabNv12_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the two library calls alone, on a segment and planes of the same size.
void BM_Baseline_ShmGetImageSwsScale_1080p(benchmark::State& state) {
  auto& d = display();
  if (!d.ok) return state.SkipWithError("Xvfb did not start");
  auto* c = d.conn->c;
  // Four bytes a pixel: 1920 × 1080 × 4 = 8,294,400 bytes.
  int id = ::shmget(IPC_PRIVATE, std::size_t(kW) * kH * 4, IPC_CREAT | 0600);
  auto* data = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
  ::shmctl(id, IPC_RMID, nullptr);
  xcb_shm_seg_t seg = xcb_generate_id(c);
  // The checked attach waits for the server's answer, so the segment is attached before the first
  // grab. The last argument, 0, leaves it writable, as the server has to store pixels in it.
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, std::uint32_t(id), 0)));
  SwsContext* sws =
      sws_getContext(kW, kH, AV_PIX_FMT_BGR0, kW, kH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Full-range RGB in (1), limited-range BT.709 out (0). Brightness stays 0, and 1 << 16 is 1.0 in
  // 16.16 fixed point for contrast and saturation.
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  auto surface = cap::Surface::nv12(kW, kH);
  for (auto _ : state) {
    // The reply carries only metadata, but once it is here the pixels are in the segment, so the
    // conversion must not start earlier.
    auto* r = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, d.conn->root, 0, 0, kW, kH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    std::free(r);
    const std::uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
    const int src_stride[4] = {kW * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {surface.luma.data(), surface.chroma.data(), nullptr, nullptr};
    // NV12 chroma has 960 two-byte pairs a row, so its stride is 1920 bytes like the luma's.
    const int dst_stride[4] = {kW, kW, 0, 0};
    sws_scale(sws, src, src_stride, 0, kH, dst, dst_stride);
    benchmark::DoNotOptimize(surface.luma.data());
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(sws);
  xcb_shm_detach(c, seg);
  // Another round trip, so that the server has handled the detach before the local mapping goes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  ::shmdt(data);
}
BENCHMARK(BM_Baseline_ShmGetImageSwsScale_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
