// A session's input events on their way to its injector task: the host's
// bounded `InjectorQueue` (push, then the consumer's take with merging)
// against a mutex-guarded std::deque pushed and popped event by event (the
// baseline), both carrying the same 10^6 relative mouse moves. The argument
// is how many events arrive before the consumer drains: 1 (every event on its
// own, where merging cannot help) or 64 (a burst, as one input record brings).
// The goal is at least 0.8x of the baseline's throughput.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "brindlet_input/runtime.hpp"

namespace {

using namespace brindlet_input;

constexpr int events = 1'000'000;

void BM_InjectorQueue(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  InjectorQueue q;
  const InputEvent move = event::MouseMove{1, -1};
  for (auto _ : state) {
    long taken = 0;
    for (int sent = 0; sent < events; sent += burst) {
      for (int i = 0; i < burst; ++i) q.push(move);
      while (auto e = q.take()) {
        taken += std::get<event::MouseMove>(*e).dx;
      }
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_InjectorQueue)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_DequeBaseline(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  std::mutex mutex;
  std::deque<InputEvent> q;
  const InputEvent move = event::MouseMove{1, -1};
  for (auto _ : state) {
    long taken = 0;
    for (int sent = 0; sent < events; sent += burst) {
      for (int i = 0; i < burst; ++i) {
        std::lock_guard lock(mutex);
        q.push_back(move);
      }
      for (;;) {
        std::unique_lock lock(mutex);
        if (q.empty()) break;
        InputEvent e = std::move(q.front());
        q.pop_front();
        lock.unlock();
        taken += std::get<event::MouseMove>(e).dx;
      }
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_DequeBaseline)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
