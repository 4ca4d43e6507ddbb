// Handing a 1 MiB media buffer from one thread to another: a pool lease (take,
// clone for the consumer, drop our own; the consumer drops the clone) against the
// baseline of allocating a fresh 1 MiB buffer with malloc and freeing it on the
// consumer thread. Both hand over through the same lock-free queue and neither
// touches the payload, so the figures compare the buffer management alone. Items
// per second count buffers handed over.
#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <vector>

#include "brindlet_media/pool.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::size_t kQueue = 32;  // handoff depth; the box below is twice as deep

// Consumer thread that drops whatever is parked in `box` at the index it receives.
template <class Box>
class Consumer {
 public:
  Consumer(Box& box, void (*drop)(Box&, std::size_t)) : box_(box), drop_(drop), thread_([this] { run(); }) {}
  ~Consumer() {
    stop_.store(true);
    thread_.join();
  }
  boost::lockfree::spsc_queue<std::uint32_t, boost::lockfree::capacity<kQueue>>& queue() { return queue_; }

 private:
  void run() {
    std::uint32_t i = 0;
    for (;;) {
      if (queue_.pop(i)) {
        drop_(box_, i % (2 * kQueue));
      } else if (stop_.load()) {
        while (queue_.pop(i)) drop_(box_, i % (2 * kQueue));
        return;
      } else {
        std::this_thread::yield();
      }
    }
  }
  Box& box_;
  void (*drop_)(Box&, std::size_t);
  std::atomic<bool> stop_{false};
  boost::lockfree::spsc_queue<std::uint32_t, boost::lockfree::capacity<kQueue>> queue_;
  std::thread thread_;
};

void BM_PoolTakeCloneRelease(benchmark::State& state) {
  // As many slots as the hand-off can hold, so that both variants are limited by the
  // same queue depth and not by the pool running dry.
  auto pool = brindlet_media::Pool<Bytes>::create(std::vector<Bytes>(2 * kQueue, Bytes(kBufferBytes)));
  using Box = std::array<brindlet_media::Lease<Bytes>, 2 * kQueue>;
  Box box;
  {
    Consumer<Box> consumer(box, [](Box& b, std::size_t i) { b[i].reset(); });
    std::uint32_t n = 0;
    for (auto _ : state) {
      std::optional<brindlet_media::Lease<Bytes>> lease;
      while (!(lease = pool->take())) std::this_thread::yield();
      benchmark::DoNotOptimize(lease->get_mut());
      box[n % (2 * kQueue)] = lease->clone();
      while (!consumer.queue().push(n)) std::this_thread::yield();
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PoolTakeCloneRelease)->UseRealTime();

// glibc moves its mmap threshold at run time, so a plain malloc of 1 MiB is served
// either by mmap/munmap (a fresh process) or from the heap (after a large free):
// the argument pins the path. 0: mmap (the threshold left at its 128 KiB start),
// 1: heap (threshold above the buffer size).
void BM_MallocFree1MiB(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, state.range(0) == 0 ? 128 * 1024 : 64 * 1024 * 1024);
  using Box = std::array<void*, 2 * kQueue>;
  Box box{};
  {
    Consumer<Box> consumer(box, [](Box& b, std::size_t i) {
      std::free(b[i]);
      b[i] = nullptr;
    });
    std::uint32_t n = 0;
    for (auto _ : state) {
      void* p = std::malloc(kBufferBytes);
      benchmark::DoNotOptimize(p);
      box[n % (2 * kQueue)] = p;
      while (!consumer.queue().push(n)) std::this_thread::yield();
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MallocFree1MiB)->Arg(0)->Arg(1)->UseRealTime();

// Scale: the hand-off alone (an index through the same queue, nothing allocated or
// leased), the floor under both figures above.
void BM_HandoffOnly(benchmark::State& state) {
  using Box = std::array<int, 2 * kQueue>;
  Box box{};
  {
    Consumer<Box> consumer(box, [](Box& b, std::size_t i) { b[i] = 0; });
    std::uint32_t n = 0;
    for (auto _ : state) {
      box[n % (2 * kQueue)] = 1;
      while (!consumer.queue().push(n)) std::this_thread::yield();
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandoffOnly)->UseRealTime();

}  // namespace
