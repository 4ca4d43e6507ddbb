/*
 * Tests the path of a picture from a runner's slot ring, through the slot's own thread, into a
 * subscriber's sink, and the ways a subscriber can start and end. The test thread pushes items and
 * the slot thread takes and sends them, so results are awaited with eventually and read under the
 * recorder's lock. Time limits run on a manual clock that the tests advance, while the short real
 * sleeps only give a thread the chance to do something it should not. Attaching has to be complete
 * before the first push, because a starting slot thread empties its ring.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/thread_name.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace brindlet_pipeline;
using namespace std::chrono_literals;
using brindlet_pipeline::testing::ManualClock;
using brindlet_pipeline::testing::eventually;

// A latch that blocked sinks wait on.
struct Latch {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the lock, so a waiter cannot miss the notification between testing it
  // and going to sleep. Nothing sets it back: one release lets through current and later waiters
  // alike.
  void release() {
    {
      std::lock_guard g(lock);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return open; });
  }
};

// Records what it is handed; can block, throw or refuse on demand.
struct Recorder {
  // Guards the fields below, which the slot thread writes while the test thread reads.
  std::mutex lock;
  std::vector<std::uint32_t> frames;
  std::string thread_name;
  std::string os_name;
  // Returns a copy made under the lock, so the caller can compare it while the slot thread keeps
  // recording.
  std::vector<std::uint32_t> got() {
    std::lock_guard g(lock);
    return frames;
  }
};

// The picture is recorded before the mode takes effect, so a refused or throwing send still
// appears in the recorder. Recorder and latch are shared with the test, which lets a send that is
// still blocked use them after the slot has been given to someone else.
class TestSink final : public SubscriberSink {
 public:
  enum class Mode { Ok, Block, Throw, QueueFull, PeerGone, Other };
  TestSink(std::shared_ptr<Recorder> rec, Mode mode = Mode::Ok, std::shared_ptr<Latch> latch = nullptr)
      : rec_(std::move(rec)), mode_(mode), latch_(std::move(latch)) {}
  std::expected<void, SinkError> send(const RingItem& item, std::uint32_t) override {
    {
      // This lock ends before the switch: a blocked send that held it would also block the test's
      // call to got().
      std::lock_guard g(rec_->lock);
      rec_->frames.push_back(item.frame);
      rec_->thread_name = this_thread_name();
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      rec_->os_name = name;
    }
    switch (mode_) {
      case Mode::Ok: return {};
      case Mode::Block: latch_->wait(); return {};
      case Mode::Throw: throw std::runtime_error("sink broke");
      case Mode::QueueFull: return std::unexpected(SinkError{SinkError::Kind::QueueFull, ""});
      case Mode::PeerGone: return std::unexpected(SinkError{SinkError::Kind::PeerGone, ""});
      case Mode::Other: return std::unexpected(SinkError{SinkError::Kind::Other, "socket reset"});
    }
    return {};
  }

 private:
  std::shared_ptr<Recorder> rec_;
  Mode mode_;
  std::shared_ptr<Latch> latch_;
};

// Builds a whole picture in one item, being both its first unit and its completion. Tests number
// the frames themselves, since a jump in the numbers is what counts as a gap.
RingItem ring_picture(std::uint32_t frame, bool key) {
  RingItem item;
  item.frame = frame;
  item.first_unit = 1;
  item.completion = 1;
  item.key = key ? 1 : 0;
  item.generation = 1;
  return item;
}

// One runner with a manual clock and an event channel that the test also holds, so it can move
// time and read what the runner reports.
struct RingFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(false);
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<Runner> runner;

  explicit RingFixture(RingKind kind = RingKind::Video, std::string name = "video-main7") {
    auto cfg = RunnerConfig::video();
    cfg.clock = clock;
    cfg.events = events;
    cfg.name = std::move(name);
    runner = Runner::create(cfg, kind);
  }
  // Waits for each slot to be Free before the members are destroyed. A slot that is stopping with
  // a blocked sink does not get there by itself, so such a test must release its latch first.
  ~RingFixture() {
    runner->close_slots();
    for (std::size_t i = 0; i < kSubscriberSlots; ++i)
      eventually([&] { return runner->slot(i).slot_state() == SlotState::Free; });
  }
  // Attaches and waits until the slot thread runs (it empties the ring when it starts).
  AttachResult attach(std::uint64_t session, std::unique_ptr<SubscriberSink> sink) {
    const auto answer = runner->spawn_subscriber(session, std::move(sink));
    // Other answers started no thread, so there is nothing to wait for.
    if (answer == AttachResult::Attached) {
      eventually([&] {
        for (std::size_t i = 0; i < kSubscriberSlots; ++i)
          if (runner->slot(i).session.load() == session && runner->slot(i).slot_state() == SlotState::Running)
            return true;
        return false;
      });
    }
    return answer;
  }
  // A failed assertion here leaves only this helper, not the calling test. The item is a by-value
  // parameter because the ring's push is given a variable it can move from.
  void push(std::size_t slot, RingItem item) { ASSERT_TRUE(runner->slot(slot).push(item)); }
  // An empty ring means that the items were taken, not that the sink got them: skipped pictures
  // drain too.
  bool drained(std::size_t slot) { return runner->slot(slot).ring.occupancy() == 0; }
  // Drains the channel, so a second call reports only later removals. Events of other kinds are
  // discarded on the way.
  std::vector<std::string> removed() {
    std::vector<std::string> out;
    for (auto& e : events->drain())
      if (auto* o = std::get_if<PipelineEventKind::OutletRemoved>(&e.kind.value)) out.push_back(o->cause);
    return out;
  }
};

TEST(SpscRing, HoldsCapacityItemsInOrder) {
  SpscRing<int> ring(16);
  for (int i = 0; i < 16; ++i) {
    int v = i;
    ASSERT_TRUE(ring.push(v));
  }
  // The ring uses its full capacity: all 16 places hold items and only the 17th push is refused.
  int extra = 99;
  EXPECT_FALSE(ring.push(extra));
  EXPECT_EQ(ring.occupancy(), 16u);
  for (int i = 0; i < 16; ++i) {
    int v = -1;
    ASSERT_TRUE(ring.take(v));
    EXPECT_EQ(v, i);
  }
  int v = 0;
  EXPECT_FALSE(ring.take(v));
  // A capacity of zero is raised to one.
  SpscRing<int> tiny(0);
  EXPECT_EQ(tiny.capacity(), 1u);
}

// The item is never taken, so its buffer returns to the pool when the inner block ends and the
// ring is destroyed: the free count goes from 1 back to 2.
TEST(SpscRing, ItemsLeftInTheRingReleaseTheirLeases) {
  auto pool = brindlet_media::Pool<UnitBuffer>::create({UnitBuffer(8), UnitBuffer(8)});
  {
    SpscRing<RingItem> ring(4);
    RingItem item;
    item.unit = std::move(*pool->take());
    ASSERT_TRUE(ring.push(item));
    EXPECT_EQ(pool->free_count(), 1u);
  }
  EXPECT_EQ(pool->free_count(), 2u);
}

TEST(Subscribers, NewVideoSubscriberAsksForAKeyAndWaitsForAKeyUnit) {
  RingFixture f;
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(f.attach(7, std::make_unique<TestSink>(rec)), AttachResult::Attached);
  ASSERT_TRUE(eventually([&] { return f.runner->key_frame_pending(); }));
  // Frames 1 and 2 are not keys and are dropped. Frame 3 starts delivery and frame 4 follows it
  // without a gap, which makes two delivered.
  f.push(0, ring_picture(1, false));
  f.push(0, ring_picture(2, false));
  f.push(0, ring_picture(3, true));
  f.push(0, ring_picture(4, false));
  ASSERT_TRUE(eventually([&] { return f.runner->slot(0).delivered.load() == 2 && f.drained(0); }));
  EXPECT_EQ(rec->got(), (std::vector<std::uint32_t>{3, 4}));
  // Names: full for logs, cut to 15 bytes for the OS ("video-main7-s0" fits).
  std::lock_guard g(rec->lock);
  EXPECT_EQ(rec->thread_name, "video-main7-s0");
  EXPECT_EQ(rec->os_name, "video-main7-s0");
}

// Sound needs no key: the same kind of non-key items that a new video subscriber drops are
// delivered from the first one on.
TEST(Subscribers, SoundSubscriberTakesTheFirstPacketStart) {
  RingFixture f(RingKind::Sound, "audio3");
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(f.attach(7, std::make_unique<TestSink>(rec)), AttachResult::Attached);
  f.push(0, ring_picture(1, false));
  f.push(0, ring_picture(2, false));
  ASSERT_TRUE(eventually([&] { return f.runner->slot(0).delivered.load() == 2; }));
  EXPECT_EQ(rec->got(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(Subscribers, GapStopsDeliveryUntilTheNextKeyAndRequestsAreSpaced) {
  RingFixture f;
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(f.attach(7, std::make_unique<TestSink>(rec)), AttachResult::Attached);
  ASSERT_TRUE(eventually([&] { return f.runner->key_frame_pending(); }));
  // Clears the request made by the join, so a pending one seen later must come from the gap.
  f.runner->take_key_frame();
  f.push(0, ring_picture(40, true));
  f.push(0, ring_picture(42, false));  // 41 never came
  f.push(0, ring_picture(43, false));
  ASSERT_TRUE(eventually([&] { return f.drained(0); }));
  // Real time for the slot thread to make a request it should not make; the manual clock stands
  // still meanwhile.
  std::this_thread::sleep_for(20ms);
  // The join's request was just made: the clock has not moved, so no second one yet.
  EXPECT_FALSE(f.runner->key_frame_pending());
  f.clock->advance(500ms);
  // Advancing the clock puts nothing in the ring, so the thread is woken by hand to look at the
  // time again.
  f.runner->slot(0).wake.wake();
  ASSERT_TRUE(eventually([&] { return f.runner->key_frame_pending(); }));
  f.push(0, ring_picture(44, true));
  f.push(0, ring_picture(45, false));
  ASSERT_TRUE(eventually([&] { return f.runner->slot(0).delivered.load() == 3 && f.drained(0); }));
  // Frames 42 and 43 are missing for good: what follows the gap is dropped, not held back for
  // later.
  EXPECT_EQ(rec->got(), (std::vector<std::uint32_t>{40, 44, 45}));
}

// The interval doubles when a gap comes sooner than four times the current interval after the
// previous one, and otherwise returns to the base. In the last case it goes 500, 1000, 2000, 4000
// ms and then stays at 4000.
TEST(Subscribers, KeyRequestSpacingAdaptsBetweenHalfASecondAndFourSeconds) {
  struct Case {
    std::vector<std::uint64_t> gaps_ms;  // times of successive gaps
    std::uint64_t interval_ms;           // interval after the last one
  };
  const Case cases[] = {
      {{1000}, 500},                              // the first gap: base interval
      {{1000, 2000}, 1000},                       // 1 s after the previous (< 4 × 500 ms): doubled
      {{1000, 3000}, 500},                        // 2 s after (not < 2 s): back to base
      {{1000, 1100, 1200, 1300, 1400, 1500}, 4000},  // keeps doubling, capped at 8 × 500 ms
  };
  for (const auto& c : cases) {
    KeySpacing spacing(500ms);
    // The table is in milliseconds, the spacing works in microseconds.
    for (auto t : c.gaps_ms) spacing.on_gap(t * 1000);
    EXPECT_EQ(spacing.interval_us(), c.interval_ms * 1000);
  }
  KeySpacing spacing(500ms);
  EXPECT_TRUE(spacing.may_request(5'000'000));
  spacing.requested(5'000'000);
  // One microsecond short of 500 ms is refused; exactly 500 ms is enough.
  EXPECT_FALSE(spacing.may_request(5'499'999));
  EXPECT_TRUE(spacing.may_request(5'500'000));
}

TEST(Subscribers, SinkAnswersEndTheSubscriberWithTheirReason) {
  struct Case {
    TestSink::Mode mode;
    const char* reason;  // null: the subscriber goes on
  };
  const Case cases[] = {
      {TestSink::Mode::PeerGone, "closed"},
      {TestSink::Mode::Other, "failed: socket reset"},
      {TestSink::Mode::Throw, "panicked: sink broke"},
      {TestSink::Mode::QueueFull, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps the counters and events of one answer out of the next.
    RingFixture f;
    auto rec = std::make_shared<Recorder>();
    ASSERT_EQ(f.attach(9, std::make_unique<TestSink>(rec, c.mode)), AttachResult::Attached);
    f.push(0, ring_picture(1, true));
    f.push(0, ring_picture(2, false));
    if (c.reason) {
      ASSERT_TRUE(eventually([&] { return f.runner->slot(0).slot_state() == SlotState::Free; }));
      EXPECT_EQ(f.removed(), std::vector<std::string>{c.reason});
      EXPECT_EQ(f.runner->counters().subscribers_ended.load(), 1u);
    } else {
      // Both pictures reach the sink. A full queue is counted, but it is not a gap: frame 2 is no
      // key and is still sent.
      ASSERT_TRUE(eventually([&] { return f.runner->slot(0).sink_full.load() == 2; }));
      EXPECT_EQ(f.runner->slot(0).slot_state(), SlotState::Running);
      EXPECT_TRUE(f.removed().empty());
    }
  }
}

// The watchdog ends a subscriber stuck in send and frees its slot at once: the
// session can attach again though the stuck send has not returned; when it finally
// returns, that thread ends without a second event and without touching the slot.
TEST(Subscribers, WatchdogEndsAStuckSendAndFreesTheSlot) {
  RingFixture f;
  auto rec = std::make_shared<Recorder>();
  auto latch = std::make_shared<Latch>();
  ASSERT_EQ(f.attach(5, std::make_unique<TestSink>(rec, TestSink::Mode::Block, latch)),
            AttachResult::Attached);
  f.push(0, ring_picture(1, true));
  auto& slot = f.runner->slot(0);
  // The phase shows that the thread has entered send. Advancing the clock before that would leave
  // the stall time short.
  ASSERT_TRUE(eventually([&] { return slot.phase.load() == static_cast<std::uint8_t>(PipelineStage::Packetize); }));
  f.clock->advance(1000ms);
  f.runner->check_subscribers(2);
  EXPECT_TRUE(f.removed().empty());  // exactly the limit is not a stall
  f.clock->advance(200ms);
  // Together 1000 + 200 = 1200 ms inside the same send, the number in the event's cause. The
  // argument 2 comes back as the event's generation.
  f.runner->check_subscribers(2);
  auto sent = f.events->drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(event_kind_text(sent[0].kind), R"(OutletRemoved { key: OutletKey(5), cause: "stalled: 1200 ms inside send" })");
  EXPECT_EQ(sent[0].generation, 2u);
  EXPECT_EQ(slot.slot_state(), SlotState::Free);

  auto rec2 = std::make_shared<Recorder>();
  ASSERT_EQ(f.attach(5, std::make_unique<TestSink>(rec2)), AttachResult::Attached);
  ASSERT_TRUE(eventually([&] { return slot.slot_state() == SlotState::Running; }));
  // The old send returns only now, with the new subscriber of the same session running in the same
  // slot.
  latch->release();
  f.push(0, ring_picture(2, true));
  ASSERT_TRUE(eventually([&] { return rec2->got() == std::vector<std::uint32_t>{2}; }));
  // Gives the old thread time to report a second end or to free the slot, so that the checks below
  // would notice it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.removed().empty());
  EXPECT_EQ(slot.slot_state(), SlotState::Running);
  EXPECT_EQ(f.runner->counters().subscribers_ended.load(), 1u);
}

TEST(Subscribers, DetachedSlotStuckInSendIsFreedToo) {
  RingFixture f;
  auto rec = std::make_shared<Recorder>();
  auto latch = std::make_shared<Latch>();
  ASSERT_EQ(f.attach(5, std::make_unique<TestSink>(rec, TestSink::Mode::Block, latch)), AttachResult::Attached);
  f.push(0, ring_picture(1, true));
  auto& slot = f.runner->slot(0);
  ASSERT_TRUE(eventually([&] { return slot.phase.load() == static_cast<std::uint8_t>(PipelineStage::Packetize); }));
  // Detaching comes before the stall is found, so the watchdog frees the slot without an event.
  // 1001 ms is just over the limit.
  f.runner->stop_worker(5);
  f.clock->advance(1001ms);
  f.runner->check_subscribers(0);
  EXPECT_EQ(slot.slot_state(), SlotState::Free);
  EXPECT_TRUE(f.removed().empty());  // it was detached, not lost
  // Lets the blocked thread return; the slot was already free without it.
  latch->release();
}

TEST(Subscribers, AttachAnswers) {
  RingFixture f;
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(f.attach(1, std::make_unique<TestSink>(rec)), AttachResult::Attached);
  EXPECT_EQ(f.runner->spawn_subscriber(1, std::make_unique<TestSink>(rec)), AttachResult::AlreadyAttached);
  f.runner->stop_worker(1);
  f.runner->stop_worker(1);  // the second detach finds nothing
  ASSERT_TRUE(eventually([&] { return f.runner->slot(0).slot_state() == SlotState::Free; }));
  f.runner->request_stop();
  // Slot 0 is free again, so the refusal comes from the stop request and not from a lack of room.
  EXPECT_EQ(f.runner->spawn_subscriber(2, std::make_unique<TestSink>(rec)), AttachResult::Stopped);
}

// With all 16 slots taken and one of them stopping (its thread stuck in send), a
// 17th attach waits up to 20 ms for it: it gets the slot if it frees in time.
TEST(Subscribers, SeventeenthAttachWaitsTwentyMillisecondsForAStoppingSlot) {
  for (const bool frees : {false, true}) {
    RingFixture f;
    auto rec = std::make_shared<Recorder>();
    auto latch = std::make_shared<Latch>();
    ASSERT_EQ(f.attach(100, std::make_unique<TestSink>(rec, TestSink::Mode::Block, latch)),
              AttachResult::Attached);
    // Sessions 101 to 115 fill the other 15 slots, and session 100 holds slot 0.
    for (std::uint64_t s = 1; s < kSubscriberSlots; ++s)
      ASSERT_EQ(f.attach(100 + s, std::make_unique<TestSink>(rec)), AttachResult::Attached);
    f.push(0, ring_picture(1, true));
    auto& slot0 = f.runner->slot(0);
    ASSERT_TRUE(
        eventually([&] { return slot0.phase.load() == static_cast<std::uint8_t>(PipelineStage::Packetize); }));
    f.runner->stop_worker(100);
    ASSERT_EQ(slot0.slot_state(), SlotState::Stopping);
    if (frees) {
      // The hook is called with the number of the sleep. Sleep 50 falls 5 ms into the wait, so
      // each sleep moves the manual clock by 100 µs.
      f.clock->on_sleep = [&](int n) {
        if (n == 50) {  // 5 ms into the wait
          latch->release();
          // Holds the wait here until the slot is free. Otherwise the manual clock could run
          // through the 20 ms before the released thread had finished in real time.
          eventually([&] { return slot0.slot_state() == SlotState::Free; });
        }
      };
    }
    const auto before = f.clock->now_us();
    const auto answer = f.runner->spawn_subscriber(200, std::make_unique<TestSink>(rec));
    const auto waited = f.clock->now_us() - before;
    // The hook refers to latch and slot0, which are destroyed before the fixture, so it must be
    // gone before the fixture's own cleanup.
    f.clock->on_sleep = nullptr;
    if (frees) {
      EXPECT_EQ(answer, AttachResult::Attached);
      EXPECT_LT(waited, 20'000u);
    } else {
      EXPECT_EQ(answer, AttachResult::NoFreeSlot);
      EXPECT_GE(waited, 20'000u);
      // The upper bound shows that the wait gives up soon after its limit.
      EXPECT_LT(waited, 21'000u);
      latch->release();
    }
  }
}

// Linux keeps at most 15 bytes of a thread name plus the closing zero. The first name is exactly
// 15 bytes and stays whole, and the second loses everything after its 15th. The cut never splits a
// multi-byte character, so the result can be shorter than 15.
TEST(ThreadNames, CutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("video-main7-sup"), "video-main7-sup");
  EXPECT_EQ(os_thread_name("video-main_hevc_hdr_1080-12-s15"), "video-main_hevc");
  EXPECT_EQ(os_thread_name("video-ééééééééé"), "video-éééé");  // 6 + 4 × 2 = 14 bytes; a 5th é would need 16
}

}  // namespace
