// A pass of the drawing loop that changes nothing paints nothing and allocates
// nothing: every allocation of the testing thread is counted while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "overlay/overlay_rig.hpp"

namespace {

thread_local bool overlay_counting = false;
std::atomic<std::size_t> overlay_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (overlay_counting) overlay_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace overlay_test;


TEST(OverlayLoop, APassThatChangesNothingPaintsAndAllocatesNothing) {
  Rig rig;
  rig.share();
  rig.viewer_stroke(timed_piece(5, T0, 40, 10, true, true, 0));
  rig.viewer_stroke(timed_piece(6, T0, 40, 10, true, true, 8000));
  // A still pointer, with its name beside it while it is fresh.
  rig.state->on_pointer({T0, 30000, 30000, 9, false, 0});
  // Settle: the first passes take what arrived and paint.
  rig.pass(T0 + 1'000'000);
  rig.pass(T0 + 1'010'000);
  const auto paints = rig.state->counts().paints;
  overlay_allocations = 0;
  overlay_counting = true;
  const auto d = rig.pass(T0 + 1'020'000);
  const auto d2 = rig.pass(T0 + 1'030'000);
  overlay_counting = false;
  EXPECT_EQ(overlay_allocations.load(), 0u);
  EXPECT_EQ(rig.state->counts().paints, paints);
  EXPECT_TRUE(d && d2);
}

}  // namespace
