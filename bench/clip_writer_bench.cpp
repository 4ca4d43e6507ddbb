// Writing a 120 s clip (8 Mbit/s video at 60 fps, 20 ms Opus packets) into one MP4
// buffer, against the baseline of copying the same sample bytes into one buffer
// with memcpy, in the same binary. Both build a fresh buffer each time.
#include <brindlet_clips/mp4_writer.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using namespace brindlet_clips;

constexpr std::uint64_t kSeconds = 120;
constexpr std::uint64_t kFps = 60;
constexpr std::uint64_t kBitsPerSecond = 8'000'000;
constexpr std::uint64_t kFirstUs = 3'600'000'000;

// Keyframes every 2 s at eight times a frame's share; the other frames share the rest.
const ClipMedia& clip() {
  static const ClipMedia c = [] {
    ClipMedia m;
    m.sps = {0x67, 100, 0, 31, 0xAC, 0xD9, 0x40, 0x50};
    m.pps = {{0x68, 0xEB, 0xE3, 0xCB}};
    m.width = 1920;
    m.height = 1080;
    m.channels = 2;
    const std::uint64_t per_frame = kBitsPerSecond / 8 / kFps;
    const std::uint64_t gop = 2 * kFps;
    const std::uint64_t key_size = 8 * per_frame;
    const std::uint64_t other_size = (gop * per_frame - key_size) / (gop - 1);
    for (std::uint64_t i = 0; i < kSeconds * kFps; ++i) {
      const bool key = i % gop == 0;
      ClipSample s;
      s.data.assign(key ? key_size : other_size, static_cast<std::uint8_t>(i));
      s.time_us = kFirstUs + i * 1'000'000 / kFps;
      s.key = key;
      m.video.push_back(std::move(s));
    }
    m.audio.emplace();
    for (std::uint64_t i = 0; i < kSeconds * 50; ++i) {
      ClipSample s;
      s.data.assign(160, static_cast<std::uint8_t>(i));
      s.data[0] = 0xFC;  // CELT fullband 20 ms, stereo
      s.time_us = kFirstUs + i * 20'000;
      m.audio->push_back(std::move(s));
    }
    m.end_us = kFirstUs + kSeconds * 1'000'000;
    return m;
  }();
  return c;
}

std::uint64_t sample_bytes(const ClipMedia& m) {
  std::uint64_t total = 0;
  for (const auto& s : m.video) total += s.data.size();
  for (const auto& s : *m.audio) total += s.data.size();
  return total;
}

void BM_Mp4Write(benchmark::State& state) {
  const ClipMedia& m = clip();
  for (auto _ : state) {
    std::vector<std::uint8_t> file = Mp4Writer::write(m);
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_bytes(m)));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const ClipMedia& m = clip();
  const std::uint64_t total = sample_bytes(m);
  for (auto _ : state) {
    // Left uninitialised, as the writer's reserved buffer is: each byte is written once.
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    std::uint8_t* p = out.get();
    for (const auto& s : m.video) {
      std::memcpy(p, s.data.data(), s.data.size());
      p += s.data.size();
    }
    for (const auto& s : *m.audio) {
      std::memcpy(p, s.data.data(), s.data.size());
      p += s.data.size();
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mp4Write)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
