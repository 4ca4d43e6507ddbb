/*
 * Checks a byte ring that hands out contiguous leases and takes their space back oldest first. A
 * lease returns its region on release() or destruction, or passes it to SharedBytes, whose last
 * reference returns it. The constructor takes the capacity in bytes and the number of leases that
 * may be live at once. A lease that doesn't fit comes back empty instead of blocking, so the
 * caller tries again after a release. The later tests carry buffers to other threads and past the
 * ring's own life.
 */
#include "brindlet_msp_quic/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlet_msp_quic::ring {
namespace {

// Zero and anything above the capacity fail even on an empty ring, and a failed lease leaves
// nothing outstanding.
TEST(PacketRing, ImpossibleSizesFail) {
  PacketRing ring(100, 4);
  EXPECT_FALSE(ring.lease(0));
  EXPECT_FALSE(ring.lease(101));
  EXPECT_EQ(ring.outstanding(), 0u);
}

TEST(PacketRing, ThirdLeaseWaitsForTheFirstThenWrapsToZero) {
  PacketRing ring(100, 4);
  auto a = ring.lease(40);
  auto b = ring.lease(40);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset(), 0u);
  EXPECT_EQ(b->offset(), 40u);
  EXPECT_FALSE(ring.lease(30));  // 80 + 30 > 100 and 30 > 0
  // Frees [0, 40). The 20 bytes left at the end are too few for 30, and a region is not split, so
  // the next lease starts at 0.
  a->release();
  auto c = ring.lease(30);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset(), 0u);
  // Wrapped: [40, 80) and [0, 30) live; 10 more fit before the oldest.
  EXPECT_FALSE(ring.lease(11));
  // 30 + 10 ends exactly at 40, where the oldest live region begins; touching it is allowed.
  auto d = ring.lease(10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset(), 30u);
}

// Four bytes of a hundred are in use, so it is the slot count that refuses the fifth lease.
TEST(PacketRing, FifthLeaseOfFourSlotsWaitsForTheOldest) {
  PacketRing ring(100, 4);
  std::vector<RingLease> live;
  for (int i = 0; i < 4; ++i) {
    auto l = ring.lease(1);
    ASSERT_TRUE(l);
    live.push_back(std::move(*l));
  }
  EXPECT_FALSE(ring.lease(1));
  live[0].release();
  EXPECT_TRUE(ring.lease(1));
}

TEST(PacketRing, AReleaseOutOfOrderFreesNothingUntilTheOlderOneGoes) {
  PacketRing ring(100, 4);
  auto a = ring.lease(50);
  auto b = ring.lease(50);
  ASSERT_TRUE(a && b);
  b->release();
  EXPECT_FALSE(ring.lease(50));
  // A region released early still counts as outstanding until the older one in front of it goes.
  EXPECT_EQ(ring.outstanding(), 2u);
  a->release();
  auto c = ring.lease(100);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset(), 0u);
}

TEST(PacketRing, AfterEverythingIsReleasedTheNextLeaseStartsAtZero) {
  PacketRing ring(100, 4);
  {
    auto a = ring.lease(30);
    auto b = ring.lease(30);
    ASSERT_TRUE(a && b);
  }  // both given back by destruction
  // The ring starts over once it is empty; carrying on from the last position would give offset
  // 60.
  auto c = ring.lease(10);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset(), 0u);
}

TEST(PacketRing, ALeaseOfTheWholeCapacityNeedsAnEmptyRing) {
  PacketRing ring(100, 4);
  auto whole = ring.lease(100);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(ring.lease(1));
  whole->release();
  auto small = ring.lease(1);
  ASSERT_TRUE(small);
  EXPECT_FALSE(ring.lease(100));
}

TEST(SharedBytes, TheRegionComesBackWithTheLastReference) {
  PacketRing ring(100, 4);
  auto lease = ring.lease(100);
  ASSERT_TRUE(lease);
  lease->bytes()[0] = 7;
  // The region changes owner without being freed, so it now lives as long as its last reference.
  SharedBytes first = std::move(*lease).into_bytes();
  SharedBytes second = first;
  EXPECT_EQ(second.size(), 100u);
  EXPECT_EQ(second.bytes()[0], 7);
  EXPECT_FALSE(second.is_unique());
  first.reset();
  EXPECT_FALSE(ring.lease(1));  // the copy still holds it
  // Copies the bytes out and drops the last reference, so the vector no longer depends on the
  // ring.
  auto copied = std::move(second).into_vector();
  EXPECT_EQ(copied.size(), 100u);
  EXPECT_EQ(copied[0], 7);
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(ring.lease(100));
}

// The ring object is gone before the buffers are read, so each buffer has to keep the storage
// alive itself.
TEST(SharedBytes, BuffersOutliveTheirRingAndReleaseOnOtherThreads) {
  std::vector<SharedBytes> held;
  {
    PacketRing ring(1000, 16);
    for (int i = 0; i < 10; ++i) {
      auto l = ring.lease(100);
      ASSERT_TRUE(l);
      l->bytes()[99] = static_cast<std::uint8_t>(i);
      held.push_back(std::move(*l).into_bytes());
    }
  }
  std::thread other([moved = std::move(held)]() mutable {
    for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i].bytes()[99], i);
    moved.clear();
  });
  other.join();
}

TEST(SharedBytes, ReleasesFromAnotherThreadReturnSpaceInOrder) {
  // A producer leases and hands buffers to a consumer thread that drops them;
  // every byte the consumer sees is what the producer wrote into that region.
  PacketRing ring(4096, 8);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SharedBytes> queue;
  bool finished = false;
  std::size_t seen = 0, bad = 0;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return finished || !queue.empty(); });
      // The wait also ends when finished is set, but the thread returns only once the queue is
      // empty, so no buffer is left behind.
      if (queue.empty()) return;
      SharedBytes b = std::move(queue.front());
      queue.erase(queue.begin());
      // Unlocked before the bytes are read, so the producer can go on. The buffer itself is
      // dropped at the end of the pass, outside the lock.
      lock.unlock();
      // Each region is filled with one value, so a second value in it would mean that two live
      // regions overlap.
      for (auto byte : b.bytes())
        if (byte != b.bytes()[0]) ++bad;
      ++seen;
    }
  });
  std::size_t sent = 0;
  // The counter also moves on when a lease fails, so sizes run through 100 to 999 in varying
  // order, while sent counts only the buffers handed over.
  for (int i = 0; sent < 2000; ++i) {
    auto l = ring.lease(100 + static_cast<std::size_t>(i % 900));
    if (!l) {
      std::this_thread::yield();
      continue;
    }
    // Written before the push; the mutex then makes these bytes visible to the consumer.
    std::fill(l->bytes().begin(), l->bytes().end(), static_cast<std::uint8_t>(i));
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(*l).into_bytes());
    }
    cv.notify_one();
    ++sent;
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(ring.lease(4096));  // everything came back
}

}  // namespace
}  // namespace brindlet_msp_quic::ring
