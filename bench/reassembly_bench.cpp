// The Player's reassembly of video units from media packets: `Reassembler::push`
// of every packet that arrives, against the baseline, copying the same shards
// into place and `fec::restore` of each group's lost data packets. Units of one
// group of k = 32 data and m = 8 parity shards of 1200 bytes, cut, coded and
// headed as the host's video sink does; 5 % of the packets lost (never more
// than m of a group), the rest in order. One iteration is a batch of 64 units;
// bytes per second count the shard bytes that arrived. The goal is push at
// 0.8× the baseline's throughput or better, with no allocation per packet or
// unit: `allocs` is the number made inside the timed loop (0 for push once the
// repair scratch has grown).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/reassembly.hpp"
#include "media_packets.hpp"

#include "support/counting_alloc.hpp"

namespace {

namespace fec = brindlet_msp::fec;
namespace re = brindlet_msp::reassembly;
using brindlet_msp::testing::Bytes;

constexpr unsigned k = 32;
constexpr unsigned m = 8;
constexpr std::uint16_t shard = 1200;
constexpr unsigned batch = 64;

struct Arrived {
  Bytes bytes;
  unsigned index = 0;
};

// A batch of units as they arrive, and the shard bytes that arrived.
struct Traffic {
  std::vector<std::vector<Arrived>> units;
  std::uint64_t shard_bytes = 0;
  std::uint32_t next_unit = 0;
  std::uint32_t next_sequence = 0;

  Traffic() {
    std::mt19937 rng(2024);
    brindlet_msp::testing::CutOptions o;
    o.payload = shard;
    o.percent = 25;  // 8 parity packets for 32 data packets
    for (unsigned u = 0; u < batch; ++u) {
      Bytes data(std::size_t{k} * shard);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      auto cut = brindlet_msp::testing::cut_unit(data, u, next_sequence, o);
      std::vector<Arrived> arrived;
      unsigned lost = 0;
      for (auto& p : cut.packets) {
        if (lost < m && rng() % 100 < 5) {
          ++lost;
          continue;
        }
        shard_bytes += p.bytes.size() - re::header_bytes;
        arrived.push_back(Arrived{std::move(p.bytes), p.index});
      }
      units.push_back(std::move(arrived));
    }
    next_unit = batch;
  }

  // The next batch: the same packets under new unit and sequence numbers.
  void renumber() {
    std::uint32_t sequence = next_sequence;
    for (unsigned u = 0; u < batch; ++u) {
      for (auto& a : units[u]) {
        brindlet_msp::store_u32(a.bytes.data() + 10, next_unit + u);
        brindlet_msp::store_u32(a.bytes.data() + 14, sequence + a.index);
      }
      sequence += k + m;
    }
    next_unit += batch;
    next_sequence = sequence;
  }
};

void finish(benchmark::State& state, const Traffic& t, std::uint64_t allocs, std::uint64_t units) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.shard_bytes));
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["units"] = static_cast<double>(units);
}

void BM_Push(benchmark::State& state) {
  Traffic t;
  re::Reassembler r;
  std::uint64_t finished = 0;
  const auto pass = [&] {
    for (const auto& unit : t.units) {
      for (const auto& a : unit) {
        if (auto done = r.push(a.bytes, 1)) ++finished;  // the unit is dropped at once: its slot goes back
      }
    }
  };
  pass();  // the repair scratch grows here
  if (finished != batch) {
    state.SkipWithError("push did not finish every unit");
    return;
  }
  finished = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.renumber();
    state.ResumeTiming();
    const std::uint64_t before = allocations;
    pass();
    allocs += allocations - before;
  }
  if (finished != static_cast<std::uint64_t>(state.iterations()) * batch) state.SkipWithError("push lost a unit");
  finish(state, t, allocs, finished);
}

// The baseline: every arriving shard copied to its place in a group buffer,
// then the lost data shards restored from the packets that arrived.
void BM_CopyAndRestore(benchmark::State& state) {
  Traffic t;
  std::vector<std::uint8_t> buffer(std::size_t{k + m} * shard);
  std::vector<const std::uint8_t*> packets(k + m);
  std::vector<std::uint8_t*> data_out(k);
  std::uint64_t restored = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations;
    for (const auto& unit : t.units) {
      std::fill(packets.begin(), packets.end(), nullptr);
      for (const auto& a : unit) {
        std::uint8_t* at = buffer.data() + std::size_t{a.bytes[5]} * shard;
        std::memcpy(at, a.bytes.data() + re::header_bytes, shard);
        packets[a.bytes[5]] = at;
      }
      bool lost = false;
      for (unsigned i = 0; i < k; ++i) {
        data_out[i] = packets[i] == nullptr ? buffer.data() + std::size_t{i} * shard : nullptr;
        lost = lost || packets[i] == nullptr;
      }
      if (!lost || fec::restore(k, m, shard, packets, data_out)) ++restored;
      benchmark::DoNotOptimize(buffer.data());
    }
    allocs += allocations - before;
    benchmark::ClobberMemory();
  }
  if (restored != static_cast<std::uint64_t>(state.iterations()) * batch) state.SkipWithError("restore failed");
  finish(state, t, allocs, restored);
}

BENCHMARK(BM_Push);
BENCHMARK(BM_CopyAndRestore);

}  // namespace
