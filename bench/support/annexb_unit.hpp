#pragma once
// A key unit as an encoder writes it, for the benches of the Annex B walk and of
// what runs over it, and the baselines beside them. The unit: parameter sets, then four slices of entropy-coded noise,
// escaped as a real stream is (no 00 00 0x with x ≤ 3 inside a NAL unit), with
// 4-byte start codes.

#include <brindlet_media/annexb.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace brindlet_bench {

struct NalShape {
  std::vector<std::uint8_t> head;  // the header and the first bytes, as given
  std::size_t noise = 0;           // escaped noise bytes after them
};

/// About `total` bytes: the `parameter_sets`, then four slices that begin with
/// `slice_head` and share the rest.
inline std::vector<std::uint8_t> annexb_unit(std::size_t total, std::initializer_list<NalShape> parameter_sets,
                                             std::vector<std::uint8_t> slice_head) {
  std::vector<std::uint8_t> d;
  d.reserve(total + 4096);
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  auto nal = [&](const std::vector<std::uint8_t>& head, std::size_t noise) {
    d.insert(d.end(), {0, 0, 0, 1});
    d.insert(d.end(), head.begin(), head.end());
    unsigned zeros = 0;
    for (std::size_t i = 0; i < noise; ++i) {
      const auto b = static_cast<std::uint8_t>(next() >> 56);
      if (zeros >= 2 && b <= 3) {
        d.push_back(3);
        zeros = 0;
      }
      d.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    if (d.back() == 0) d.back() = 0x80;  // a NAL unit ends in its stop bit
  };
  for (const auto& p : parameter_sets) nal(p.head, p.noise);
  const std::size_t slice = (total - d.size()) / 4 - 8;
  for (int i = 0; i < 4; ++i) nal(slice_head, slice);
  return d;
}

/// The bare Annex B walk over `unit`, the baseline of what runs over it.
inline void walk_nals(benchmark::State& state, const std::vector<std::uint8_t>& unit) {
  std::size_t count = 0;
  for (auto _ : state) {
    count = 0;
    brindlet_media::annexb::Nals nals(unit);
    while (auto nal = nals.next()) {
      ++count;
      benchmark::DoNotOptimize(nal->data());
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["nals"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}

/// A copy of the whole unit into a destination of its size: the floor for any
/// pass that must touch every byte.
inline void copy_unit(benchmark::State& state, const std::vector<std::uint8_t>& unit) {
  std::vector<std::uint8_t> out(unit.size());
  for (auto _ : state) {
    std::memcpy(out.data(), unit.data(), unit.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}

}  // namespace brindlet_bench
