// The sound chain's tick allocates nothing: tone, controls, Opus and fan-out all
// use what the build set up. This binary replaces operator new to count the
// allocations of the thread that makes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "brindlet_pipeline/sound_chain.hpp"
#include "support/manual_clock.hpp"

namespace {
thread_local std::uint64_t allocations = 0;
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) { return ::operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brindlet_pipeline {
namespace {

TEST(SoundChainAllocations, ATickAllocatesNothing) {
  {
    const auto before = allocations;
    // Through a volatile pointer: the optimiser may drop a new-expression whose
    // object is deleted unseen, and this probe must reach the counter.
    void* volatile probe = ::operator new(sizeof(int));
    ::operator delete(probe);
    ASSERT_EQ(allocations, before + 1) << "the counter sees this binary's allocations";
  }
  auto clock = std::make_shared<testing::ManualClock>(true);
  auto config = RunnerConfig::video();
  config.clock = clock;
  auto runner = Runner::create(config, RingKind::Sound);
  runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
  WorkerToken token;
  auto encoder = OpusSoundEncoder::create(kSoundTrackLayout, 128000);
  ASSERT_TRUE(encoder);
  SoundChain chain(*runner, token, runner->generation(), std::make_unique<ToneSource>(clock), std::move(*encoder),
                   128000);
  TickRequest request;
  request.target_kbps = 96;
  request.fec_share = 10;
  RingItem item;
  std::uint64_t during = 0;
  int published = 0;
  for (int i = 0; i < 60; ++i) {
    if (i == 10) request.target_kbps = 64;  // a bitrate change mid-run costs no allocation either
    TickTimings timings{};
    const auto before = allocations;
    auto result = chain.tick(request, timings);
    if (i > 0) during += allocations - before;  // the first tick may warm up
    if (std::holds_alternative<Published>(result)) ++published;
    ++request.frame;
    while (runner->slot(0).ring.take(item)) {
      runner->slot(0).starts.fetch_sub(1);
      item = RingItem{};
    }
  }
  EXPECT_EQ(published, 60);
  EXPECT_EQ(during, 0u);
  runner->slot(0).state.store(0);
}

}  // namespace
}  // namespace brindlet_pipeline
