// A 320 × 180 source picture to JPEG: the host's encoder against a bare
// tjCompress2 call with the same settings on the same pixels.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "brindlet_app_host/platform/picture.hpp"

using brindlet_app_host::platform::Picture;

namespace {

// A screen-like picture: smooth areas, hard edges and some text-like noise.
Picture screen_like() {
  Picture p;
  p.width = 320;
  p.height = 180;
  p.pixels.resize(320 * 180 * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < 180; ++y)
    for (std::uint32_t x = 0; x < 320; ++x) {
      auto* px = &p.pixels[(y * 320 + x) * 4];
      seed = seed * 1664525 + 1013904223;
      bool panel = x > 40 && x < 200 && y > 30 && y < 150;
      std::uint8_t noise = (panel && (seed >> 28) > 11) ? 120 : 0;
      px[0] = static_cast<std::uint8_t>(panel ? 240 - noise : x * 255 / 320);
      px[1] = static_cast<std::uint8_t>(panel ? 240 - noise : y * 255 / 180);
      px[2] = static_cast<std::uint8_t>(panel ? 240 - noise : 90);
      px[3] = 255;
    }
  return p;
}

void BM_HostPictureJpeg(benchmark::State& state) {
  auto pic = screen_like();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = brindlet_app_host::platform::encode_picture_jpeg(pic);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HostPictureJpeg);

// Baseline: one reused compressor and output buffer, nothing else.
void BM_BareTjCompress2(benchmark::State& state) {
  auto pic = screen_like();
  tjhandle h = tjInitCompress();
  unsigned long capacity = tjBufSize(320, 180, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    size = capacity;
    tjCompress2(h, pic.pixels.data(), 320, 320 * 4, 180, TJPF_BGRX, &buf, &size, TJSAMP_420, 70, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  tjFree(buf);
  tjDestroy(h);
}
BENCHMARK(BM_BareTjCompress2);

}  // namespace
