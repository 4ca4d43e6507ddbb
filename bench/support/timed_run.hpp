// One iteration of a benchmark that runs the real programs: `body` does the
// run and gives an error text (empty when the figures are good); its wall
// time is the iteration's. A failed run is the benchmark's error, and ends it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace brindlet_bench {

template <class Body>
bool timed_run(benchmark::State& state, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  const std::string failed = body();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (failed.empty()) return true;
  state.SkipWithError(failed.c_str());
  return false;
}

}  // namespace brindlet_bench
