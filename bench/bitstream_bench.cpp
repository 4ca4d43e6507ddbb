// The Player's in-band readers over 1 MB units, each beside its baseline in the
// same binary: the AV1 OBU walk of a temporal unit against a memcpy of it, and
// the HDR step over an HEVC unit without SEI against the bare Annex B walk it
// is built on.
#include <brindlet_media/annexb.hpp>
#include <brindlet_player_decode/av1.hpp>
#include <brindlet_player_decode/hdr.hpp>

#include "support/annexb_unit.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

namespace annexb = brindlet_media::annexb;
namespace decode = brindlet_player_decode;

constexpr std::size_t kUnit = 1u << 20;

// A temporal unit as an encoder with tiles writes it: a temporal delimiter, a
// sequence header, a frame header and tile groups of 4 KiB up to 1 MiB, every
// OBU with a size field.
std::vector<std::uint8_t> make_temporal_unit() {
  std::vector<std::uint8_t> d = {0x12, 0x00,                                                        // delimiter
                                 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x24, 0xC4, 0xFF, 0xDF, 0x00, 0x68, 0x02,  // sequence
                                 0x1A, 0x03, 0x10, 0x00, 0x00};                                     // frame header
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  while (d.size() + 4096 + 3 <= kUnit) {
    d.push_back(4 << 3 | 0x02);  // OBU_TILE_GROUP with a size field
    d.push_back(0x80);           // 4096 as leb128: 0x80 0x20
    d.push_back(0x20);
    for (int i = 0; i < 4096; ++i) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      d.push_back(static_cast<std::uint8_t>(s >> 56));
    }
  }
  return d;
}

const std::vector<std::uint8_t>& temporal_unit() {
  static const std::vector<std::uint8_t> bytes = make_temporal_unit();
  return bytes;
}

// An HEVC key unit: VPS, SPS, PPS and four IDR slices, no SEI.
const std::vector<std::uint8_t>& hevc_unit() {
  static const std::vector<std::uint8_t> bytes = brindlet_bench::annexb_unit(
      kUnit, {{{0x40, 0x01, 0x0C, 0x01}, 20}, {{0x42, 0x01, 0x01, 0x01}, 40}, {{0x44, 0x01, 0xC1, 0x72}, 6}},
      {0x26, 0x01, 0xAF});
  return bytes;
}

void BM_ObuWalk(benchmark::State& state) {
  const auto& data = temporal_unit();
  std::size_t count = 0;
  for (auto _ : state) {
    count = 0;
    decode::ObuIter walk(data);
    while (auto obu = walk.next()) {
      if (!*obu) break;
      ++count;
      benchmark::DoNotOptimize((*obu)->payload.data());
    }
    benchmark::DoNotOptimize(count);
  }
  if (count != 3 + (data.size() - 19) / 4099) state.SkipWithError("the walk did not reach the unit's end");
  state.counters["obus"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ObuWalk)->UseRealTime();

// Baseline: a copy of the whole temporal unit.
void BM_MemcpyTemporalUnit(benchmark::State& state) { brindlet_bench::copy_unit(state, temporal_unit()); }
BENCHMARK(BM_MemcpyTemporalUnit)->UseRealTime();

void BM_HdrStepHevcWithoutSei(benchmark::State& state) {
  const auto& data = hevc_unit();
  std::optional<decode::HdrMetadata> kept;
  for (auto _ : state) {
    decode::hdr::step(decode::Codec::hevc, data, kept);
    benchmark::DoNotOptimize(kept);
  }
  if (kept) state.SkipWithError("an HEVC unit without SEI gave HDR metadata");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_HdrStepHevcWithoutSei)->UseRealTime();

// Baseline: the bare walk over the same unit's NAL units.
void BM_NalsWalkHevc(benchmark::State& state) { brindlet_bench::walk_nals(state, hevc_unit()); }
BENCHMARK(BM_NalsWalkHevc)->UseRealTime();

}  // namespace
