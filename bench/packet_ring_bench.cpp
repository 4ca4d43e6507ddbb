// The Player's packet ring (`brindlet_media::PacketRing`) against the host
// pipeline's `SpscRing` (the baseline), both holding 256 records of 1296 bytes,
// the size of a sound packet record. Two measures per ring:
// - PushPop: one thread pushes a record and pops it again (the cost of the
//   ring's own bookkeeping and copies, caches warm);
// - Threads: a producer pushes (retrying while the ring is full) to a consumer
//   thread that pops without pausing; records per second through the ring.
// The goal is the packet ring at 1.0× the baseline's throughput or better.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "brindlet_media/packet_ring.hpp"
#include "brindlet_pipeline/ring.hpp"

namespace {

struct Record {
  std::uint64_t ts_us = 0;
  std::uint64_t arrived_us = 0;
  std::uint32_t seq = 0;
  std::uint16_t len = 0;
  std::uint8_t bytes[1274] = {};
};
static_assert(sizeof(Record) == 1296);

constexpr std::uint64_t capacity = 256;

struct Ours {
  brindlet_media::PacketRing<Record>::Ends ends = brindlet_media::PacketRing<Record>::create(capacity);
  bool push(Record& r) { return ends.producer.push(r); }
  // The popped record's sequence number, 0 when the ring was empty.
  std::uint32_t pop() {
    const std::optional<Record> out = ends.consumer.pop();
    return out ? out->seq : 0;
  }
};

struct Baseline {
  brindlet_pipeline::SpscRing<Record> ring{capacity};
  bool push(Record& r) { return ring.push(r); }
  Record out;
  std::uint32_t pop() { return ring.take(out) ? out.seq : 0; }
};

template <class Ring>
void BM_PushPop(benchmark::State& state) {
  Ring ring;
  Record in;
  std::uint64_t wrong = 0;
  for (auto _ : state) {
    ++in.seq;
    ring.push(in);
    const std::uint32_t seq = ring.pop();
    wrong += seq != in.seq;
    benchmark::DoNotOptimize(seq);
  }
  if (wrong != 0) state.SkipWithError("a record did not come back");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeof(Record)));
}

template <class Ring>
void BM_Threads(benchmark::State& state) {
  Ring ring;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> out_of_order{0};
  std::thread consumer([&] {
    std::uint32_t expected = 1;
    std::uint64_t n = 0;
    for (;;) {
      std::uint32_t seq = ring.pop();
      if (seq == 0 && stop.load(std::memory_order_acquire)) {
        seq = ring.pop();  // what was pushed before the stop
        if (seq == 0) break;
      }
      if (seq == 0) continue;
      if (seq != expected) out_of_order.fetch_add(1, std::memory_order_relaxed);
      expected = seq + 1;
      ++n;
    }
    taken.store(n);
  });
  Record in;
  for (auto _ : state) {
    ++in.seq;
    while (!ring.push(in)) {
    }
  }
  stop.store(true, std::memory_order_release);
  consumer.join();
  if (taken.load() != static_cast<std::uint64_t>(state.iterations()) || out_of_order.load() != 0) state.SkipWithError("records lost or out of order");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeof(Record)));
}

BENCHMARK_TEMPLATE(BM_PushPop, Ours);
BENCHMARK_TEMPLATE(BM_PushPop, Baseline);
BENCHMARK_TEMPLATE(BM_Threads, Ours)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Threads, Baseline)->UseRealTime();

}  // namespace
