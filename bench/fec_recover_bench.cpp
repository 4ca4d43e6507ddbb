// Repair of one damaged FEC group as the reassembler holds it (k = 32 data and
// m = 8 parity shards of L = 1154 bytes in one buffer, some data shards lost):
// `fec::recover` against the baseline, raw ISA-L `ec_encode_data` with the
// same recovery rows (the inverse's rows of the lost shards, tables built once
// outside the timed loop), and a memcpy of the received bytes for scale. Bytes
// per second count the k shards read (k × L). The goal is recover at 0.8× the
// baseline's throughput or better, all its own work (choice of shards,
// inversion, tables) included.
//
// Every allocation of this binary is counted: `allocs` is the number made
// inside the timed loop, which must be 0 once the scratch has grown.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "brindlet_msp/fec.hpp"

#include "support/counting_alloc.hpp"

namespace {

namespace fec = brindlet_msp::fec;
constexpr unsigned k = 32;
constexpr unsigned m = 8;
constexpr std::size_t len = 1154;

// The group as sent and as it arrived: `lost` data shards spread over the group.
struct Damaged {
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> present;
  std::vector<unsigned> lost_index;

  explicit Damaged(unsigned lost) : sent((k + m) * len), present(k + m, 1) {
    std::mt19937 rng(lost);
    for (std::size_t i = 0; i < k * len; ++i) sent[i] = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint8_t*> parity;
    for (unsigned i = 0; i < k; ++i) data.push_back(sent.data() + i * len);
    for (unsigned p = 0; p < m; ++p) parity.push_back(sent.data() + (k + p) * len);
    fec::compute_parity(len, data, parity);
    buffer = sent;
    for (unsigned j = 0; j < lost; ++j) {
      const unsigned i = j * (k / lost) + 1;
      lost_index.push_back(i);
      present[i] = 0;
      std::memset(buffer.data() + i * len, 0, len);
    }
  }
  std::uint8_t* shard(unsigned i) { return buffer.data() + i * len; }
};

void finish(benchmark::State& state, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * len);
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_Recover(benchmark::State& state) {
  Damaged g(static_cast<unsigned>(state.range(0)));
  fec::FecScratch scratch;
  if (!fec::recover(scratch, k, m, g.buffer, len, g.present) || g.buffer != g.sent) {
    state.SkipWithError("recover did not restore the group");
    return;
  }
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    fec::recover(scratch, k, m, g.buffer, len, g.present);
    benchmark::DoNotOptimize(g.buffer.data());
    benchmark::ClobberMemory();
  }
  finish(state, allocations - before);
}

// The baseline: the classic decoder's rows for this loss (the k received
// shards, present data then the first parities, mapped to the lost data
// through the inverse of their k × k generator rows), expanded once.
void BM_RawIsal(benchmark::State& state) {
  const auto lost = static_cast<unsigned>(state.range(0));
  Damaged g(lost);
  const auto gen = fec::matrix(k);
  std::vector<std::uint8_t> a(k * k, 0), inv(k * k);
  std::vector<std::uint8_t*> in;
  unsigned row = 0;
  for (unsigned c = 0; c < k; ++c) {
    if (!g.present[c]) continue;
    a[row * k + c] = 1;
    in.push_back(g.shard(c));
    ++row;
  }
  for (unsigned p = 0; row < k; ++p, ++row) {
    std::memcpy(a.data() + row * k, gen.data() + p * k, k);
    in.push_back(g.shard(k + p));
  }
  if (!fec::invert(a, inv, k)) throw std::logic_error("singular");
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t*> out;
  for (unsigned i : g.lost_index) {
    rows.insert(rows.end(), inv.begin() + i * k, inv.begin() + (i + 1) * k);
    out.push_back(g.shard(i));
  }
  std::vector<std::uint8_t> tables(32u * k * lost);
  ec_init_tables(static_cast<int>(k), static_cast<int>(lost), rows.data(), tables.data());
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(lost), tables.data(), in.data(),
                 out.data());
  if (g.buffer != g.sent) {
    state.SkipWithError("the baseline did not restore the group");
    return;
  }
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(lost), tables.data(), in.data(),
                   out.data());
    benchmark::DoNotOptimize(g.buffer.data());
    benchmark::ClobberMemory();
  }
  finish(state, allocations - before);
}

void BM_Memcpy(benchmark::State& state) {
  Damaged g(static_cast<unsigned>(state.range(0)));
  std::vector<std::uint8_t> out(k * len);
  for (auto _ : state) {
    std::memcpy(out.data(), g.buffer.data(), k * len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, 0);
}

BENCHMARK(BM_Recover)->ArgName("lost")->Arg(8)->Arg(1);
BENCHMARK(BM_RawIsal)->ArgName("lost")->Arg(8)->Arg(1);
BENCHMARK(BM_Memcpy)->ArgName("lost")->Arg(8);

}  // namespace
