// Parity of one FEC group at a datagram-sized payload (n = 1154): our parity
// path against raw ISA-L `ec_encode_data` with the same matrix (the baseline),
// the portable scalar path, and a memcpy of the same input for scale. Bytes per
// second count the group's input (k × n).
//
// Arguments are {k, FEC percentage}; m is what the protocol gives for them
// (`parity_count`). Ours and the baseline run on one group: the same buffers at
// the same addresses (each row 64-byte aligned), so neither gains from alignment.
// Small groups (k = 1, 4, 8) are where a fixed cost per call shows; the goal is
// ours within 1.3× of the baseline's time for every k.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "brindlet_msp/fec.hpp"

namespace {

namespace fec = brindlet_msp::fec;
constexpr std::size_t n = 1154;
constexpr std::size_t row_stride = (n + 63) / 64 * 64;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// k data rows of random bytes and m parity rows, all in one 64-byte aligned block.
struct Group {
  unsigned k, m;
  std::unique_ptr<std::uint8_t, FreeDeleter> block;
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;

  Group(unsigned k_, unsigned m_) : k(k_), m(m_) {
    const std::size_t rows = k + m;
    block.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, row_stride * (rows == 0 ? 1 : rows))));
    std::mt19937 rng(k * 131 + m);
    for (unsigned i = 0; i < k; ++i) {
      std::uint8_t* row = block.get() + i * row_stride;
      for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<std::uint8_t>(rng());
      data.push_back(row);
    }
    for (unsigned p = 0; p < m; ++p) parity.push_back(block.get() + (k + p) * row_stride);
  }
};

// One group per shape, shared by every benchmark of that shape.
Group& group(unsigned k, unsigned m) {
  static std::map<std::pair<unsigned, unsigned>, std::unique_ptr<Group>> groups;
  auto& g = groups[{k, m}];
  if (!g) g = std::make_unique<Group>(k, m);
  return *g;
}

struct Shape {
  unsigned k, m;
};

Shape shape(const benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0));
  return {k, fec::parity_count(k, static_cast<unsigned>(state.range(1)))};
}

void finish(benchmark::State& state, Shape s) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.k * n);
  state.counters["m"] = s.m;
}

void BM_ParityOurs(benchmark::State& state) {
  const Shape s = shape(state);
  Group& g = group(s.k, s.m);
  for (auto _ : state) {
    fec::compute_parity(n, g.data, g.parity);
    benchmark::DoNotOptimize(g.parity[0]);
    benchmark::ClobberMemory();
  }
  finish(state, s);
}

// ISA-L's tables for the group's k and m, built once outside the timed loop,
// and the group's data pointers as `ec_encode_data` takes them.
struct RawIsal {
  std::vector<std::uint8_t> tables;
  std::vector<std::uint8_t*> in;
};

RawIsal raw_isal(const Shape& s, const Group& g) {
  auto mat = fec::matrix(s.k);
  std::vector<std::uint8_t> coeffs(mat.begin(), mat.begin() + s.m * s.k);
  RawIsal r;
  r.tables.resize(32u * s.k * s.m);
  ec_init_tables(static_cast<int>(s.k), static_cast<int>(s.m), coeffs.data(), r.tables.data());
  for (auto p : g.data) r.in.push_back(const_cast<std::uint8_t*>(p));
  return r;
}

// The baseline: ISA-L's tables for this k and m built once, outside the loop, and
// `ec_encode_data` called on the group as it is.
void BM_ParityRawIsal(benchmark::State& state) {
  const Shape s = shape(state);
  Group& g = group(s.k, s.m);
  auto [tables, in] = raw_isal(s, g);
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(n), static_cast<int>(s.k), static_cast<int>(s.m), tables.data(), in.data(),
                   g.parity.data());
    benchmark::DoNotOptimize(g.parity[0]);
    benchmark::ClobberMemory();
  }
  finish(state, s);
}

void BM_ParityScalar(benchmark::State& state) {
  const Shape s = shape(state);
  Group& g = group(s.k, s.m);
  for (auto _ : state) {
    fec::compute_parity_scalar(n, g.data, g.parity);
    benchmark::DoNotOptimize(g.parity[0]);
    benchmark::ClobberMemory();
  }
  finish(state, s);
}

void BM_Memcpy(benchmark::State& state) {
  const Shape s = shape(state);
  Group& g = group(s.k, s.m);
  std::vector<std::uint8_t> out(s.k * n);
  for (auto _ : state) {
    for (unsigned i = 0; i < s.k; ++i) std::memcpy(out.data() + i * n, g.data[i], n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, s);
}

// A caller's own legacy-SSE code right after the parity: a dependent chain of
// 64 SSE2 operations (this file is built without AVX, like the rest of the
// project). ISA-L's wide routines leave the upper vector state dirty, which
// slows such code down until a `vzeroupper`; ours clears it, raw ISA-L does not.
__attribute__((noinline)) __m128i caller_sse_work(__m128i a, __m128i b) {
  for (int i = 0; i < 32; ++i) {
    a = _mm_add_epi32(a, b);
    b = _mm_xor_si128(b, a);
  }
  return a;
}

template <bool ours>
void parity_then_sse(benchmark::State& state) {
  const Shape s = shape(state);
  Group& g = group(s.k, s.m);
  auto [tables, in] = raw_isal(s, g);
  __m128i a = _mm_set1_epi32(1);
  const __m128i b = _mm_set1_epi32(3);
  for (auto _ : state) {
    if constexpr (ours) {
      fec::compute_parity(n, g.data, g.parity);
    } else {
      ec_encode_data(static_cast<int>(n), static_cast<int>(s.k), static_cast<int>(s.m), tables.data(),
                     in.data(), g.parity.data());
    }
    a = caller_sse_work(a, b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(g.parity[0]);
    benchmark::ClobberMemory();
  }
  finish(state, s);
}

void BM_ParityOursThenSse(benchmark::State& state) { parity_then_sse<true>(state); }
void BM_ParityRawIsalThenSse(benchmark::State& state) { parity_then_sse<false>(state); }

// {k, FEC percentage}: every k at 20 % (a common setting) and at 50 % (the most
// parity a group gets: m = k / 2, 64 at k = 128).
void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "pct"});
  for (long pct : {20, 50}) {
    for (long k : {1, 4, 8, 32, 128}) b->Args({k, pct});
  }
}

BENCHMARK(BM_ParityOurs)->Apply(shapes);
BENCHMARK(BM_ParityRawIsal)->Apply(shapes);
BENCHMARK(BM_ParityScalar)->Apply(shapes);
BENCHMARK(BM_Memcpy)->Apply(shapes);
BENCHMARK(BM_ParityOursThenSse)->ArgNames({"k", "pct"})->Args({4, 20})->Args({32, 20});
BENCHMARK(BM_ParityRawIsalThenSse)->ArgNames({"k", "pct"})->Args({4, 20})->Args({32, 20});

}  // namespace
