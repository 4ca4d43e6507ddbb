// Subscriber ring hand-off: our single-producer single-consumer ring against
// boost::lockfree::spsc_queue (the baseline), both with the same wake-up (the
// producer unparks the consumer after every push; an idle consumer parks up to
// 20 ms). Throughput: items per second through the ring with a consumer that only
// counts. Latency: one item at a time, from just before the push to the moment the
// woken consumer holds it; p50 and p99 in microseconds as counters.
#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "brindlet_pipeline/ring.hpp"
#include "brindlet_pipeline/runner_clock.hpp"

namespace {

using namespace brindlet_pipeline;
using Clock = std::chrono::steady_clock;

// A ring item's fixed fields without the lease (the baseline queue needs copyable items).
struct Item {
  std::uint64_t capture_us = 0;
  std::uint64_t publish_us = 0;
  std::int64_t stamp_ns = 0;
  std::uint32_t generation = 0;
  std::uint32_t frame = 0;
  std::uint8_t flags[5] = {};
};

struct Ours {
  SpscRing<Item> ring{16};
  bool push(Item& i) { return ring.push(i); }
  bool pop(Item& i) { return ring.take(i); }
};

struct Baseline {
  boost::lockfree::spsc_queue<Item, boost::lockfree::capacity<17>> queue;  // 16 usable, as ours
  bool push(Item& i) { return queue.push(i); }
  bool pop(Item& i) { return queue.pop(i); }
};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

template <class Q>
void BM_Throughput(benchmark::State& state) {
  Q q;
  Parker parker;
  WakeCell cell;
  cell.set(&parker);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::thread consumer([&] {
    Item item;
    auto clock = media_clock();
    for (;;) {
      if (q.pop(item)) {
        taken.fetch_add(1, std::memory_order_relaxed);
      } else if (stop.load()) {
        return;
      } else {
        parker.park(*clock, std::chrono::milliseconds(20));
      }
    }
  });
  Item item;
  std::uint32_t frame = 0;
  for (auto _ : state) {
    item.frame = frame++;
    while (!q.push(item)) std::this_thread::yield();
    cell.wake();
  }
  stop.store(true);
  cell.wake();
  consumer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class Q>
void BM_PushWakeLatency(benchmark::State& state) {
  Q q;
  Parker parker;
  WakeCell cell;
  cell.set(&parker);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::thread consumer([&] {
    Item item;
    auto clock = media_clock();
    for (;;) {
      if (q.pop(item)) {
        samples.push_back(now_ns() - item.stamp_ns);
        received.fetch_add(1, std::memory_order_release);
      } else if (stop.load()) {
        return;
      } else {
        parker.park(*clock, std::chrono::milliseconds(20));
      }
    }
  });
  std::uint64_t sent = 0;
  Item item;
  for (auto _ : state) {
    item.stamp_ns = now_ns();
    while (!q.push(item)) std::this_thread::yield();
    cell.wake();
    ++sent;
    // One item in flight at a time: the consumer goes back to sleep between items.
    while (received.load(std::memory_order_acquire) != sent) std::this_thread::yield();
  }
  stop.store(true);
  cell.wake();
  consumer.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Throughput<Ours>)->Name("BM_RingThroughput")->UseRealTime();
BENCHMARK(BM_Throughput<Baseline>)->Name("BM_BoostSpscThroughput")->UseRealTime();
BENCHMARK(BM_PushWakeLatency<Ours>)->Name("BM_RingPushWakeLatency")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_PushWakeLatency<Baseline>)->Name("BM_BoostSpscPushWakeLatency")->UseRealTime()->Iterations(20000);

}  // namespace
