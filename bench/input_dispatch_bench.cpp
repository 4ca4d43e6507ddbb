// Also: a backlog of 1,024 queued relative moves handled by the task's pass
// (merged into one move, one post) against the same moves handled one by one
// with a post each. There a post is one write(2) of the move to /dev/null,
// standing for the request an injector sends to the display server.
//
// The injector task's pass over a client's queue: 10^5 key events (presses
// and releases of a few keys, with shift chords and key repeats armed) taken
// from the `InjectorQueue` and handled by the input policy under the core
// lock, against the baseline of handing the same keys straight to the
// injector. The injector posts nothing, so the figure is the policy's own
// cost. The pass must make no allocation per event once the tables are warm:
// the counter `allocations` is the count over the measured events, and any
// allocation fails the benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_input/task.hpp"
#include "support/counting_alloc.hpp"

namespace {

using namespace brindlet_input;

constexpr int events = 100'000;

// Posts nothing; the injectors below count or write what they measure.
class QuietInjector : public Injector {
 public:
  InputResult key(const KeyStroke&) override { return {}; }
  InputResult text(std::uint32_t) override { return {}; }
  InputResult mouse_move(const std::optional<RegionPair>&, std::int32_t, std::int32_t) override { return {}; }
  InputResult mouse_absolute(const RegionPair&, float, float) override { return {}; }
  InputResult mouse_button(PointerButton, bool) override { return {}; }
  InputResult scroll(std::int32_t) override { return {}; }
  InputResult hscroll(std::int32_t) override { return {}; }
  InputResult touch(std::uint64_t, const ContactAction&) override { return {}; }
  InputResult pen(std::uint64_t, const PenEvent&) override { return {}; }
  void forget_client(std::uint64_t) override {}
};

class NullInjector final : public QuietInjector {
 public:
  std::uint64_t keys = 0;
  InputResult key(const KeyStroke& k) override {
    keys += k.vk;
    return {};
  }
};

// Event i of the run: keys 'A'..'H' pressed and released in turn, every
// other press with shift.
event::Key key_event(int i) {
  const auto vk = static_cast<std::uint16_t>('A' + (i / 2) % 8);
  const bool down = i % 2 == 0;
  return event::Key{static_cast<std::uint8_t>((i / 2) % 2), 0, down, false, vk};
}

void BM_TaskPass(benchmark::State& state) {
  auto injector = std::make_unique<NullInjector>();
  NullInjector* sink = injector.get();
  InputShared shared(InputCore(InputConfig::defaults(), std::move(injector), std::make_unique<LogPadDriver>(),
                               std::make_unique<UnknowingDesktopProbe>()),
                     [] { return Instant{}; });
  const auto id = shared.core.register_client("bench:1", rights::keyboard, std::make_shared<EmptyFeedbackSink>(), false);
  InjectorQueue queue;
  TaskWake wake;
  auto run = [&] {
    for (int sent = 0; sent < events; sent += 64) {
      for (int i = sent; i < sent + 64 && i < events; ++i) queue.push(key_event(i));
      while (InjectorTask::pass(id, queue, wake, shared) != 0) {
      }
    }
  };
  run();  // warms the tables: the held keys, the client's key set, the timers
  std::uint64_t counted = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations;
    run();
    counted += allocations - before;
  }
  benchmark::DoNotOptimize(sink->keys);
  state.counters["allocations"] = static_cast<double>(counted);
  if (counted != 0) state.SkipWithError("the pass allocated while handling key events");
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_TaskPass)->Unit(benchmark::kMillisecond);

void BM_InjectorBaseline(benchmark::State& state) {
  NullInjector injector;
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) {
      const event::Key k = key_event(i);
      benchmark::DoNotOptimize(injector.key(KeyStroke{k.vk, k.flag5, k.down, k.extended}));
    }
  }
  benchmark::DoNotOptimize(injector.keys);
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_InjectorBaseline)->Unit(benchmark::kMillisecond);

constexpr int backlog = 1024;

// Posts each relative move as one write(2) to /dev/null.
class WritingInjector final : public QuietInjector {
 public:
  WritingInjector() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~WritingInjector() override { ::close(fd_); }
  std::uint64_t posts = 0;
  InputResult mouse_move(const std::optional<RegionPair>&, std::int32_t dx, std::int32_t dy) override {
    const std::int32_t move[2] = {dx, dy};
    benchmark::DoNotOptimize(::write(fd_, move, sizeof move));
    ++posts;
    return {};
  }

 private:
  int fd_;
};

struct MoveDesk {
  MoveDesk() {
    auto w = std::make_unique<WritingInjector>();
    injector = w.get();
    shared = std::make_unique<InputShared>(InputCore(InputConfig::defaults(), std::move(w), std::make_unique<LogPadDriver>(),
                                                     std::make_unique<UnknowingDesktopProbe>()),
                                           [] { return Instant{}; });
    id = shared->core.register_client("bench:1", rights::pointer, std::make_shared<EmptyFeedbackSink>(), false);
  }
  WritingInjector* injector = nullptr;
  std::unique_ptr<InputShared> shared;
  std::uint64_t id = 0;
};

void BM_MoveBacklogMerged(benchmark::State& state) {
  MoveDesk desk;
  InjectorQueue queue;
  TaskWake wake;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < backlog; ++i) queue.push(event::MouseMove{1, -1});
    state.ResumeTiming();
    while (InjectorTask::pass(desk.id, queue, wake, *desk.shared) != 0) {
    }
  }
  state.counters["posts_per_backlog"] = double(desk.injector->posts) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * backlog);
}
BENCHMARK(BM_MoveBacklogMerged)->Unit(benchmark::kMicrosecond);

void BM_MoveBacklogOneByOne(benchmark::State& state) {
  MoveDesk desk;
  for (auto _ : state) {
    for (int i = 0; i < backlog; ++i) {
      std::lock_guard lock(desk.shared->core_mutex);
      dispatch(desk.shared->core, desk.id, event::MouseMove{1, -1}, Instant{});
    }
  }
  state.counters["posts_per_backlog"] = double(desk.injector->posts) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * backlog);
}
BENCHMARK(BM_MoveBacklogOneByOne)->Unit(benchmark::kMicrosecond);

}  // namespace
