// The hand-off of a finished video unit to the video thread: `UnitQueue::offer`
// of a pooled unit (the lost range looked at first) and the consumer taking it
// and dropping its lease, against a bare try-send of an empty message on the
// same bounded queue taken back at once. Goal: at most 1.5 times the bare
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

struct HandoffRig {
  HandoffRig() {
    auto [tx, rx] = video::make_video_queue(8);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  // One unit of the stream pool through the hand-off, taken by the consumer
  // and dropped there.
  bool one(std::uint32_t number) {
    auto lease = pool->take();
    if (!lease) return false;
    reassembly::StreamUnit unit;
    unit.unit = number;
    unit.length = 1200;
    unit.lease = std::move(*lease);
    video::UnitQueue::offer(sender, lost, reassembly::VideoUnit{std::move(unit)}, *shared);
    auto got = receiver.recv_for(std::chrono::nanoseconds(0));
    benchmark::DoNotOptimize(got);
    return std::holds_alternative<video::VideoMessage>(got);
  }

  std::shared_ptr<reassembly::StreamPool> pool = reassembly::make_stream_pool();
  reassembly::LostRange lost;
  std::shared_ptr<brindlet_player::StatsCounters> shared = std::make_shared<brindlet_player::StatsCounters>();
  video::VideoQueueSender sender;
  video::VideoQueueReceiver receiver;
};

void BM_UnitQueueOffer(benchmark::State& state) {
  HandoffRig rig;
  std::uint32_t n = 0;
  (void)rig.one(n++);
  const std::size_t before = handoff_allocations();
  for (auto _ : state) {
    if (!rig.one(n++)) state.SkipWithError("the unit did not arrive");
  }
  state.counters["allocs"] = static_cast<double>(handoff_allocations() - before);
  const std::size_t check_from = handoff_allocations();
  for (int i = 0; i < 10'000; ++i) (void)rig.one(n++);
  state.counters["allocs_per_10000"] = static_cast<double>(handoff_allocations() - check_from);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitQueueOffer);

void BM_BareTrySend(benchmark::State& state) {
  HandoffRig rig;
  for (auto _ : state) {
    (void)rig.sender.try_send(video::VideoMessage{video::VideoMessage::Redraw{}});
    auto got = rig.receiver.recv_for(std::chrono::nanoseconds(0));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTrySend);

}  // namespace

