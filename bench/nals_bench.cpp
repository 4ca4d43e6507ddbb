// The Annex B walk of one 1 MB access unit against a memchr scan of the same
// bytes for 0x01 (the byte every start code ends with), and the conversion to
// length-prefixed NAL units against a plain memcpy of the unit.
#include <brindlet_media/annexb.hpp>

#include "support/annexb_unit.hpp"
#include "support/count_byte.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

namespace annexb = brindlet_media::annexb;

const std::vector<std::uint8_t>& unit() {
  static const std::vector<std::uint8_t> bytes =
      brindlet_bench::annexb_unit(1u << 20, {{{0x67, 0x64, 0x00, 0x28}, 20}, {{0x68, 0xEE, 0x3C, 0x80}, 4}}, {0x65, 0x88});
  return bytes;
}

void BM_NalsWalk(benchmark::State& state) { brindlet_bench::walk_nals(state, unit()); }
BENCHMARK(BM_NalsWalk)->UseRealTime();

// Baseline: memchr over the same bytes, counting the 0x01 bytes, nothing else.
void BM_MemchrOnes(benchmark::State& state) {
  const auto& data = unit();
  std::size_t ones = 0;
  for (auto _ : state) {
    ones = brindlet_bench::count_byte(data, 1);
    benchmark::DoNotOptimize(ones);
  }
  state.counters["ones"] = static_cast<double>(ones);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemchrOnes)->UseRealTime();

void BM_ToLengthPrefixed(benchmark::State& state) {
  const auto& data = unit();
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    auto written = annexb::to_length_prefixed(data, annexb::NalSyntax::h264, annexb::kH264ParameterSets, out);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ToLengthPrefixed)->UseRealTime();

// Baseline: a copy of the whole unit into the same destination.
void BM_MemcpyUnit(benchmark::State& state) { brindlet_bench::copy_unit(state, unit()); }
BENCHMARK(BM_MemcpyUnit)->UseRealTime();

}  // namespace
