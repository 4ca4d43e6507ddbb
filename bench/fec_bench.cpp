// Parity of one FEC group at a datagram-sized payload (n = 1154): our parity
// path against raw ISA-L `ec_encode_data` with the same matrix (the baseline),
// the portable scalar path, and a memcpy of the same input for scale. Bytes per
// second count the group's input (k × n).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "brindlet_msp/fec.hpp"

namespace {

namespace fec = brindlet_msp::fec;
constexpr std::size_t n = 1154;

struct Group {
  std::vector<std::vector<std::uint8_t>> data_rows, parity_rows;
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;

  Group(unsigned k, unsigned m) {
    std::mt19937 rng(k * 131 + m);
    for (unsigned i = 0; i < k; ++i) {
      data_rows.emplace_back(n);
      for (auto& b : data_rows.back()) b = static_cast<std::uint8_t>(rng());
      data.push_back(data_rows.back().data());
    }
    for (unsigned p = 0; p < m; ++p) {
      parity_rows.emplace_back(n);
      parity.push_back(parity_rows.back().data());
    }
  }
};

void set_bytes(benchmark::State& state, unsigned k) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * n);
}

void BM_ParityOurs(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0)), m = static_cast<unsigned>(state.range(1));
  Group g(k, m);
  for (auto _ : state) {
    fec::compute_parity(n, g.data, g.parity);
    benchmark::DoNotOptimize(g.parity_rows[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, k);
}

void BM_ParityRawIsal(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0)), m = static_cast<unsigned>(state.range(1));
  Group g(k, m);
  auto mat = fec::matrix(k);
  std::vector<std::uint8_t> coeffs(mat.begin(), mat.begin() + m * k);
  std::vector<std::uint8_t> tables(32u * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), coeffs.data(), tables.data());
  std::vector<std::uint8_t*> in;
  for (auto p : g.data) in.push_back(const_cast<std::uint8_t*>(p));
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(n), static_cast<int>(k), static_cast<int>(m), tables.data(), in.data(),
                   g.parity.data());
    benchmark::DoNotOptimize(g.parity_rows[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, k);
}

void BM_ParityScalar(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0)), m = static_cast<unsigned>(state.range(1));
  Group g(k, m);
  for (auto _ : state) {
    fec::compute_parity_scalar(n, g.data, g.parity);
    benchmark::DoNotOptimize(g.parity_rows[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, k);
}

void BM_Memcpy(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0));
  Group g(k, 0);
  std::vector<std::uint8_t> out(k * n);
  for (auto _ : state) {
    for (unsigned i = 0; i < k; ++i) std::memcpy(out.data() + i * n, g.data[i], n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, k);
}

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({32, 8})->Args({128, 64});
}

BENCHMARK(BM_ParityOurs)->Apply(shapes);
BENCHMARK(BM_ParityRawIsal)->Apply(shapes);
BENCHMARK(BM_ParityScalar)->Apply(shapes);
BENCHMARK(BM_Memcpy)->Apply(shapes);

}  // namespace
