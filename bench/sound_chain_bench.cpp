// The sound chain's tick beside its baseline:
// - one tick of the chain: the tone made without waiting (the clock only moves
//   when the source sleeps), the controls, the Opus encode into a pooled
//   1,500-byte buffer and the fan-out into one subscriber ring, which the bench
//   empties again;
// - bare `opus_multistream_encode_float` with the same settings on the same
//   tone blocks, made beforehand.
// Allocations per tick are counted (this binary's operator new) and reported;
// the tick makes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include <opus/opus_multistream.h>

#include "brindlet_pipeline/sound_chain.hpp"
#include "support/counting_alloc.hpp"

namespace {

using namespace brindlet_pipeline;

// A clock whose sleeps pass at once: the source never really waits.
class SteppingClock final : public RunnerClock {
 public:
  std::uint64_t now_us() override { return now_.load(); }
  void wait(std::unique_lock<std::mutex>&, std::condition_variable&, Duration timeout) override { sleep(timeout); }
  void sleep(Duration d) override {
    now_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  }

 private:
  std::atomic<std::uint64_t> now_{1'000'000};
};

void BM_SoundTick_ToneOpusOneRing(benchmark::State& state) {
  auto clock = std::make_shared<SteppingClock>();
  auto config = RunnerConfig::video();
  config.clock = clock;
  auto runner = Runner::create(config, RingKind::Sound);
  runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
  WorkerToken token;
  auto encoder = OpusSoundEncoder::create(kSoundTrackLayout, 128000);
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  SoundChain chain(*runner, token, runner->generation(), std::make_unique<ToneSource>(clock), std::move(*encoder),
                   128000);
  TickRequest request;
  RingItem item;
  auto one_tick = [&] {
    TickTimings timings{};
    auto result = chain.tick(request, timings);
    ++request.frame;
    while (runner->slot(0).ring.take(item)) {
      runner->slot(0).starts.fetch_sub(1);
      item = RingItem{};
    }
    return result;
  };
  if (!std::holds_alternative<Published>(one_tick())) {
    state.SkipWithError("the first tick published nothing");
    return;
  }
  std::uint64_t bytes = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto result = one_tick();
    if (auto* p = std::get_if<Published>(&result)) bytes += p->bytes;
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocs_per_tick"] =
      static_cast<double>(allocations - before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  runner->slot(0).state.store(0);
}
BENCHMARK(BM_SoundTick_ToneOpusOneRing)->Unit(benchmark::kMicrosecond);

void BM_Baseline_BareOpusEncode(benchmark::State& state) {
  // The same tone, made beforehand: one second of blocks, used round and round.
  ToneSource tone(std::make_shared<SteppingClock>());
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < 100; ++i) {
    auto block = tone.read(std::chrono::milliseconds(50));
    if (!block || !*block) {
      state.SkipWithError("no tone");
      return;
    }
    blocks.emplace_back((*block)->samples.begin(), (*block)->samples.end());
  }
  int error = 0;
  const unsigned char mapping[2] = {0, 1};
  OpusMSEncoder* e = opus_multistream_encoder_create(48000, 2, 1, 1, mapping, OPUS_APPLICATION_AUDIO, &error);
  opus_multistream_encoder_ctl(e, OPUS_SET_BITRATE(128000));
  opus_multistream_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
  opus_multistream_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  opus_multistream_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_multistream_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  std::vector<unsigned char> out(1500);
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const int n = opus_multistream_encode_float(e, blocks[i].data(), 480, out.data(), 1500);
    bytes += static_cast<std::uint64_t>(std::max(n, 0));
    i = (i + 1) % blocks.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  opus_multistream_encoder_destroy(e);
}
BENCHMARK(BM_Baseline_BareOpusEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
