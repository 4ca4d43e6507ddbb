/*
 * Runs run_worker with scripted chains and checks the requests it makes, the outcome it reports
 * and the state changes it emits. A ScriptKind hands its script to the chain it builds; the chain
 * records each request and asks the runner to stop when the script is over, which ends the loop.
 * The outcome comes back through the runner's channel, the state changes through the event
 * channel. A worker ticks only while a subscriber slot is Running, so tests without a real
 * subscriber set the slot state by hand and reset it before the runner goes. The last tests start
 * a supervisor with real threads.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "brindlet_pipeline/thread_name.hpp"
#include "brindlet_pipeline/worker_loop.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace brindlet_pipeline;
using namespace std::chrono_literals;
using brindlet_pipeline::testing::ManualClock;
using brindlet_pipeline::testing::eventually;

using Step = std::function<TickResult(Runner&, const TickRequest&)>;

// A chain that plays a script of tick results and records every request; when the
// script is over it sets the stop flag.
class ScriptChain final : public Chain {
 public:
  // The script is a copy, so every build starts it from the beginning. seen is a reference into
  // the kind, which must outlive the chain.
  ScriptChain(Runner& runner, std::deque<Step> script, std::vector<TickRequest>& seen)
      : runner_(runner), script_(std::move(script)), seen_(seen) {}
  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    // Recorded before the script is looked at, so the final tick that only stops the runner is
    // recorded too: a script of two steps played to its end leaves three requests.
    seen_.push_back(request);
    // Every tick claims the same Encode timing, with or without a picture, so a test can see which
    // ticks the worker takes the timings from.
    timings[static_cast<std::size_t>(PipelineStage::Encode)] = {true, 100, 7, 2};
    if (script_.empty()) {
      runner_.request_stop();
      return NoFrame{};
    }
    // Taken off the script before it runs, so a step that throws is not played again.
    auto step = std::move(script_.front());
    script_.pop_front();
    return step(runner_, request);
  }

 private:
  Runner& runner_;
  std::deque<Step> script_;
  std::vector<TickRequest>& seen_;
};

// Keeps the script, the requests and the build settings outside the chain, so they can still be
// read after the worker has ended and its chain is gone.
class ScriptKind final : public ChainKind {
 public:
  std::deque<Step> script;
  std::vector<TickRequest> seen;
  std::vector<int> built_from;
  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    // Settings are plain ints in these tests; another type would make the cast throw. The list
    // shows both whether a build took place and which settings it got.
    built_from.push_back(std::any_cast<int>(settings));
    return std::make_unique<ScriptChain>(ctx.runner, script, seen);
  }
  // This text comes back as the reason when changed settings end the worker.
  std::string_view settings_reason() const override { return "video settings"; }
};

Step published(bool key = false) {
  return [key](Runner&, const TickRequest&) -> TickResult { return Published{false, key, 1000}; };
}
Step no_frame() {
  return [](Runner&, const TickRequest&) -> TickResult { return NoFrame{}; };
}
// A capture timeout is an error the worker survives: it counts it and ticks again, unlike the
// encoder error further down.
Step transient_capture() {
  return [](Runner&, const TickRequest&) -> TickResult { return StageError{StageError::Capture{{CaptureError::Timeout{}}}}; };
}

// Runs one worker (generation 1) to its end on the test thread, with one running
// subscriber slot so the worker ticks.
struct WorkerFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(true);
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<Runner> runner;
  ScriptKind kind;

  explicit WorkerFixture(FrameObserver observer = {}) {
    auto cfg = RunnerConfig::video();
    cfg.clock = clock;
    cfg.events = events;
    cfg.pipeline_id = 42;
    cfg.frame_observer = std::move(observer);
    runner = Runner::create(cfg);
    // No subscriber thread stands behind this slot; the state alone makes the worker believe that
    // somebody is watching.
    runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
  }
  // Nobody else would reset the slot that the constructor marked by hand.
  ~WorkerFixture() { runner->slot(0).state.store(0); }

  WorkerOutcome run(int settings = 1) {
    // The worker must carry the runner's current generation; one with an older number ends as
    // Superseded.
    const auto g = runner->advance_generation();
    run_worker(WorkerStart{runner, std::make_shared<WorkerToken>(), g, std::any(settings), nullptr}, kind);
    std::optional<WorkerOutcome> outcome;
    // No waiting is needed: run_worker has returned on this same thread, so its messages are
    // already in the channel.
    while (auto m = runner->channel().receive(*clock, 0s)) {
      if (auto* d = std::get_if<WorkerMessage::Done>(&m->value)) outcome = std::move(d->outcome);
    }
    // Relies on the worker having sent a Done message, as the optional is dereferenced unchecked.
    return std::move(*outcome);
  }
  // Draining takes the events out, so a second call returns only what came in between.
  std::vector<std::string> causes() {
    std::vector<std::string> out;
    for (auto& e : events->drain())
      if (auto* t = std::get_if<PipelineEventKind::Transition>(&e.kind.value)) out.push_back(cause_text(t->reason));
    return out;
  }
};

TEST(WorkerLoop, ThreeTransientErrorsDegradeAndTheNextPictureRecovers) {
  WorkerFixture f;
  // The third error in a row degrades the pipeline. The fourth is counted but brings no second
  // event, and the picture after it ends the streak.
  f.kind.script = {transient_capture(), transient_capture(), transient_capture(), transient_capture(), published()};
  auto outcome = f.run();
  EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome.value));
  EXPECT_EQ(f.causes(), (std::vector<std::string>{"StagesBuilt { generation: 1 }",
                                                   "TransientFailures { stage: Capture, streak: 3 }",
                                                   "FrameDelivered"}));
  auto& c = f.runner->counters();
  EXPECT_EQ(c.transient_errors.load(), 4u);
  EXPECT_EQ(c.pictures.load(), 1u);
  EXPECT_EQ(c.bytes.load(), 1000u);
  EXPECT_EQ(f.runner->frame_counter.load(), 1u);
  const auto& encode = c.stages[static_cast<std::size_t>(PipelineStage::Encode)];
  // Six ticks filled in the Encode timing, yet only the one that published a picture counts as a
  // run.
  EXPECT_EQ(encode.runs.load(), 1u);
  EXPECT_EQ(encode.busy_max_us.load(), 100u);
}

// A tick that sent a late picture before its own used two frame numbers: the
// next tick starts after both, so no two pictures share a number.
TEST(WorkerLoop, ATickThatPublishedTwoPicturesMovesTheFrameCounterOnByTwo) {
  WorkerFixture f;
  // The last value is the number of pictures sent. This tick used frames 0 and 1, so the next
  // request carries 2, and the counter ends at 3 after that single picture.
  f.kind.script = {[](Runner&, const TickRequest&) -> TickResult { return Published{false, false, 1000, 0, 2}; },
                   published()};
  f.run();
  ASSERT_GE(f.kind.seen.size(), 2u);
  EXPECT_EQ(f.kind.seen[0].frame, 0u);
  EXPECT_EQ(f.kind.seen[1].frame, 2u);
  EXPECT_EQ(f.runner->frame_counter.load(), 3u);
  EXPECT_EQ(f.runner->counters().pictures.load(), 3u);
}

TEST(WorkerLoop, EveryPublishedPictureIsReportedToTheFrameObserver) {
  auto reports = std::make_shared<std::vector<FrameReport>>();
  WorkerFixture f([reports](const FrameReport& r) { reports->push_back(r); });
  auto picture = [](std::uint64_t bytes, std::uint64_t capture_us) -> Step {
    return [=](Runner&, const TickRequest&) -> TickResult { return Published{false, false, bytes, capture_us}; };
  };
  // Four ticks, but only the first and the last publish. They get frames 0 and 1, since the two
  // between them use up no number.
  f.kind.script = {published(true), no_frame(), transient_capture(), picture(5'000'000'000, 77)};
  f.run();
  ASSERT_EQ(reports->size(), 2u) << "a tick without a picture is not reported";
  const auto& first = (*reports)[0];
  EXPECT_EQ(first.pipeline_id, 42u);
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.frame, 0u);
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.bytes, 1000u);
  EXPECT_GE(first.report_us, 1'000'000u) << "the runner's clock";
  EXPECT_LE(first.report_us, (*reports)[1].report_us);
  const auto encode = static_cast<std::size_t>(PipelineStage::Encode);
  EXPECT_EQ(first.stages[encode], (StageReport{100, 7, 2}));
  // The chain never fills in the Capture timing, so that stage must show the default report.
  EXPECT_EQ(first.stages[static_cast<std::size_t>(PipelineStage::Capture)], StageReport{});
  const auto& last = (*reports)[1];
  EXPECT_EQ(last.frame, 1u) << "the frame counter moves only with published pictures";
  EXPECT_EQ(last.capture_us, 77u);
  // 5,000,000,000 bytes do not fit into 32 bits; the report holds the largest value instead of a
  // wrapped, small one.
  EXPECT_EQ(last.bytes, UINT32_MAX) << "saturates";
  EXPECT_FALSE(last.key);
}

TEST(WorkerLoop, NoFrameGivesTheKeyWishAndTheRangeBack) {
  WorkerFixture f;
  // The first request takes this range along with the key wish. Its tick yields no picture, so
  // both must turn up again in the second request, or the wish would be lost.
  f.runner->merge_range(5, 9);
  f.kind.script = {no_frame(), published(true)};
  f.run();
  ASSERT_GE(f.kind.seen.size(), 2u);
  EXPECT_TRUE(f.kind.seen[0].key);  // every worker's first picture is a key picture
  EXPECT_TRUE(f.kind.seen[1].key);  // given back by NoFrame
  EXPECT_TRUE(f.kind.seen[1].range_pending);
  EXPECT_EQ(f.kind.seen[1].first, 5u);
  EXPECT_EQ(f.kind.seen[1].last, 9u);
  ASSERT_GE(f.kind.seen.size(), 3u);
  EXPECT_FALSE(f.kind.seen[2].key);  // consumed by the published picture
  // The chain's closing tick returns NoFrame as well, hence 2 and not 1.
  EXPECT_EQ(f.runner->counters().no_frame.load(), 2u);  // the script's and the final stop tick
}

TEST(WorkerLoop, NewSettingsEndTheWorkerWithNeedsNewStages) {
  WorkerFixture f;
  // The settings arrive in the middle of a tick. The tick still finishes with its picture, and the
  // worker ends before the next one.
  f.kind.script = {[](Runner& r, const TickRequest&) -> TickResult {
    r.set_pending_settings(std::any(2));
    return Published{};
  }};
  auto outcome = f.run(1);
  auto* needs = std::get_if<WorkerOutcome::NeedsNewStages>(&outcome.value);
  ASSERT_NE(needs, nullptr);
  EXPECT_EQ(needs->reason, "video settings");
  // The outcome carries the new settings, 2, and not the 1 this worker was built from, so whoever
  // starts the next worker can build from them.
  EXPECT_EQ(std::any_cast<int>(needs->settings), 2);
  EXPECT_EQ(f.kind.seen.size(), 1u);
}

TEST(WorkerLoop, OtherStageErrorsAndCrashesEndTheWorker) {
  {
    WorkerFixture f;
    f.kind.script = {[](Runner&, const TickRequest&) -> TickResult {
      // Not a transient error: the first one ends the worker, with a severity that asks for new
      // stages.
      return StageError{StageError::Encode{{EncoderError::SessionInvalid{}}}};
    }};
    auto outcome = f.run();
    auto* failed = std::get_if<WorkerOutcome::Failed>(&outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure, (Failure{"encode: encoder session invalid, must be recreated", false,
                                        Severity::Rebuild, PipelineStage::Encode}));
  }
  {
    WorkerFixture f;
    // The exception must not leave run_worker. It becomes a Failed outcome with its text as the
    // message and is marked as a crash, which the returned error above is not.
    f.kind.script = {[](Runner&, const TickRequest&) -> TickResult { throw std::runtime_error("tick broke"); }};
    auto outcome = f.run();
    auto* failed = std::get_if<WorkerOutcome::Failed>(&outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.message, "tick broke");
    EXPECT_TRUE(failed->failure.crashed);
  }
}

TEST(WorkerLoop, PausesOnceWithoutSubscribersAndResumesWithAKeyPicture) {
  auto clock = std::make_shared<ManualClock>(false);
  auto events = std::make_shared<EventChannel>();
  auto cfg = RunnerConfig::video();
  cfg.clock = clock;
  cfg.events = events;
  auto runner = Runner::create(cfg);
  ScriptKind kind;
  const auto g = runner->advance_generation();
  // The worker needs its own thread here, because it stays in its loop until the test gives it a
  // subscriber.
  std::thread worker([&] { run_worker(WorkerStart{runner, std::make_shared<WorkerToken>(), g, std::any(1), nullptr}, kind); });
  ASSERT_TRUE(eventually([&] { return runner->state() == RunnerState::Paused; }));
  std::this_thread::sleep_for(30ms);  // many idle passes: still one Paused report, no tick
  EXPECT_TRUE(kind.seen.empty());
  // Uses up the key wish every worker starts with, so the key picture seen below can only have
  // been asked for by the resume.
  runner->take_key_frame();
  runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
  // Setting the slot state by hand tells nobody, so the idle worker is woken explicitly.
  runner->wake_worker();
  worker.join();  // the script is empty: the first tick stops the pipeline
  runner->slot(0).state.store(0);
  ASSERT_EQ(kind.seen.size(), 1u);
  EXPECT_TRUE(kind.seen[0].key);
  std::vector<std::string> causes;
  for (auto& e : events->drain())
    if (auto* t = std::get_if<PipelineEventKind::Transition>(&e.kind.value)) causes.push_back(cause_text(t->reason));
  // A single NoActiveSubscriber in spite of the many idle passes, then SubscriberActive on waking.
  EXPECT_EQ(causes, (std::vector<std::string>{"StagesBuilt { generation: 1 }", "NoActiveSubscriber", "SubscriberActive"}));
}

TEST(WorkerLoop, WorkerWaitingForTheBuildGateEndsSupersededWithoutBuilding) {
  WorkerFixture f;
  // Keeps the worker from building, so it is still waiting when the newer generation appears.
  f.runner->build_gate().enter();  // a retired worker is still building
  std::thread newer([&] {
    while (f.runner->generation() == 0) std::this_thread::yield();  // the worker got its number
    std::this_thread::sleep_for(5ms);
    f.runner->advance_generation();
  });
  auto outcome = f.run();
  newer.join();
  // Balances the enter() above, which this test made in place of a real worker.
  f.runner->build_gate().leave();
  EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Superseded>(outcome.value));
  EXPECT_TRUE(f.kind.built_from.empty());
}

// Waiting for the predecessor pipeline is not building: the token shows Idle
// during that wait, so the build watchdog cannot take it for a stall.
TEST(WorkerLoop, SuccessorWaitIsNotCountedAsBuilding) {
  auto clock = std::make_shared<ManualClock>(false);
  auto cfg = RunnerConfig::video();
  cfg.clock = clock;
  auto runner = Runner::create(cfg);
  auto gate = std::make_shared<ExitGate>();
  auto token = std::make_shared<WorkerToken>();
  ScriptKind kind;
  const auto g = runner->advance_generation();
  // The loop has nothing to do once the build is over, so the thread can be joined without a
  // subscriber or a script.
  runner->request_stop();  // end right after building
  std::thread worker([&] { run_worker(WorkerStart{runner, token, g, std::any(1), gate}, kind); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(token->current(), PipelineStage::Idle);
  EXPECT_TRUE(kind.built_from.empty());
  // Only now may the worker build. The stop requested earlier does not keep it from building once,
  // as the check at the end shows.
  gate->open();
  worker.join();
  EXPECT_EQ(kind.built_from, std::vector<int>{1});
}

// A whole pipeline on real threads: supervisor, worker and subscriber run under
// their names and a picture reaches the session.
class PublishingChain final : public Chain {
 public:
  PublishingChain(Runner& r, std::shared_ptr<std::string> worker_name) : runner_(r), worker_name_(std::move(worker_name)) {}
  TickResult tick(const TickRequest& request, TickTimings&) override {
    *worker_name_ = this_thread_name();
    std::this_thread::sleep_for(5ms);
    RingItem item;
    item.frame = request.frame;
    item.first_unit = 1;
    item.completion = 1;
    item.key = request.key ? 1 : 0;
    // Does the delivery itself: each Running slot gets the item, the others are passed over.
    for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
      auto& s = runner_.slot(i);
      if (s.slot_state() != SlotState::Running) continue;
      // Each slot gets a clone of its own, so pushing to one leaves the item intact for the next.
      RingItem copy = item.clone();
      s.push(copy);
    }
    return Published{false, request.key, 10};
  }

 private:
  Runner& runner_;
  std::shared_ptr<std::string> worker_name_;
};

class PublishingKind final : public ChainKind {
 public:
  // Shared with the chain, so the test can read the name after the chain is gone.
  std::shared_ptr<std::string> worker_name = std::make_shared<std::string>();
  int builds = 0;
  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any&, BuildContext& ctx) override {
    // The first build fails, so the chain runs under the second worker.
    if (builds++ == 0) return std::unexpected(StageError{StageError::Build{Severity::Rebuild, "not yet"}});
    return std::make_unique<PublishingChain>(ctx.runner, worker_name);
  }
  std::string_view settings_reason() const override { return "video settings"; }
};

// The hook runs on the thread that has just started, which is why it can ask for its own names.
// Several threads report to the same list, hence the lock. An entry reads role number, full name,
// name kept by the OS.
class NameHook final : public ThreadHook {
 public:
  std::mutex lock;
  std::vector<std::string> names;
  void thread_started(ThreadRole role) override {
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    std::lock_guard g(lock);
    names.push_back(fmt::format("{}:{}:{}", static_cast<int>(role), this_thread_name(), os));
  }
};

class CountingSink final : public SubscriberSink {
 public:
  // The count is shared because the runner owns the sink, while the test keeps reading the number.
  explicit CountingSink(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  std::expected<void, SinkError> send(const RingItem&, std::uint32_t) override {
    ++*n_;
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

TEST(WorkerLoop, LivePipelineNamesItsThreads) {
  auto cfg = RunnerConfig::video();
  cfg.name = "video-main7";
  auto hook = std::make_shared<NameHook>();
  cfg.thread_hook = hook;
  cfg.events = std::make_shared<EventChannel>();
  auto runner = Runner::create(cfg);
  auto kind = std::make_shared<PublishingKind>();
  ASSERT_TRUE(start_supervisor(runner, std::any(0), thread_launcher(kind)));
  auto delivered = std::make_shared<std::atomic<int>>(0);
  // Paused means that the second worker has built its chain and found nobody to serve. Attaching
  // only now fixes the order of the thread names checked below.
  ASSERT_TRUE(eventually([&] { return runner->state() == RunnerState::Paused; }));
  // The first free slot is 0, so the thread is called -s0; the session number 3 does not show in
  // the name.
  ASSERT_EQ(runner->spawn_subscriber(3, std::make_unique<CountingSink>(delivered)), AttachResult::Attached);
  ASSERT_TRUE(eventually([&] { return delivered->load() >= 3; }));
  runner->request_stop();
  ASSERT_TRUE(runner->exit_gate().wait(*media_clock(), 20s));
  EXPECT_EQ(runner->state(), RunnerState::Stopped);
  // The name ends in the generation. The first build failed, so it was worker 2 that ticked.
  EXPECT_EQ(*kind->worker_name, "video-main7-g2");
  std::lock_guard g(hook->lock);
  EXPECT_EQ(hook->names,
            (std::vector<std::string>{"0:video-main7-sup:video-main7-sup", "1:video-main7-g1:video-main7-g1",
                                      "1:video-main7-g2:video-main7-g2", "2:video-main7-s0:video-main7-s0"}));
  // The slot is given back separately from the pipeline's exit, so the test waits for it before
  // the runner goes.
  ASSERT_TRUE(eventually([&] { return runner->slot(0).slot_state() == SlotState::Free; }));
}

TEST(WorkerLoop, LongChainNamesAreCutForTheOsOnly) {
  auto cfg = RunnerConfig::video();
  cfg.name = "video-main_hevc_hdr_1080-12";
  auto hook = std::make_shared<NameHook>();
  cfg.thread_hook = hook;
  auto runner = Runner::create(cfg);
  // The launcher refuses each worker, so the supervisor is the only thread that starts, and the
  // pipeline ends without a stop request.
  ASSERT_TRUE(start_supervisor(runner, std::any(0), [](WorkerStart) { return std::string("refused"); }));
  ASSERT_TRUE(runner->exit_gate().wait(*media_clock(), 20s));
  std::lock_guard g(hook->lock);
  // The full name stays available inside the program, while Linux keeps 15 characters of it:
  // "video-main_hevc". The shorter "video-main7-sup" above has exactly 15 and stays whole.
  EXPECT_EQ(hook->names, std::vector<std::string>{"0:video-main_hevc_hdr_1080-12-sup:video-main_hevc"});
}

}  // namespace
