/*
 * Exercises the queue that carries input events from a producer to the consumer that takes them.
 * push appends and reports whether the consumer was idle; take hands out the oldest event, merging
 * later ones it may absorb, and marks the consumer idle when it finds nothing. Drained events can
 * therefore be fewer than those pushed, yet a key or button release must come out unless the queue
 * is full of releases. The last test runs both sides on two threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "brindlet_input/runtime.hpp"

namespace brindlet_input {
namespace {

using Events = std::vector<InputEvent>;

event::Key queue_key(std::uint16_t vk, bool down) { return event::Key{0, 0, down, false, vk}; }

Events drain(InjectorQueue& q) {
  Events out;
  while (auto e = q.take()) out.push_back(*e);
  return out;
}

TEST(InjectorQueue, PushReportsAnIdleConsumerOnce) {
  InjectorQueue q;
  // A new queue counts its consumer as idle, so this first push returns true, and the next false.
  EXPECT_TRUE(q.push(queue_key('A', true)));
  EXPECT_FALSE(q.push(queue_key('A', false)));
  ASSERT_TRUE(q.take());
  q.settle();  // one event is still queued: the consumer is not idle yet
  EXPECT_FALSE(q.push(queue_key('B', true)));
  drain(q);  // the empty take marks it idle
  EXPECT_TRUE(q.push(queue_key('C', true)));
}

TEST(InjectorQueue, AFullQueueDropsTheOldestPress) {
  InjectorQueue q;
  // One more than the capacity of 1024, so the press with vk 0 is dropped and vk 1 is at the
  // front.
  for (std::uint16_t i = 0; i < 1025; ++i) q.push(queue_key(i % 256, true));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 1024u);
  const auto first = q.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::Key>(*first).vk, 1);
}

TEST(InjectorQueue, ReleasesSurviveAndTheNewestGoesWhenOnlyReleasesAreQueued) {
  InjectorQueue q;
  for (std::uint16_t i = 0; i < 1024; ++i) q.push(queue_key(i % 256, false));
  // With nothing but releases queued, this new one is itself dropped, so the last event keeps vk
  // 1023 % 256 = 255.
  q.push(queue_key(0x41, false));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 1024u);
  const Events all = drain(q);
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(std::get<event::Key>(all.back()).vk, 1023 % 256);
}

TEST(InjectorQueue, AFloodLeavesEveryReleaseQueued) {
  InjectorQueue q;
  // Presses and releases of keys and buttons, with far more presses than room.
  for (int i = 0; i < 5000; ++i) {
    q.push(event::MouseMove{1, 1});
    if (i % 10 == 0) q.push(queue_key(static_cast<std::uint16_t>(i % 200), false));
    if (i % 25 == 0) q.push(event::MouseButton{PointerButton::Left, false});
  }
  int key_ups = 0, button_ups = 0;
  for (const InputEvent& e : drain(q)) {
    if (std::holds_alternative<event::Key>(e)) ++key_ups;
    if (std::holds_alternative<event::MouseButton>(e)) ++button_ups;
  }
  // 5000 / 10 = 500 and 5000 / 25 = 200: these 700 releases fit into 1024 places, so dropping
  // moves makes enough room.
  EXPECT_EQ(key_ups, 500);
  EXPECT_EQ(button_ups, 200);
}

TEST(InjectorQueue, MergesWhatTheConsumerMayAbsorb) {
  struct Case {
    const char* name;
    Events queued;
    Events taken;  // what successive takes give
  };
  const event::TouchSample t1m{1, 0.1f, 0.1f, 0.5f, stage::move}, t1m2{1, 0.2f, 0.2f, 0.5f, stage::move};
  const event::TouchSample t2m{2, 0.5f, 0.5f, 0.5f, stage::move}, t1up{1, 0.2f, 0.2f, 0, stage::up};
  const event::PadInput p0a{0, 1, PadState{1, 10}}, p0b{0, 1, PadState{1, 20}}, p0c{0, 1, PadState{3, 30}};
  const event::PadMotion m0{0, 1, 1, 1, 1}, m0b{0, 1, 2, 2, 2}, g0{0, 2, 5, 5, 5};
  // Merging starts from the event being taken. 10 + 20000 = 20010 fits 16 bits, but another 20000
  // makes 40010, above 32767, so that move stays apart. A merged event keeps the first one's
  // place: contact 1's later position comes out before contact 2.
  const Case cases[] = {
      {"moves add up until a sum leaves 16 bits",
       {event::MouseMove{10, 0}, event::MouseMove{20000, 0}, event::MouseMove{20000, 5}},
       {event::MouseMove{20010, 0}, event::MouseMove{20000, 5}}},
      {"a press stops the merging",
       {event::MouseMove{1, 1}, queue_key('A', true), event::MouseMove{1, 1}},
       {event::MouseMove{1, 1}, queue_key('A', true), event::MouseMove{1, 1}}},
      {"the later absolute position wins",
       {event::MouseAbsolute{0.1f, 0.1f}, event::MouseAbsolute{0.9f, 0.8f}},
       {event::MouseAbsolute{0.9f, 0.8f}}},
      {"wheel amounts add up per direction",
       {event::Scroll{120}, event::Scroll{-40}, event::HScroll{5}, event::HScroll{5}},
       {event::Scroll{80}, event::HScroll{10}}},
      {"a wheel sum past 16 bits stops", {event::Scroll{30000}, event::Scroll{30000}},
       {event::Scroll{30000}, event::Scroll{30000}}},
      {"another contact is passed over, the same one replaced, another action stops",
       {t1m, t2m, t1m2, t1up},
       {t1m2, t2m, t1up}},
      {"pad sticks of the same buttons replace, new buttons stop",
       {p0a, p0b, p0c},
       {p0b, p0c}},
      {"motion of another sensor is passed over",
       {m0, g0, m0b},
       {m0b, g0}},
      {"keys are never merged", {queue_key('A', true), queue_key('A', true)}, {queue_key('A', true), queue_key('A', true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectorQueue q;
    for (const auto& e : c.queued) q.push(e);
    EXPECT_EQ(drain(q), c.taken);
  }
}

// Takes and merges racing pushes lose no release. The producer keeps the queue below
// its bound, since a queue full of releases drops the newest by design, which a
// starved consumer on a loaded machine could otherwise bring about.
TEST(InjectorQueue, AProducerAndAConsumerOnTwoThreadsLoseNoRelease) {
  InjectorQueue q;
  constexpr int keys = 20000;
  // Ends both loops if a release is lost, so the test fails instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread producer([&] {
    for (int i = 0; i < keys; ++i) {
      // Waits until at most 512 are queued; the three pushes below then reach 515 at most, so
      // nothing is dropped.
      while (q.size() > InjectorQueue::capacity / 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      q.push(event::MouseMove{1, 1});
      q.push(queue_key(static_cast<std::uint16_t>(i % 256), true));
      q.push(queue_key(static_cast<std::uint16_t>(i % 256), false));
    }
  });
  int releases = 0;
  while (releases < keys && std::chrono::steady_clock::now() < give_up) {
    if (auto e = q.take()) {
      const auto* k = std::get_if<event::Key>(&*e);
      // Adds 1 for a key-up and 0 for moves and presses.
      releases += k != nullptr && !k->down;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(releases, keys);
  EXPECT_EQ(q.dropped(), 0u);
}

}  // namespace
}  // namespace brindlet_input
