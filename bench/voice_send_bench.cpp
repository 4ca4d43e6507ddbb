// The voice sender against bare libopus. Per iteration, 10 ms of a 44.1 kHz
// stereo microphone (441 frames) goes in:
// - Send: `voice::send`, which mixes down, resamples to 48 kHz and encodes a
//   packet whenever 480 samples are ready (about one per iteration);
// - BareEncode (the baseline): opus_encode_float of 480 ready mono samples
//   with the same encoder settings.
// The goal is Send at 0.85x the baseline's rate or better, with no allocation
// in the path (the counter `allocs`, operator new, must stay 0).
//
// The hand-over of one packet to the net thread's side:
// - HandOverRing: `voice::push_packet` into the voice ring, taken out again;
// - HandOverChannel (the baseline it replaced): the same packet through the
//   general bounded channel, which locks and allocates a node per packet.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "brindlet_msp_quic/bounded_channel.hpp"
#include "brindlet_player/voice.hpp"
#include "support/counting_new.hpp"

namespace {

namespace voice = brindlet_player::voice;

std::vector<float> voice_bench_speechlike(std::size_t frames, std::size_t channels, double rate) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto v = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 1330 * t));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

void voice_bench_count(void* context, std::span<const std::uint8_t> data, std::uint64_t, std::uint16_t) {
  *static_cast<std::size_t*>(context) += data.size();
}

void Send(benchmark::State& state) {
  auto e = voice::opus_encoder_new(44100, 2);
  if (!e) {
    state.SkipWithError(e.error().c_str());
    return;
  }
  const std::vector<float> input = voice_bench_speechlike(441 * 100, 2, 44100);
  std::size_t bytes = 0;
  std::size_t at = 0;
  std::uint64_t t = 1'000'000;
  const std::size_t allocs_before = bench_support::allocations();
  for (auto _ : state) {
    voice::send(*e, std::span<const float>(input).subspan(at * 882, 882), t, {voice_bench_count, &bytes});
    at = (at + 1) % 100;
    t += 10'000;
  }
  state.counters["allocs"] = static_cast<double>(bench_support::allocations() - allocs_before);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(Send);

void BareEncode(benchmark::State& state) {
  int code = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &code);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  const std::vector<float> input = voice_bench_speechlike(480 * 100, 1, 48000);
  unsigned char packet[1275];
  std::size_t at = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const opus_int32 n = opus_encode_float(enc, input.data() + at * 480, 480, packet, sizeof packet);
    bytes += static_cast<std::size_t>(n);
    at = (at + 1) % 100;
  }
  benchmark::DoNotOptimize(bytes);
  opus_encoder_destroy(enc);
}
BENCHMARK(BareEncode);

void HandOverRing(benchmark::State& state) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_player::VoiceRing::make(io.get_executor(), 20);
  voice::PacketOutlet outlet{tx, nullptr};
  const std::vector<std::uint8_t> packet(90, 0x5A);
  std::uint16_t seq = 0;
  std::size_t taken = 0;
  const std::size_t allocs_before = bench_support::allocations();
  for (auto _ : state) {
    voice::push_packet(&outlet, packet, 1'000'000, seq++);
    if (auto p = rx.try_recv()) taken += p->len;
  }
  state.counters["allocs"] = static_cast<double>(bench_support::allocations() - allocs_before);
  benchmark::DoNotOptimize(taken);
}
BENCHMARK(HandOverRing);

void HandOverChannel(benchmark::State& state) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_msp_quic::BoundedChannel<brindlet_player::VoicePacket>::make(io.get_executor(), 20);
  const std::vector<std::uint8_t> bytes(90, 0x5A);
  std::uint16_t seq = 0;
  std::size_t taken = 0;
  const std::size_t allocs_before = bench_support::allocations();
  for (auto _ : state) {
    brindlet_player::VoicePacket packet;
    packet.capture_us = 1'000'000;
    packet.seq = seq++;
    packet.len = static_cast<std::uint16_t>(bytes.size());
    std::memcpy(packet.data.data(), bytes.data(), bytes.size());
    (void)tx.try_send(packet);
    if (auto p = rx.try_recv()) taken += p->len;
  }
  state.counters["allocs"] = static_cast<double>(bench_support::allocations() - allocs_before);
  benchmark::DoNotOptimize(taken);
}
BENCHMARK(HandOverChannel);

}  // namespace
