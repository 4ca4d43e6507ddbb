// Making a clip from rewind: `ClipMaker::gather` (the walk under per-unit read locks
// plus `annexb_to_sample` of every access unit) of 30 s of a 60 fps, 8 Mbit/s
// track from a full ring, against the baseline: copying the same payloads out of
// the same ring one unit at a time, each into a buffer of its own. Units are
// Annex B as the encoder writes them (delimiter, parameter sets on keyframes, one
// slice of random bytes free of start codes), a keyframe every 2 s. Goal: gather
// at 0.6× the baseline's throughput or better.
#include <benchmark/benchmark.h>

#include <brindlet_clips/maker.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace br = brindlet_rewind;

constexpr int kFrames = 30 * 60;
constexpr std::size_t kFrameBytes = 8'000'000 / 8 / 60;

// A keeper holding 30 s of the track, made once.
std::shared_ptr<br::Rewind> bench_keeper() {
  static const std::shared_ptr<br::Rewind> keeper = [] {
    auto k = std::make_shared<br::Rewind>(4'000'000'000);
    br::RewindSettings s;
    s.track = "video.main";
    s.length_s = 30;
    s.on = true;
    k->set_settings(s);
    brindlet_pipeline::VideoMedia video;
    video.bitrate_kbps = 8'000;
    video.fps = {60, 1};
    video.size = {1920, 1080};
    const auto ring = k->ring_for("video.main", brindlet_pipeline::TrackMedia{video});
    std::mt19937 random(7);
    std::vector<std::uint8_t> unit;
    for (int i = 0; i < kFrames; ++i) {
      const bool key = i % 120 == 0;
      unit = {0, 0, 0, 1, 0x09, 0xF0};
      if (key) {
        for (std::uint8_t b : {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}) {
          unit.push_back(b);
        }
      }
      for (std::uint8_t b : {0, 0, 0, 1}) unit.push_back(b);
      unit.push_back(key ? 0x65 : 0x41);
      // Slice bytes never 0: no start code inside, as emulation prevention ensures.
      while (unit.size() < kFrameBytes) unit.push_back(static_cast<std::uint8_t>(1 + random() % 255));
      br::RewindEntry e;
      e.time_us = 1'000'000 + static_cast<std::uint64_t>(i) * 1'000'000 / 60;
      e.flags = static_cast<std::uint8_t>(br::unit_flags::counted | (key ? br::unit_flags::anchor : 0));
      ring->write()->push(e, unit);
    }
    return k;
  }();
  return keeper;
}

void BM_ClipGather30s(benchmark::State& state) {
  const auto keeper = bench_keeper();
  std::size_t samples = 0;
  for (auto _ : state) {
    auto clip = brindlet_clips::ClipMaker::gather(*keeper, 30);
    if (!clip) state.SkipWithError("no clip");
    samples = clip ? clip->video.size() : 0;
    benchmark::DoNotOptimize(clip);
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames *
                          static_cast<std::int64_t>(kFrameBytes));
}

void BM_RingCopyOut30s(benchmark::State& state) {
  const auto keeper = bench_keeper();
  const auto ring = keeper->ring("video.main");
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> units;
    units.reserve(kFrames);
    std::uint64_t end = 0;
    {
      auto r = ring->read();
      end = r->end();
    }
    for (std::uint64_t seq = 0; seq < end; ++seq) {
      std::vector<std::uint8_t> payload;
      auto r = ring->read();
      (void)r->read(seq, payload);
      units.push_back(std::move(payload));
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames *
                          static_cast<std::int64_t>(kFrameBytes));
}

BENCHMARK(BM_ClipGather30s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingCopyOut30s)->Unit(benchmark::kMillisecond);

}  // namespace
