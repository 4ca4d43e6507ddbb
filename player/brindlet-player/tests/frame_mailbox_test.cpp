/*
 * Checks how decoded pictures travel from a FrameMailbox or a direct call through
 * present_new_frame to a presenter, and which counters, log rows and callbacks each trip leaves
 * behind. The first tests call the presenting code directly, with a RecordingPresenter that notes
 * calls and a Context that supplies a settable clock and collects output. The later ones start
 * real render and video threads, wait a bounded time for an effect, set the shared finish flag and
 * then join. StatsCounters is the state both sides share: it carries the overlay switch and the
 * finish flag in and the counts out.
 */
#include "brindlet_player/frame_mailbox.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <thread>

#include "brindlet_player/latency.hpp"
#include "brindlet_player/recording_presenter.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"
#include "support/video_fakes.hpp"

namespace brindlet_player::video {
namespace {

using Call = RecordingPresenter::Call;

// A present context with a fake clock, recording lines and presented frames.
struct Context {
  // The callbacks capture `this`, so a Context has to stay at one address for as long as anything
  // uses its context; the mutex and atomic members already rule out copying and moving it.
  Context() {
    context.stats = stats;
    context.presented = [this](const PresentedFrame& f) {
      std::lock_guard lock(mutex);
      presented.push_back(f);
    };
    context.clock = [this] { return now.load(); };
    context.stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so a test can compare it while a render thread may still
  // be appending.
  std::vector<PresentedFrame> presented_frames() {
    std::lock_guard lock(mutex);
    return presented;
  }
  std::shared_ptr<StatsCounters> stats = StatsCounters::create(StreamArgs{});
  // Atomic because a spawned thread can read the clock through the context while the test owns the
  // object.
  std::atomic<std::uint64_t> now{1'000'000};
  std::mutex mutex;
  std::vector<PresentedFrame> presented;
  std::vector<std::string> lines;
  PresentContext context;
};

// All tests share these times, in microseconds. The capture time is on the host's clock: with the
// offset of 5,000,000 that several tests store, 5,700,000 becomes 700,000 locally, which is
// 100,000 before the first arrival at 800,000.
TimedFrame timed(std::uint32_t unit, std::uint64_t decoded = 900'000) {
  TimedFrame t{testing::picture(unit), {}};
  t.timing.unit = unit;
  t.timing.first_arrival = 800'000;
  t.timing.last_arrival = 850'000;
  t.timing.taken = 860'000;
  t.timing.decoded = decoded;
  t.timing.capture_time = 5'700'000;
  t.timing.host_time = 3'000;
  return t;
}

TEST(PresentNewFrame, PresentsCountsAndOffersThePresentedFrame) {
  Context c;
  RecordingPresenter presenter({});
  // Presenting at 950,000 what was decoded at 900,000 gives the 50,000 expected in present_sum_us.
  presenter.clock = [] { return 950'000; };
  c.stats->clock_offset_us.store(5'000'000);
  c.stats->clock_known.store(true);
  present_new_frame(presenter, timed(12), c.context, nullptr);
  EXPECT_EQ(presenter.presented_units(), std::vector<std::uint32_t>{12});
  ASSERT_TRUE(presenter.current);
  EXPECT_EQ(presenter.current->frame_seq, 12U);
  EXPECT_EQ(presenter.count(Call::Kind::FirstPicture), 1U);
  EXPECT_EQ(c.stats->present_sum_us.load(), 50'000U);
  EXPECT_EQ(c.stats->present_count.load(), 1U);
  EXPECT_EQ(c.stats->capture_to_glass_sum_us.load(), 250'000U);  // 950,000 − (5,700,000 − 5,000,000)
  EXPECT_EQ(c.stats->last_presented_unit.load(), 12U);
  // The 40,000 is decoded minus taken, 900,000 − 860,000; the two arrival times are passed on
  // unchanged.
  EXPECT_EQ(c.presented_frames(), (std::vector<PresentedFrame>{{800'000, 850'000, 12, 40'000, 50'000, 0}}));
}

TEST(PresentNewFrame, PictureArrivingDuringAcquireIsPresentedInstead) {
  Context c;
  RecordingPresenter presenter({});
  FrameMailbox mailbox;
  // The hook publishes picture 21 while the presenter is acquiring for picture 20. Handing the
  // mailbox to present_new_frame lets it look once more after the acquire, so the newer picture
  // takes the place of the one it was called with.
  presenter.during_acquire = [&] { mailbox.publish(testing::picture(21), timed(21).timing, *c.stats); };
  present_new_frame(presenter, timed(20), c.context, &mailbox);
  EXPECT_EQ(presenter.presented_units(), std::vector<std::uint32_t>{21});
  EXPECT_EQ(c.stats->superseded_pictures.load(), 1U);
  ASSERT_EQ(c.presented_frames().size(), 1U);
  EXPECT_EQ(c.presented_frames()[0].unit, 21U);
  // Picture 21 was taken out of the mailbox when it was presented; were it still there, a render
  // thread would show it a second time.
  EXPECT_FALSE(mailbox.try_take());
}

TEST(PresentNewFrame, OcclusionIsNoticedOnceAndTheReturnTimed) {
  Context c;
  RecordingPresenter presenter({});
  const PresentError occluded{PresentError::Kind::Occluded, "occluded"};
  // Two failures are queued: the first is met by picture 1 at 1,000,000, the second by the redraw
  // at 1,500,000. The present of picture 2 at 3,500,000 then succeeds.
  presenter.fail_presents({occluded, occluded});
  present_new_frame(presenter, timed(1), c.context, nullptr);
  c.now = 1'500'000;
  draw_frame(presenter, c.context);
  c.now = 3'500'000;
  present_new_frame(presenter, timed(2), c.context, nullptr);
  // The time is counted from the first occluded present, not the latest: 3,500,000 − 1,000,000 is
  // 2.5 s. The second failure adds no line of its own.
  EXPECT_EQ(c.lines, (std::vector<std::string>{"window occluded: frames are not presented",
                                               "window visible again after 2.5 s"}));
  // Both failed presents count here, the redraw included, and neither reaches NoteOutcome.
  EXPECT_EQ(c.stats->occluded_pictures.load(), 2U);
  EXPECT_EQ(presenter.count(Call::Kind::NoteOutcome), 0U);
  EXPECT_FALSE(presenter.occluded_since);
  // Another kind of failure is the presenter's to report, and nothing is offered.
  presenter.fail_presents({{PresentError::Kind::Lost, "lost"}});
  present_new_frame(presenter, timed(3), c.context, nullptr);
  EXPECT_EQ(presenter.count(Call::Kind::NoteOutcome), 1U);
  // The single entry is picture 2 from the successful present; the lost picture 3 adds none.
  EXPECT_EQ(c.presented_frames().size(), 1U);
}

TEST(PresentNewFrame, OffscreenWritesTheLatencyLineAtOnceAndOffersNothing) {
  std::string text;  // outlives the log's last flush
  Context c;
  // write() only gathers bytes in `pending`, and `text` changes on flush(). Finding the row in
  // `text` while the log is still alive therefore shows that it was flushed and not just written.
  struct Sink final : latency::ByteSink {
    explicit Sink(std::string* t) : t(t) {}
    void write(std::string_view b) override { pending += b; }
    void flush() override {
      *t += pending;
      pending.clear();
    }
    std::string* t;
    std::string pending;
  };
  c.stats->latency_log = std::make_shared<latency::LatencyLog>(std::make_unique<Sink>(&text));
  // In the expected row the capture time becomes 700,000, and 97,000 is what remains of the way to
  // the first arrival: 800,000 − 700,000 − the host's 3,000. With the two spans of 50,000 up to
  // the last arrival and to decoding, these add up to the total of 200,000.
  c.stats->clock_offset_us.store(5'000'000);
  c.stats->clock_known.store(true);
  RecordingPresenter presenter({.offscreen = true});
  present_new_frame(presenter, timed(30), c.context, nullptr);
  EXPECT_TRUE(c.presented_frames().empty());
  EXPECT_EQ(presenter.count(Call::Kind::Acquire), 0U);
  EXPECT_EQ(presenter.count(Call::Kind::DrawOffscreen), 1U);
  EXPECT_EQ(c.stats->present_count.load(), 0U);
  EXPECT_EQ(c.stats->last_presented_unit.load(), 30U);
  // total = decoded − capture local = 900,000 − 700,000; the decoder's own
  // time = decoded − taken
  EXPECT_EQ(text, std::string(latency::header) + "\n30,700000,3000,97000,50000,50000,0,0,-1,200000,40000\n");
}

TEST(PresentationFlags, HdrPictureSetsBitZeroOnlyOnAnExtendedRangeOutput) {
  // Bit 0 needs both an extended-range output and transfer 16 or 18; bit 1 follows yuv444 whatever
  // the output. So transfer 16 with yuv444 on an extended output gives 1 + 2 = 3, and transfer 1
  // with yuv444 on a plain one gives 2.
  struct Case {
    bool extended;
    std::uint8_t transfer;
    bool yuv444;
    std::uint8_t flags;
  };
  for (const auto& c : {Case{true, 18, false, 1}, Case{false, 18, false, 0}, Case{true, 16, true, 3},
                        Case{true, 1, false, 0}, Case{false, 1, true, 2}}) {
    Context ctx;
    RecordingPresenter presenter({.extended_range = c.extended});
    auto picture = timed(1);
    picture.frame.transfer = c.transfer;
    // Ten bits in every row, so depth cannot be what separates the cases: transfer 1 stays without
    // bit 0 even so.
    picture.frame.ten_bit = true;
    picture.frame.yuv444 = c.yuv444;
    present_new_frame(presenter, picture, ctx.context, nullptr);
    EXPECT_EQ(ctx.stats->presentation_flags.load(), c.flags) << int(c.transfer) << c.extended;
    EXPECT_EQ(ctx.stats->shown_hdr.load(), (c.flags & 1) != 0);
  }
}

TEST(PresentNewFrame, OnGlassTableIsFilledBeforePresentingWhenTheLayerReportsGlass) {
  Context c;
  c.stats->clock_offset_us.store(5'000'000);
  c.stats->clock_known.store(true);
  RecordingPresenter presenter({.reports_glass_times = true});
  present_new_frame(presenter, timed(33), c.context, nullptr);
  // Unit 33 is found in slot 1, so a slot's index is not the unit number; the number stored beside
  // the capture time tells which picture the slot describes.
  EXPECT_EQ(c.stats->glass_unit[1].load(), 33U);
  EXPECT_EQ(c.stats->glass_capture_us[1].load(), 700'000U);
  EXPECT_EQ(c.stats->capture_to_glass_count.load(), 0U);  // the glass callback counts these
}

TEST(RenderThread, TwoPublishesBeforeAWakePresentOnlyTheSecond) {
  Context c;
  auto presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{});
  auto mailbox = std::make_shared<FrameMailbox>();
  // Both pictures are published before the thread exists, so its first look at the mailbox is sure
  // to find the second one, with the first already replaced and counted as superseded.
  mailbox->publish(testing::picture(1), timed(1).timing, *c.stats);
  mailbox->publish(testing::picture(2), timed(2).timing, *c.stats);
  auto thread = render::spawn(presenter, mailbox, c.context);
  // Polls for up to 200 × 5 ms = 1 s. Finish is set only after this wait, since a thread told to
  // stop earlier could leave before presenting anything.
  for (int i = 0; i < 200 && presenter->presented_units().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c.stats->finish.store(true);
  thread.join();
  EXPECT_EQ(presenter->presented_units(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(c.stats->superseded_pictures.load(), 1U);
}

// Redraws (presents without a new picture) in `span` of an idle render thread.
std::size_t idle_redraws(bool overlay, bool keep_waking, std::chrono::milliseconds span) {
  Context c;
  c.stats->overlay.store(overlay);
  auto presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{});
  auto mailbox = std::make_shared<FrameMailbox>();
  auto thread = render::spawn(presenter, mailbox, c.context);
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Wakes the thread without giving it a picture, so whatever it draws is a redraw.
    if (keep_waking) mailbox->notify();
  }
  c.stats->finish.store(true);
  thread.join();
  // Nothing was published, so each acquire belongs to a redraw. Reading after the join gives a
  // final count.
  return presenter->count(Call::Kind::Acquire);
}

TEST(RenderThread, IdleRedrawsAboutFourTimesASecondUnlessTheOverlayIsShown) {
  // The thread is woken about 20 times in this second, yet should draw about 4 times; the bounds
  // leave one either way for scheduling.
  const auto quiet = idle_redraws(false, true, std::chrono::milliseconds(1000));
  EXPECT_GE(quiet, 3U);
  EXPECT_LE(quiet, 5U);
  const auto overlay = idle_redraws(true, true, std::chrono::milliseconds(1000));
  EXPECT_GE(overlay, 12U);  // about one per wake-up (every 50 ms)
}

TEST(VideoThreadLowest, PresentsOnItsOwnThreadAndRedrawsIdleOnlyWithTheOverlay) {
  for (bool overlay : {true, false}) {
    testing::VideoHarness h;
    h.stats->overlay.store(overlay);
    auto presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{});
    Context c;
    // The harness and the present context must share one StatsCounters, or the overlay switch and
    // the finish flag would reach only one of them.
    c.context.stats = h.stats;
    auto in = h.inputs();
    in.output = PresentAtOnce{presenter, c.context};
    // With waits of at most 250 ms, 1100 ms leaves room for about 4 idle redraws, hence the range
    // of 3 to 5 with the overlay on.
    in.longest_wait = std::chrono::milliseconds(250);
    h.unit({.number = 4, .flags = testing::key});
    auto thread = spawn(std::move(in));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    h.stats->finish.store(true);
    thread.join();
    EXPECT_EQ(presenter->presented_units(), std::vector<std::uint32_t>{4});
    // One acquire belongs to picture 4 itself; the rest are redraws.
    const auto redraws = presenter->count(Call::Kind::Acquire) - 1;
    if (overlay) {
      EXPECT_GE(redraws, 3U);
      EXPECT_LE(redraws, 5U);
    } else {
      EXPECT_EQ(redraws, 0U);
    }
  }
}

// The thread that called: its name and its stack size as the system sees them,
// and the stack the run asked for it.
struct ThreadSeen {
  std::string name;
  std::size_t stack = 0;
  std::size_t asked = 0;
};

// Has to run on the thread being examined, because each value is read for the caller.
ThreadSeen this_thread_seen() {
  ThreadSeen seen;
  seen.asked = RunThread::asked_stack();
  // Linux limits a thread name to 16 bytes with its terminating null.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  // Reads the attributes of the running thread, not the defaults for new ones. If the call fails,
  // `stack` stays 0 and the size check in the test fails.
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &seen.stack);
    ::pthread_attr_destroy(&attr);
  }
  return seen;
}

TEST(PictureRoadThreads, VideoAndRenderRunOnTwoMiBStacks) {
  // Each row starts one thread and hands it a picture; a hook that thread
  // calls while handling it (the video thread's clock, the render thread's
  // presented-frame offer) notes who called. `keep` holds what the thread
  // works with until it has been joined.
  using Start = std::function<RunThread(std::function<void()> note, std::shared_ptr<void>& keep,
                                        StatsCounters*& stats)>;
  struct Row {
    const char* name;
    Start start;
  };
  const std::vector<Row> rows = {
      {"video",
       [](std::function<void()> note, std::shared_ptr<void>& keep, StatsCounters*& stats) {
         auto h = std::make_shared<testing::VideoHarness>();
         // `stats` is a raw pointer into the harness, so it stays valid only while `keep` holds
         // the harness.
         keep = h;
         stats = h->stats.get();
         h->unit({.number = 1, .flags = testing::key});
         auto in = h->inputs();
         in.clock = [note] {
           note();
           return std::uint64_t{1'000'000};
         };
         return spawn(std::move(in));
       }},
      {"render",
       [](std::function<void()> note, std::shared_ptr<void>& keep, StatsCounters*& stats) {
         auto c = std::make_shared<Context>();
         keep = c;
         // Replaces the recording callback that Context installed, so presented_frames() stays
         // empty in this row.
         c->context.presented = [note](const PresentedFrame&) { note(); };
         stats = c->stats.get();
         auto mailbox = std::make_shared<FrameMailbox>();
         mailbox->publish(testing::picture(1), timed(1).timing, *c->stats);
         return render::spawn(std::make_shared<RecordingPresenter>(RecordingPresenter::Options{}), mailbox,
                              c->context);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the thread, as the hook uses the mutex and the list by reference and `keep`
    // owns what the thread works on; all of them must outlive it.
    std::mutex mutex;
    std::vector<ThreadSeen> seen;
    std::shared_ptr<void> keep;
    StatsCounters* stats = nullptr;
    auto thread = row.start(
        [&] {
          std::lock_guard lock(mutex);
          seen.push_back(this_thread_seen());
        },
        keep, stats);
    for (int i = 0; i < 400; ++i) {
      {
        // The lock ends before the sleep; held through it, it would keep the hook from adding its
        // entry.
        std::lock_guard lock(mutex);
        if (!seen.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stats->finish.store(true);
    thread.join();
    // Checked after the join, so a fatal failure returns with the thread already ended, and the
    // list can be read without the lock.
    ASSERT_FALSE(seen.empty()) << "the thread never called its hook";
    EXPECT_EQ(seen.front().name, row.name);
    // Asked for 2 MiB; glibc may run it on a larger stack an ended thread
    // left in its cache (once this program has run other threads), never on
    // a smaller one.
    EXPECT_EQ(seen.front().asked, RunThread::stack_size);
    EXPECT_GE(seen.front().stack, RunThread::stack_size);
    EXPECT_EQ(RunThread::stack_size, std::size_t{2} * 1024 * 1024);
  }
}

}  // namespace
}  // namespace brindlet_player::video
