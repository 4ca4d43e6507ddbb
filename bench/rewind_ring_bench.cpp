// Keeping one unit of recent video: `RewindRing::push` under the ring's write lock
// against the baseline, a memcpy of the same payload into a flat buffer of the same
// size at the next offset (wrapping as the ring does). Units of a 60 fps, 8 Mbit/s
// track (16,667 bytes, a keyframe every 60), the ring sized as the keeper sizes one
// for 30 s of it. Goal: the push at 0.8× the baseline's throughput or better, with
// no allocation per push (the `allocs_per_push` counter).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlet_rewind/keeper.hpp"
#include "support/counting_new.hpp"

namespace {

constexpr std::uint64_t unit_bytes = 8'000'000 / 8 / 60 + 1;
constexpr std::uint64_t frame_us = 16'667;

brindlet_rewind::RingSize bench_ring_size() {
  brindlet_pipeline::VideoMedia video;
  video.bitrate_kbps = 8'000;
  video.fps = {60, 1};
  return *brindlet_rewind::ring_size(brindlet_pipeline::TrackMedia{video}, 30);
}

void BM_RewindRingPush(benchmark::State& state) {
  const auto size = bench_ring_size();
  brindlet_rewind::RewindRing ring("video.main", size.bytes, size.slots, 30'000'000, {});
  const std::vector<std::uint8_t> payload(unit_bytes, 0x5a);
  std::uint64_t t = 1;
  std::uint32_t frame = 0;
  std::uint64_t refused = 0;
  const std::size_t allocs_before = bench_support::allocations();
  for (auto _ : state) {
    brindlet_rewind::RewindEntry e;
    e.time_us = t;
    e.index = frame;
    e.flags = (frame % 60 == 0 ? brindlet_rewind::unit_flags::anchor : 0) | brindlet_rewind::unit_flags::counted;
    {
      auto store = ring.write();
      refused += store->push(e, payload) ? 0 : 1;
    }
    t += frame_us;
    ++frame;
  }
  const std::size_t allocs = bench_support::allocations() - allocs_before;
  state.counters["allocs_per_push"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  state.counters["refused"] = static_cast<double>(refused);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit_bytes));
}

void BM_FlatMemcpy(benchmark::State& state) {
  const auto size = bench_ring_size();
  std::vector<std::uint8_t> flat(size.bytes);
  const std::vector<std::uint8_t> payload(unit_bytes, 0x5a);
  std::uint64_t written = 0;
  for (auto _ : state) {
    const std::uint64_t start = written % flat.size();
    const std::uint64_t head = std::min<std::uint64_t>(unit_bytes, flat.size() - start);
    std::memcpy(flat.data() + start, payload.data(), head);
    if (head < unit_bytes) std::memcpy(flat.data(), payload.data() + head, unit_bytes - head);
    written += unit_bytes;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit_bytes));
}

BENCHMARK(BM_RewindRingPush);
BENCHMARK(BM_FlatMemcpy);

}  // namespace
