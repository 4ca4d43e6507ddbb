// Import of a decoded 1920 × 1080 10-bit 4:2:0 picture in memory: converting
// its samples into the plane textures' bytes, and converting and uploading
// them (on Mesa's software rasteriser through EGL, where the upload is a copy
// in memory too), beside a memcpy of the picture's bytes. Bytes per second
// count the picture's samples (3,110,400 of 2 bytes); the goal is at least
// half the memcpy's throughput for convert and upload together.
#include <benchmark/benchmark.h>

#include <brindlet_player_decode/vt.hpp>
#include <brindlet_player_present/gpu.hpp>
#include <brindlet_player_present/import.hpp>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace bpp = brindlet_player_present;
using brindlet_player_decode::MemoryPicture;

namespace {

const MemoryPicture& bench_picture() {
  static const MemoryPicture picture = [] {
    MemoryPicture p;
    p.width = 1920;
    p.height = 1080;
    p.bit_depth = 10;
    std::mt19937 rng(10);
    p.y.resize(1920 * 1080);
    p.cb.resize(960 * 540);
    p.cr.resize(960 * 540);
    for (auto* plane : {&p.y, &p.cb, &p.cr})
      for (auto& s : *plane) s = static_cast<std::uint16_t>(64 + rng() % 877);
    return p;
  }();
  return picture;
}

std::int64_t bench_bytes() {
  const MemoryPicture& p = bench_picture();
  return static_cast<std::int64_t>((p.y.size() + p.cb.size() + p.cr.size()) * 2);
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const MemoryPicture& p = bench_picture();
  std::vector<std::uint16_t> out(p.y.size() + p.cb.size() + p.cr.size());
  for (auto _ : state) {
    std::memcpy(out.data(), p.y.data(), p.y.size() * 2);
    std::memcpy(out.data() + p.y.size(), p.cb.data(), p.cb.size() * 2);
    std::memcpy(out.data() + p.y.size() + p.cb.size(), p.cr.data(), p.cr.size() * 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bench_bytes());
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMicrosecond);

void BM_Convert(benchmark::State& state) {
  bpp::PicturePlanes planes;
  for (auto _ : state) {
    if (!bpp::convert_picture(bench_picture(), bpp::PictureLayout::BiPlanar420, true, 16384, planes)) {
      state.SkipWithError("conversion refused");
      return;
    }
    benchmark::DoNotOptimize(planes.plane0.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bench_bytes());
}
BENCHMARK(BM_Convert)->Unit(benchmark::kMicrosecond);

void BM_ConvertAndUpload(benchmark::State& state) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  auto gpu = bpp::start_offscreen_gpu();
  if (!gpu) {
    state.SkipWithError(gpu.error().text().c_str());
    return;
  }
  {
    bpp::PictureImport import;
    std::uint64_t frame = 0;
    for (auto _ : state) {
      if (!import.import(bench_picture(), bpp::PictureLayout::BiPlanar420, true, ++frame)) {
        state.SkipWithError("import refused");
        break;
      }
      // The upload is done when the driver has the bytes, not when it returns.
      glFinish();
    }
  }
  state.SetBytesProcessed(state.iterations() * bench_bytes());
}
BENCHMARK(BM_ConvertAndUpload)->Unit(benchmark::kMicrosecond);

}  // namespace
