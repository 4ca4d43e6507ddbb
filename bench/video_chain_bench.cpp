// The video chain's hot paths beside their baselines:
// - capture-to-encoded latency of the test pattern at 1080p60 through the chain and
//   libx264, against the same pictures handed to the encoder directly (p50 and p95 in
//   the counters, milliseconds);
// - fan-out of one unit into 16 subscriber rings, against 16 atomic increments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <brindlet_media/clock.hpp>

#include "brindlet_pipeline/fan_out.hpp"
#include "brindlet_pipeline/video_chain.hpp"

namespace {

using namespace brindlet_pipeline;

constexpr int kPictures = 300;  // 5 s at 60 fps

// Both latency benchmarks build their encoder from this one configuration, so a difference between
// them does not come from the settings.
VideoTierConfig tier_1080p60() {
  VideoTierConfig t;
  t.source = "vt";
  t.width = 1920;
  t.height = 1080;
  t.fps = 60;
  t.bitrate_kbps = 20000;
  return t;
}

// Percentiles are read by index from the sorted samples: with 300 of them, p50 is index 150, p95
// is index 285 and the maximum is index 299. No samples means no counters, since `back()` needs at
// least one.
void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["max_ms"] = ms.back();
  state.counters["pictures"] = static_cast<double>(ms.size());
}

// Plays both sides on one thread: it ticks the chain, then empties slot 0's ring as the subscriber
// would. A sample runs from the picture's capture stamp to its publish stamp, so the time spent
// draining is not in it.
void BM_CaptureToEncoded_Pattern1080p60(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    auto runner = Runner::create(RunnerConfig::video());
    runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
    WorkerToken token;
    auto pattern = PatternSource::create(1920, 1080, 60, false);
    auto encoder = brindlet_enc_vt::create_encoder(encoder_config(tier_1080p60()));
    if (!pattern || !encoder) {
      state.SkipWithError("no pattern or encoder");
      return;
    }
    VideoChain chain(*runner, token, runner->generation(), tier_1080p60(), pattern_pictures(std::move(*pattern)),
                     std::move(*encoder));
    for (int i = 0; i < kPictures; ++i) {
      TickRequest request;
      request.frame = static_cast<std::uint32_t>(i);
      request.key = i == 0;
      TickTimings timings{};
      auto r = chain.tick(request, timings);
      RingItem item;
      // Draining after each tick keeps units from piling up in the ring. A picture may arrive as
      // several units, and only its first gives a sample.
      while (runner->slot(0).ring.take(item)) {
        if (item.first_unit) {
          // The subscriber's share of the bookkeeping: one start is taken off for each first unit
          // removed from the ring.
          runner->slot(0).starts.fetch_sub(1);
          latencies.push_back(static_cast<double>(item.publish_us - item.capture_us) / 1000.0);
        }
        // Lets go of the unit now, instead of holding it until the next take overwrites the item.
        item = RingItem{};
      }
      benchmark::DoNotOptimize(r);
    }
    runner->slot(0).state.store(0);
  }
  report(state, std::move(latencies));
}
// One iteration already covers 300 pictures and the encoder's set-up, so the latency is in the
// counters, not in the reported time.
BENCHMARK(BM_CaptureToEncoded_Pattern1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_EncoderOnly_Pattern1080p60(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    auto pattern = PatternSource::create(1920, 1080, 60, false);
    auto encoder = brindlet_enc_vt::create_encoder(encoder_config(tier_1080p60()));
    if (!pattern || !encoder) {
      state.SkipWithError("no pattern or encoder");
      return;
    }
    for (int i = 0; i < kPictures; ++i) {
      // A picture that does not come within 100 ms is skipped without a sample, so the `pictures`
      // counter can end below 300.
      auto frame = pattern->next_frame(std::chrono::milliseconds(100));
      if (!frame) continue;
      brindlet_enc_vt::EncodeOptions options;
      options.capture_us = frame->capture_us;
      options.frame = static_cast<std::uint32_t>(i);
      options.key = i == 0;
      if (!(*encoder)->encode(brindlet_enc_vt::picture_of(frame->lease), options)) continue;
      auto out = (*encoder)->receive(std::chrono::milliseconds(200));
      // The capture time comes from the encoder's output, not from the frame just handed in, so
      // the sample stays right even if the encoder returns an earlier picture.
      if (out) latencies.push_back(static_cast<double>(brindlet_media::now_us() - out->capture_us) / 1000.0);
    }
  }
  report(state, std::move(latencies));
}
BENCHMARK(BM_Baseline_EncoderOnly_Pattern1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOut16Rings(benchmark::State& state) {
  auto cfg = RunnerConfig::video();
  // Rings are emptied after every 512 publishes, so 1024 places leave them half free. The picture
  // limit is set far out of reach because each publish here is marked as a first unit.
  cfg.ring_capacity = 1024;
  cfg.ring_pictures = 1u << 30;
  auto runner = Runner::create(cfg);
  for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
    runner->slot(i).state.store(static_cast<std::uint8_t>(SlotState::Running));
  }
  WorkerToken token;
  FanOut fan(*runner, token, runner->generation());
  auto pool = brindlet_media::Pool<UnitBuffer>::create(std::vector<UnitBuffer>(4, UnitBuffer(1500)));
  RingItem unit;
  // One lease is taken before the loop and published again and again, so taking buffers from the
  // pool is not timed.
  unit.unit = *pool->take();
  std::uint64_t n = 0;
  for (auto _ : state) {
    fan.begin_tick();
    fan.publish(unit, kFirstUnit | completion_bits(1), 1500);
    // Emptying the rings is the subscribers' work, so it is done with the clock stopped, and only
    // once in 512 rounds to keep the cost of pausing small.
    if (++n % 512 == 0) {
      state.PauseTiming();
      for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
        RingItem item;
        while (runner->slot(i).ring.take(item)) item = RingItem{};
        // With the ring empty no starts are outstanding, so the count is reset at once instead of
        // being lowered per item.
        runner->slot(i).starts.store(0);
      }
      state.ResumeTiming();
    }
  }
  // Up to 511 rounds may have been published since the last drain. They are dropped here, while
  // `pool` still exists: it is declared after `runner` and so is destroyed before the rings.
  for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
    RingItem item;
    while (runner->slot(i).ring.take(item)) item = RingItem{};
    runner->slot(i).state.store(0);
  }
  // One item is one publish to all the slots, not one ring write, to match the baseline, where one
  // item is 16 increments.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FanOut16Rings);

void BM_Baseline_16AtomicIncrements(benchmark::State& state) {
  // The alignment puts each counter in its own 64-byte block, so neighbouring counters do not
  // share one.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> v{0};
  };
  std::array<Counter, 16> counters;
  for (auto _ : state) {
    for (auto& c : counters) c.v.fetch_add(1, std::memory_order_acq_rel);
    // Makes the compiler treat the counters' memory as observed in each round.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Baseline_16AtomicIncrements);

}  // namespace
