// The hand-off of a finished video unit to the video thread: `UnitQueue::offer`
// of a pooled unit (the lost range looked at first) and the consumer taking it
// and dropping its lease, against a bare try-send of an empty message on the
// same bounded queue taken back at once, both in batches of 64. Goal: at most 1.5 times the bare
// send. Every allocation is counted (operator new, and malloc where no
// sanitizer owns it): `allocs` over the timed units must stay 0, and
// `allocs_per_10000` over 10,000 units after the timing as well.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "brindlet_msp/reassembly.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"
#include "support/counting_new.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define HANDOFF_BENCH_MALLOC_HOOK 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define HANDOFF_BENCH_MALLOC_HOOK 1
#endif
#endif

namespace {
std::atomic<std::size_t> handoff_mallocs{0};
}  // namespace

#ifdef HANDOFF_BENCH_MALLOC_HOOK
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) {
  handoff_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif

namespace {

namespace reassembly = brindlet_msp::reassembly;
namespace video = brindlet_player::video;

std::size_t handoff_allocations() { return bench_support::allocations() + handoff_mallocs.load(); }

// Units are offered in batches of this many: their leases are taken from the
// pool outside the timing (making a unit is the reassembler's work, not the
// hand-off's), then each is offered, taken by the consumer and dropped.
constexpr std::size_t handoff_batch = 64;

struct HandoffRig {
  HandoffRig() {
    auto [tx, rx] = video::make_video_queue(8);
    sender = std::move(tx);
    receiver = std::move(rx);
    std::vector<reassembly::StreamBuffer> buffers(handoff_batch);
    pool = reassembly::StreamPool::create(std::move(buffers));
    leases.reserve(handoff_batch);
  }
  void take_batch() {
    leases.clear();
    for (std::size_t i = 0; i < handoff_batch; ++i) leases.push_back(std::move(*pool->take()));
  }
  // The batch through the hand-off, each unit taken by the consumer and
  // dropped there. False when one did not arrive.
  bool offer_batch(std::uint32_t& number) {
    bool all = true;
    for (auto& lease : leases) {
      reassembly::StreamUnit unit;
      unit.unit = number++;
      unit.length = 1200;
      unit.lease = std::move(lease);
      video::UnitQueue::offer(sender, lost, reassembly::VideoUnit{std::move(unit)}, *shared);
      auto got = receiver.recv_for(std::chrono::nanoseconds(0));
      all = all && std::holds_alternative<video::VideoMessage>(got);
      benchmark::DoNotOptimize(got);
    }
    return all;
  }

  std::shared_ptr<reassembly::StreamPool> pool;
  std::vector<brindlet_media::Lease<reassembly::StreamBuffer>> leases;
  reassembly::LostRange lost;
  std::shared_ptr<brindlet_player::StatsCounters> shared = std::make_shared<brindlet_player::StatsCounters>();
  video::VideoQueueSender sender;
  video::VideoQueueReceiver receiver;
};

void BM_UnitQueueOffer(benchmark::State& state) {
  HandoffRig rig;
  std::uint32_t n = 0;
  std::size_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.take_batch();
    const std::size_t before = handoff_allocations();
    state.ResumeTiming();
    if (!rig.offer_batch(n)) state.SkipWithError("a unit did not arrive");
    allocs += handoff_allocations() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  std::size_t check = 0;
  for (int i = 0; i < 10'000 / static_cast<int>(handoff_batch) + 1; ++i) {
    rig.take_batch();
    const std::size_t before = handoff_allocations();
    (void)rig.offer_batch(n);
    check += handoff_allocations() - before;
  }
  state.counters["allocs_per_10000"] = static_cast<double>(check);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(handoff_batch));
}
BENCHMARK(BM_UnitQueueOffer);

void BM_BareTrySend(benchmark::State& state) {
  HandoffRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.take_batch();  // the same untimed work as the hand-off's side
    state.ResumeTiming();
    for (std::size_t i = 0; i < handoff_batch; ++i) {
      (void)rig.sender.try_send(video::VideoMessage{video::VideoMessage::Redraw{}});
      auto got = rig.receiver.recv_for(std::chrono::nanoseconds(0));
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(handoff_batch));
}
BENCHMARK(BM_BareTrySend);

}  // namespace

