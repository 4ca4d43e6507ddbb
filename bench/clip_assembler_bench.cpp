// Putting a 16 MiB clipboard item together from its 342 chunk bodies
// (`ClipAssembler::accept`) against the baseline of one 16 MiB memcpy into a fresh
// buffer, the least any receiver must do. Both allocate their destination each
// round, as a receiver does per item. The goal is the assembler at 0.8× the
// baseline's throughput or better.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "brindlet_media/clipboard.hpp"

namespace {

using namespace brindlet_media::clipboard;

const ClipItem& item() {
  static const ClipItem it = [] {
    ClipItem i{ClipFormat::Png, std::vector<std::uint8_t>(max_item)};
    for (std::size_t k = 0; k < i.data.size(); ++k) i.data[k] = static_cast<std::uint8_t>(k * 131 >> 3);
    return i;
  }();
  return it;
}

void Assemble16MiB(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> bodies;
  ClipOutgoing out{std::make_shared<const ClipItem>(item()), 1, 0};
  for (;;) {
    ClipChunk c = out.next_chunk();
    bodies.push_back(std::move(c.body));
    out.offset = c.end;
    if (c.last) break;
  }
  if (bodies.size() != 342) state.SkipWithError("expected 342 chunks");
  ClipAssembler::Clock::time_point now{};
  std::uint64_t id = 1;
  ClipAssembler assembler;
  for (auto _ : state) {
    // Each round is the next item (a higher id), a quarter second later; stamping the
    // id is part of the measure, a small overstatement of the assembler's cost.
    for (auto& b : bodies) std::memcpy(b.data(), &id, sizeof id);
    ClipAccept done;
    for (const auto& b : bodies) done = assembler.accept(b, now);
    if (!done || !*done) state.SkipWithError("item not finished");
    benchmark::DoNotOptimize((*done)->data.data());
    now += std::chrono::milliseconds(250);
    ++id;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(max_item));
}

void Memcpy16MiB(benchmark::State& state) {
  const ClipItem& src = item();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[max_item]);
    std::memcpy(dst.get(), src.data.data(), max_item);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(max_item));
}

BENCHMARK(Assemble16MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Memcpy16MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
