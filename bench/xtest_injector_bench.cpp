// Pointer moves posted through `XTestInjector` (clamping into the view, one
// XTEST request and a flush per move) against the bare request and flush on
// the same connection, on an Xvfb of the benchmark's own. Every 1,000 moves
// both wait for the server to have handled them, so that the figure is what
// the server takes in, not what the socket buffers.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_input_mac/xtest_injector.hpp"

namespace {

namespace bi = brindlet_input;
constexpr int batch = 1000;

struct Server {
  brindlet_capture_mac::testing::Xvfb xvfb;
  std::unique_ptr<brindlet_input_mac::XTestInjector> injector;
};

Server* server() {
  static std::unique_ptr<Server> s = [] {
    auto out = std::make_unique<Server>();
    const auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe || !out->xvfb.start(*exe, "1920x1080x24")) return std::unique_ptr<Server>();
    out->injector = brindlet_input_mac::XTestInjector::open(out->xvfb.display.c_str());
    if (out->injector->unavailable()) return std::unique_ptr<Server>();
    return out;
  }();
  return s.get();
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void BM_XTestInjectorMoves(benchmark::State& state) {
  Server* s = server();
  if (!s) {
    state.SkipWithError("no Xvfb with XTEST");
    return;
  }
  const bi::RegionPair region{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  xcb_connection_t* c = s->injector->connection()->c;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->injector->mouse_absolute(region, float(100 + i % 1000), float(100 + i % 700)));
    if (++i % batch == 0) sync(c);
  }
  sync(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XTestInjectorMoves)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareFakeInputMoves(benchmark::State& state) {
  Server* s = server();
  if (!s) {
    state.SkipWithError("no Xvfb with XTEST");
    return;
  }
  auto* conn = s->injector->connection();
  xcb_connection_t* c = conn->c;
  int i = 0;
  for (auto _ : state) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, conn->root, std::int16_t(100 + i % 1000),
                        std::int16_t(100 + i % 700), 0);
    xcb_flush(c);
    if (++i % batch == 0) sync(c);
  }
  sync(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareFakeInputMoves)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
