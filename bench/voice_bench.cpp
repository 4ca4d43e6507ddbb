// The voice render of eight talkers, 480 frames a callback (the packets stored and
// the frames pulled, decoded, resampled and mixed), against the baseline of eight
// bare opus_decode_float calls on the same packets. The render's extra work (the
// jitter buffer, the resampler, the mix) should cost little beside the decoding:
// the goal is a ratio of at least 0.8.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <algorithm>
#include <chrono>

#include "brindlet_voice/device.hpp"
#include "brindlet_voice/hub.hpp"

namespace {

constexpr int talkers = 8;
constexpr int kept = 200;

/// `kept` 10 ms packets of a tone per talker, as a Player's voice sender makes them.
std::vector<std::vector<std::vector<std::uint8_t>>> voices() {
  std::vector<std::vector<std::vector<std::uint8_t>>> out(talkers);
  for (int s = 0; s < talkers; ++s) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
    std::uint64_t n = 0;
    for (int i = 0; i < kept; ++i) {
      float pcm[480];
      for (float& x : pcm) x = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * (200.0 + 60 * s) * static_cast<double>(n++) / 48000));
      std::vector<std::uint8_t> p(1275);
      p.resize(static_cast<std::size_t>(opus_encode_float(enc, pcm, 480, p.data(), 1275)));
      out[s].push_back(std::move(p));
    }
    opus_encoder_destroy(enc);
  }
  return out;
}

void BM_Render8Talkers(benchmark::State& state) {
  const auto packets = voices();
  brindlet_voice::VoiceHub hub;
  for (int s = 0; s < talkers; ++s) {
    (void)hub.open(s);
    hub.set_talker(s, {"person", "device"});
  }
  std::vector<float> mono(480);
  std::uint64_t now = 1'000'000;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    for (int s = 0; s < talkers; ++s) {
      hub.accept(s, brindlet_pipeline::VoicePacket{packets[s][seq % kept], seq * 10'000ull, now, seq});
    }
    hub.render(mono, 480, 48000, now, 48000.0);
    benchmark::DoNotOptimize(mono.data());
    ++seq;
    now += 10'000;
  }
  std::uint64_t decoded = 0;
  for (const auto& s : hub.stats()) decoded += s.decoded;
  state.counters["decoded_share"] = static_cast<double>(decoded) / (static_cast<double>(state.iterations()) * talkers);
}
BENCHMARK(BM_Render8Talkers);

void BM_BareDecode8(benchmark::State& state) {
  const auto packets = voices();
  std::vector<OpusDecoder*> decoders;
  for (int s = 0; s < talkers; ++s) {
    int error = 0;
    decoders.push_back(opus_decoder_create(48000, 1, &error));
  }
  float pcm[480];
  std::uint32_t seq = 0;
  for (auto _ : state) {
    for (int s = 0; s < talkers; ++s) {
      const auto& p = packets[s][seq % kept];
      benchmark::DoNotOptimize(opus_decode_float(decoders[s], p.data(), static_cast<opus_int32>(p.size()), pcm, 480, 0));
    }
    ++seq;
  }
  for (auto* d : decoders) opus_decoder_destroy(d);
}
BENCHMARK(BM_BareDecode8);

// The device's write callback for 10 ms at 48 kHz into a stereo buffer with four
// talkers, as PulseAudio asks for it: the render under the hub's mutex, the clock and
// the copy into both channels. Reports the callback's median and p99 in
// microseconds (goal: p99 under 1 ms). The packets are stored outside the timing.
void BM_WriteCallback4Talkers(benchmark::State& state) {
  constexpr int four = 4;
  const auto packets = voices();
  auto hub = std::make_shared<brindlet_voice::VoiceHub>();
  for (int s = 0; s < four; ++s) {
    (void)hub->open(s);
    hub->set_talker(s, {"person", "device"});
  }
  brindlet_voice::ClockStatus status;
  auto render = brindlet_voice::DeviceRender::make(brindlet_voice::hub_render(hub), status, {}, 2, 48000).value();
  std::vector<float> out(2 * 480);
  std::vector<double> took;
  took.reserve(1 << 20);
  std::uint64_t now = 1'000'000;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 0; s < four; ++s)
      hub->accept(s, brindlet_pipeline::VoicePacket{packets[s][seq % kept], seq * 10'000ull, now, seq});
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    render->callback(out, now);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    if (took.size() < took.capacity()) took.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    ++seq;
    now += 10'000;
  }
  std::ranges::sort(took);
  if (!took.empty()) {
    state.counters["median_us"] = took[took.size() / 2];
    state.counters["p99_us"] = took[took.size() * 99 / 100];
  }
}
BENCHMARK(BM_WriteCallback4Talkers);

}  // namespace
