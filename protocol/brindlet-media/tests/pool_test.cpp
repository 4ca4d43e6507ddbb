/*
 * Checks a fixed pool of reusable items that are lent out as shared leases. A take removes a slot
 * from the free list, clones share that slot, and it returns when its last lease is reset or
 * destroyed. Items can be written only through a lease that is the sole share. The tests cover the
 * order of reuse, the lifetime of the pool and the contents a recycled item keeps. The last one
 * has two threads releasing the same slots at once.
 */
#include "brindlet_media/pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using brindlet_media::Lease;
using brindlet_media::Pool;
using Bytes = std::vector<std::uint8_t>;

// Items are 100 plus their index, so a test can tell a slot's value from its number: slot 2 holds
// 102.
std::shared_ptr<Pool<int>> numbered(int n) {
  std::vector<int> items;
  for (int i = 0; i < n; ++i) items.push_back(100 + i);
  return Pool<int>::create(std::move(items));
}

TEST(Pool, TakesHandOutSlotsInOrderThenNothing) {
  auto pool = numbered(5);
  std::vector<Lease<int>> held;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto lease = pool->take();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->index(), i);
    EXPECT_EQ(lease->get(), 100 + static_cast<int>(i));
    held.push_back(std::move(*lease));
  }
  EXPECT_FALSE(pool->take());
  EXPECT_EQ(pool->free_count(), 0u);
}

TEST(Pool, MostRecentlyFreedSlotIsReusedFirst) {
  auto pool = numbered(5);
  std::vector<Lease<int>> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool->take()));
  // Slot 1 is freed before slot 3, and the free list works as a stack, so the next takes give 3
  // and then 1.
  held[1].reset();
  held[3].reset();
  auto first = pool->take();
  auto second = pool->take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->index(), 3u);
  EXPECT_EQ(second->index(), 1u);
  EXPECT_FALSE(pool->take());
}

TEST(Pool, TwoClonesAndThreeDropsFreeTheSlotOnce) {
  auto pool = numbered(3);
  auto lease = pool->take();
  ASSERT_TRUE(lease);
  const auto index = lease->index();
  {
    auto a = lease->clone();
    auto b = lease->clone();
    EXPECT_EQ(a.index(), index);
    // Three leases now exist but they share one slot, so only one of the three slots is missing
    // from the count.
    EXPECT_EQ(pool->free_count(), 2u);
    lease.reset();
    a.reset();
    EXPECT_EQ(pool->free_count(), 2u);  // b still holds the slot
  }
  EXPECT_EQ(pool->free_count(), 3u);
  // The slot is on the free list exactly once: three takes give three distinct slots.
  std::set<std::uint32_t> seen;
  std::vector<Lease<int>> held;
  while (auto l = pool->take()) {
    seen.insert(l->index());
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Pool, WriteAccessOnlyWhileTheOnlyShare) {
  auto pool = numbered(2);
  auto lease = pool->take();
  ASSERT_TRUE(lease);
  ASSERT_NE(lease->get_mut(), nullptr);
  *lease->get_mut() = 7;
  auto other = lease->clone();
  // Once a second share exists neither lease may write, not even the one that filled the slot.
  // Write access comes back when the other share is reset.
  EXPECT_EQ(lease->get_mut(), nullptr);
  EXPECT_EQ(other.get_mut(), nullptr);
  EXPECT_EQ(other.get(), 7);
  other.reset();
  EXPECT_NE(lease->get_mut(), nullptr);
}

TEST(Pool, RecycledBufferKeepsItsContentsAndCapacity) {
  auto pool = Pool<Bytes>::create({Bytes(16, 0)});
  {
    auto lease = pool->take();
    Bytes* buf = lease->get_mut();
    ASSERT_NE(buf, nullptr);
    // The buffer grows from 16 to 1000 bytes, and the lease gives it back at the end of this
    // block. The next take must find it as it was left, so a user has to overwrite old contents,
    // but need not allocate again.
    buf->assign(1000, 9);
  }
  auto again = pool->take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get().size(), 1000u);
  EXPECT_GE(again->get().capacity(), 1000u);
}

TEST(Pool, LeasesKeepThePoolAlive) {
  auto pool = numbered(2);
  auto lease = pool->take();
  auto clone = lease->clone();
  // The weak pointer watches the pool without keeping it alive, so after the reset below only the
  // two leases can be holding it.
  std::weak_ptr<Pool<int>> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(clone.get(), 100);
  lease.reset();
  EXPECT_FALSE(watch.expired());
  clone.reset();
  EXPECT_TRUE(watch.expired());
}

// A producer fills slots and hands clones to a consumer thread that checks and drops
// them, while the producer drops its own lease at once: both threads release the same
// slots concurrently. Every slot must be back on the free list at the end and every
// payload read must be the one written.
TEST(Pool, ProducerAndConsumerThreadsShareSlots) {
  constexpr int kFrames = 20000;
  auto pool = Pool<Bytes>::create(std::vector<Bytes>(6, Bytes(64, 0)));
  // Guards the queue and the done flag. The two counters need no lock: only the consumer writes
  // them, and they are read after the join.
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Lease<Bytes>> queue;
  bool done = false;
  int mismatches = 0;
  int received = 0;

  std::thread consumer([&] {
    for (;;) {
      // Declared outside the locked block so that checking the payload and releasing the slot
      // happen with the mutex free, which lets the two threads really overlap.
      Lease<Bytes> lease;
      {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return done || !queue.empty(); });
        // An empty queue after the wait means done is set. Testing the queue and not the flag
        // makes the consumer finish the frames still waiting before it stops.
        if (queue.empty()) return;
        lease = std::move(queue.front());
        queue.pop_front();
      }
      const Bytes& b = lease.get();
      const auto tag = b[0];
      for (auto v : b)
        if (v != tag) ++mismatches;
      ++received;
    }
  });

  int sent = 0;
  while (sent < kFrames) {
    auto lease = pool->take();
    // All six slots are still held by queued or unread frames. The frame number is not advanced,
    // so no frame is skipped.
    if (!lease) {
      std::this_thread::yield();
      continue;
    }
    Bytes* b = lease->get_mut();
    ASSERT_NE(b, nullptr);
    // Filling must come before the clone is queued, since from then on the consumer may read the
    // buffer. The value is the frame number modulo 256, so frame 300 writes 44.
    std::fill(b->begin(), b->end(), static_cast<std::uint8_t>(sent));
    {
      std::lock_guard guard(lock);
      // The producer's own lease ends with this loop round, so either thread may turn out to be
      // the last holder and free the slot.
      queue.push_back(lease->clone());
    }
    ready.notify_one();
    ++sent;
  }
  {
    std::lock_guard guard(lock);
    // Set under the mutex, so the change cannot fall between the consumer's check of the flag and
    // its going to sleep, where the notification would be lost.
    done = true;
  }
  ready.notify_one();
  consumer.join();
  EXPECT_EQ(received, kFrames);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(pool->free_count(), 6u);
}

}  // namespace
