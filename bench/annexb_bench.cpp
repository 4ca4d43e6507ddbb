// Annex B index scan of a 200 MB file against a memchr scan of the same bytes.
// The file is generated in a temporary folder, read back through the index
// builder once, and deleted before the benchmarks run.
#include <brindlet_enc_vt/annexb.hpp>

#include "support/count_byte.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

using brindlet_enc_vt::Codec;

// H.264-shaped stream: SPS, PPS and an IDR slice every 60 pictures, otherwise one
// slice per picture of 20..180 KB of noise without zero bytes (so no start codes
// hide inside), 4-byte start codes.
std::vector<std::uint8_t> make_stream(std::size_t total) {
  std::vector<std::uint8_t> d;
  d.reserve(total + (1 << 20));
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  auto code = [&] { d.insert(d.end(), {0, 0, 0, 1}); };
  for (std::uint32_t pic = 0; d.size() < total; ++pic) {
    if (pic % 60 == 0) {
      code();
      d.insert(d.end(), {0x67, 0x64, 0x00, 0x28});
      code();
      d.insert(d.end(), {0x68, 0xEE, 0x3C, 0x80});
    }
    code();
    d.push_back(pic % 60 == 0 ? 0x65 : 0x41);
    d.push_back(0x88);  // first_mb_in_slice = 0
    const std::size_t len = 20000 + next() % 160000;
    for (std::size_t i = 0; i < len; ++i) {
      const auto b = static_cast<std::uint8_t>(next() >> 56);
      d.push_back(b == 0 ? 0x80 : b);
    }
  }
  return d;
}

const std::vector<std::uint8_t>& stream() {
  static const std::vector<std::uint8_t> data = [] {
    char tmpl[] = "/tmp/annexb-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const std::string path = std::string(tmpl) + "/clip.h264";
    {
      const auto bytes = make_stream(200u << 20);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    }
    auto index = brindlet_enc_vt::build_index(path, 60);
    std::remove(path.c_str());
    ::rmdir(tmpl);
    if (!index) std::abort();
    return std::move(index->data);
  }();
  return data;
}

void BM_IndexScan(benchmark::State& state) {
  const auto& data = stream();
  std::size_t units = 0;
  for (auto _ : state) {
    const auto found = brindlet_enc_vt::split_access_units(Codec::h264, data);
    units = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["units"] = static_cast<double>(units);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_IndexScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: memchr over the same bytes, counting the 0x01 bytes (the byte every
// start code ends with), with no other work.
void BM_MemchrScan(benchmark::State& state) {
  const auto& data = stream();
  std::size_t ones = 0;
  for (auto _ : state) {
    ones = brindlet_bench::count_byte(data, 1);
    benchmark::DoNotOptimize(ones);
  }
  state.counters["ones"] = static_cast<double>(ones);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
