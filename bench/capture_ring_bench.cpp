// The system sound's capture path beside its baselines:
// - the capture ring: one 1,024-frame stereo chunk written by the producer and
//   drained by the consumer, against memcpy of the same bytes in and out;
// - 44.1 → 48 kHz through `Resampler` (10 ms stereo chunks appended to a vector
//   kept between calls), against bare `swr_convert` on the same buffers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "brindlet_audio_mac/capture_ring.hpp"
#include "brindlet_audio_mac/resampler.hpp"

namespace {

using namespace brindlet_audio_mac;

// Interleaved stereo with the same sample on both channels, so the result holds twice `frames`
// floats. The peak of 0.5 stays clear of full scale.
std::vector<float> tone(std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = static_cast<float>(0.5 * std::sin(0.1 * f));
  return out;
}

void BM_CaptureRing_WriteDrain(benchmark::State& state) {
  auto ring = CaptureRing::create(2, 48000);
  const auto chunk = tone(1024);
  std::vector<float> out(chunk.size());
  for (auto _ : state) {
    // Each pass writes one chunk and pops it again, so the ring does not fill up however long the
    // loop runs.
    ring->write(chunk, 2, 1000);
    auto front = ring->front();
    // Copied before `pop`, because `samples` is a view and not a copy of its own.
    std::memcpy(out.data(), front->samples.data(), front->samples.size_bytes());
    ring->pop();
    benchmark::DoNotOptimize(out.data());
  }
  // Each chunk counts once, 1024 × 2 × 4 = 8192 bytes, although it is copied in and out. The
  // baseline counts the same way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size() * sizeof(float)));
}
BENCHMARK(BM_CaptureRing_WriteDrain);

void BM_CaptureRing_MemcpyBaseline(benchmark::State& state) {
  const auto chunk = tone(1024);
  std::vector<float> slot(chunk.size()), out(chunk.size());
  for (auto _ : state) {
    std::memcpy(slot.data(), chunk.data(), chunk.size() * sizeof(float));
    // A compiler barrier between the copy in and the copy out, against the two being folded into
    // one.
    benchmark::ClobberMemory();
    std::memcpy(out.data(), slot.data(), slot.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size() * sizeof(float)));
}
BENCHMARK(BM_CaptureRing_MemcpyBaseline);

void BM_Resampler_44100To48000(benchmark::State& state) {
  auto resampler = Resampler::create(44100, 2);
  if (!resampler) {
    state.SkipWithError(resampler.error().c_str());
    return;
  }
  // 441 frames are 10 ms at 44.1 kHz and become about 480 frames, or 960 floats, at 48 kHz, far
  // below the 16384 reserved.
  const auto chunk = tone(441);
  std::vector<float> out;
  out.reserve(16384);
  for (auto _ : state) {
    // `resample` appends, so without this the vector would grow with every pass; clearing keeps
    // the capacity.
    out.clear();
    resampler->resample(chunk, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are input frames, here and in the baseline.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 441));
}
BENCHMARK(BM_Resampler_44100To48000);

void BM_Resampler_BareSwrConvert(benchmark::State& state) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, 2);
  SwrContext* swr = nullptr;
  swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, 48000, &layout, AV_SAMPLE_FMT_FLT, 44100, 0, nullptr);
  if (swr == nullptr || swr_init(swr) < 0) {
    swr_free(&swr);
    state.SkipWithError("swr_init failed");
    return;
  }
  const auto chunk = tone(441);
  std::vector<float> out(16384);
  for (auto _ : state) {
    // Interleaved audio has a single plane, so the address of one pointer serves as the plane
    // array that `swr_convert` expects.
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* i = reinterpret_cast<const std::uint8_t*>(chunk.data());
    // Both counts are frames per channel: room for 544 frames takes 1088 floats of `out`, above
    // the 480 or so that one chunk yields.
    benchmark::DoNotOptimize(swr_convert(swr, &o, 544, &i, 441));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 441));
  swr_free(&swr);
}
BENCHMARK(BM_Resampler_BareSwrConvert);

}  // namespace
