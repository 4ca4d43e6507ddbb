// The sound playout's render call against bare libopus. Per iteration, one
// 10 ms stereo packet of a 1 kHz tone is handed over and 480 device frames are
// produced:
// - Render: the packet pushed into the packet ring, then two render calls of
//   240 frames (a 5 ms period each), which take it, decode it and play it;
// - BareDecode (the baseline): opus_multistream_decode_float of the same
//   packet and two 240-frame copies of the decoded audio into the output.
// The goal is Render at 0.8× the baseline's rate or better, with no allocation
// in render: every operator new is counted, and in builds without a sanitizer
// every malloc too (libopus included); the counter `allocs` must stay 0.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <opus_multistream.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "brindlet_player/audio.hpp"
#include "support/counting_new.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define AUDIO_BENCH_MALLOC_HOOK 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define AUDIO_BENCH_MALLOC_HOOK 1
#endif
#endif

namespace {
std::atomic<std::size_t> audio_mallocs{0};
}  // namespace

#ifdef AUDIO_BENCH_MALLOC_HOOK
extern "C" void* __libc_malloc(std::size_t);
// Every malloc of the process (libopus's too) is counted; the allocator stays glibc's.
extern "C" void* malloc(std::size_t size) {
  audio_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif

namespace {

namespace audio = brindlet_player::audio;

std::size_t audio_allocations() { return bench_support::allocations() + audio_mallocs.load(); }

std::vector<audio::AudioPacket> audio_tone_packets(std::size_t count) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr) throw std::runtime_error("opus_encoder_create");
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
  std::vector<audio::AudioPacket> packets(count);
  std::vector<float> pcm(960);
  std::uint64_t n = 0;
  for (auto& p : packets) {
    for (std::size_t i = 0; i < 480; ++i, ++n) {
      pcm[2 * i] = pcm[2 * i + 1] =
          0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0));
    }
    p.len = static_cast<std::uint16_t>(opus_encode_float(encoder, pcm.data(), 480, p.data.data(), 1275));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

const std::vector<audio::AudioPacket>& audio_packets() {
  static const std::vector<audio::AudioPacket> packets = audio_tone_packets(500);
  return packets;
}

void Render(benchmark::State& state) {
  auto ring = audio::PacketRing::create(audio::kPacketRingRecords);
  auto shared = std::make_shared<audio::AudioShared>();
  auto playout = audio::AudioPlayout::create(audio::OpusLayout{2, 1, 1, {0, 1}}, 2, 48000,
                                             audio::AudioPlayout::Links{std::move(ring.consumer), shared, {}, {}});
  if (!playout) throw std::runtime_error(playout.error());
  std::vector<float> out(480);
  const auto& packets = audio_packets();
  std::uint16_t seq = 0;
  auto feed = [&] {
    audio::AudioPacket p = packets[seq % packets.size()];
    p.seq = seq++;
    ring.producer.push(p);
  };
  // Primed and playing before the measurement starts.
  for (int i = 0; i < 4; ++i) {
    feed();
    (*playout)->render(out);
    (*playout)->render(out);
  }
  const std::size_t allocs_before = audio_allocations();
  for (auto _ : state) {
    feed();
    (*playout)->render(out);
    (*playout)->render(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs"] = static_cast<double>(audio_allocations() - allocs_before);
  // Proof that the malloc hook is live in this build: the set-up's own mallocs (the
  // decoder's state among them) were seen. 0 in sanitizer builds, which have no hook.
  state.counters["setup_mallocs"] = static_cast<double>(audio_mallocs.load());
  state.counters["underruns"] = static_cast<double>(shared->underruns.load());
  state.SetItemsProcessed(state.iterations());
}

void BareDecode(benchmark::State& state) {
  const unsigned char mapping[2] = {0, 1};
  int error = OPUS_OK;
  OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &error);
  std::vector<float> pcm(2 * 5760);
  std::vector<float> out(480);
  const auto& packets = audio_packets();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = packets[i++ % packets.size()];
    const int n = opus_multistream_decode_float(decoder, p.data.data(), p.len, pcm.data(), 5760, 0);
    benchmark::DoNotOptimize(n);
    std::memcpy(out.data(), pcm.data(), 480 * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    std::memcpy(out.data(), pcm.data() + 480, 480 * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  opus_multistream_decoder_destroy(decoder);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Render);
BENCHMARK(BareDecode);
