// The video family: shared tier pipelines, refusals, controls, arbitration and what
// polling reports when a pipeline stops.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "brindlet_pipeline/video_family.hpp"
#include "support/eventually.hpp"
#include "support/media_doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::Collected;
using testing::CollectingSender;
using testing::eventually;
using testing::HeldWorkers;

// The parse result is dereferenced unchecked, so pass only text that parses as a track name.
// "video" without a tier and the unknown tier "video.nosuch" do parse; it is open() that refuses
// them.
TrackName video_family_name(std::string_view text) { return *TrackName::parse(text); }
// The session number is all that differs between two callers. control() and close() find a
// subscriber by the same number, and a second open() with a number already attached is refused.
SessionRights video_family_rights(std::uint64_t s) { return SessionRights{std::nullopt, SessionId{s}, 0x02, Role::viewer}; }
// The default argument is evaluated at each call, so every outlet made without one collects into
// its own Collected.
Outlet video_outlet(std::shared_ptr<Collected> c = std::make_shared<Collected>()) {
  return Outlet(std::make_unique<CollectingSender<VideoSender>>(std::move(c)));
}

// Names of this process's threads as the OS keeps them.
std::set<std::string> thread_names() {
  // Being a set, it folds threads of the same name into one entry; it can tell that a name is
  // present, not how many threads carry it.
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      // Skips "." and ".."; the other entries are thread ids, which are plain numbers.
      if (e->d_name[0] == '.') continue;
      // A thread can end between readdir() and this open. The read then fails and an empty string
      // goes into the set, which does not disturb a lookup of a real name.
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(f, n);
      out.insert(n);
    }
    closedir(d);
  }
  return out;
}

// Drives a VideoFamily whose workers are held by the test, so a test decides when they fail or
// stop. The answers to "who holds back" are scripted too. Member order matters: workers, decisions
// and answers are declared before family and so are destroyed after it, while the holds_back
// callback can still reach them.
struct VideoFamilyFixture {
  HeldWorkers workers;
  std::shared_ptr<SharedTiers> tiers = std::make_shared<SharedTiers>(testing::display_tiers());
  // One element per holds_back call, in call order. answers is consumed from the front, one
  // element per call; once it is empty the reply is that nobody holds back.
  std::vector<std::vector<HoldsBackEntry>> decisions;
  std::deque<std::vector<bool>> answers;
  std::unique_ptr<VideoFamily> family;

  explicit VideoFamilyFixture(std::function<void()> on_event = {}) {
    MediaFamilyParts parts;
    parts.on_event = std::move(on_event);
    // With a backoff of 1 ms a test can use up every restart within its waiting time.
    parts.runner_template.restart_backoff = std::chrono::milliseconds(1);
    parts.launcher = workers.launcher();
    // Captures the fixture's address, so the fixture must stay where it is while the family lives.
    // The three numbers after the entries are ignored: these tests look only at the entries.
    parts.holds_back = [this](std::span<const HoldsBackEntry> e, std::uint32_t, std::uint32_t, std::uint32_t) {
      // Copied, because the span only views memory of the caller and the tests read the entries
      // after the call.
      decisions.emplace_back(e.begin(), e.end());
      if (answers.empty()) return std::vector<bool>(e.size(), false);
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    family = std::make_unique<VideoFamily>(tiers, std::move(parts));
  }
  // The stop is requested before the held workers are let go, so they end under a runner that
  // already knows it should stop. Tiers a test has closed are no longer found, and close() has
  // requested their stop. A test that leaves another tier open must have that tier added to the
  // list.
  ~VideoFamilyFixture() {
    for (auto t : {"video.main", "video.main_720"}) {
      if (auto* e = family->find(video_family_name(t))) e->runner->request_stop();
    }
    workers.stop_all();
  }
  std::expected<TrackMedia, Refusal> open(std::uint64_t s, std::string_view track = "video.main") {
    return family->open(video_family_rights(s), video_family_name(track), video_outlet());
  }
  // Starts from an empty vector, so the result holds what this one poll delivered. Tests that
  // gather events over several polls pass their own vector to family->poll() instead.
  std::vector<FamilyEvent> poll() {
    std::vector<FamilyEvent> out;
    family->poll(out);
    return out;
  }
};

// Follows one pipeline through two opens and two closes: the second session joins the running
// pipeline, the first close leaves it alone, and the last close takes it out of the family and
// stops it.
TEST(VideoFamily, SessionsOfOneTierShareOnePipelineUntilTheLastCloses) {
  VideoFamilyFixture f;
  ASSERT_TRUE(f.open(1));
  const auto* entry = f.family->find(video_family_name("video.main"));
  ASSERT_NE(entry, nullptr);
  // Copied out of the entry, because the entry disappears with the last close while the runner is
  // still examined after that.
  const auto runner = entry->runner;
  auto media = f.open(2);
  ASSERT_TRUE(media);
  EXPECT_EQ(f.family->find(video_family_name("video.main"))->runner, runner);
  EXPECT_EQ(f.family->find(video_family_name("video.main"))->subscribers.size(), 2u);

  // The name joins the track, with its dot turned into a dash, and the pipeline id: video.main
  // with id 7 gives "video-main7".
  const auto& chain = runner->config().name;
  EXPECT_EQ(chain, fmt::format("video-main{}", runner->config().pipeline_id));
  // thread_names() reads what the OS keeps, which is cut to a maximum length, so the expected name
  // has to go through the same cut.
  const auto sup = os_thread_name(chain + "-sup");
  EXPECT_TRUE(eventually([&] { return thread_names().contains(sup); })) << sup;
  // Slots are filled from 0 upwards, one subscriber thread each: session 1 runs as -s0 and session
  // 2 as -s1. The threads start in their own time, hence the waiting.
  for (auto slot : {"-s0", "-s1"}) {
    const auto sub = os_thread_name(chain + slot);
    EXPECT_TRUE(eventually([&] { return thread_names().contains(sub); })) << sub;
  }

  const auto& v = std::get<VideoMedia>(media->value);
  EXPECT_EQ(v.size, (Size{1920, 1080}));
  EXPECT_EQ(v.fps, (Rational{60, 1}));
  EXPECT_EQ(v.format.codec, Codec::H264);
  EXPECT_FALSE(v.codec_config.has_value());

  f.family->close(SessionId{1}, video_family_name("video.main"));
  // Session 2 is still attached, so the tier must stay and its runner must not have been asked to
  // stop.
  ASSERT_NE(f.family->find(video_family_name("video.main")), nullptr);
  EXPECT_FALSE(runner->stop_requested());
  f.family->close(SessionId{2}, video_family_name("video.main"));
  EXPECT_EQ(f.family->find(video_family_name("video.main")), nullptr);
  EXPECT_TRUE(runner->stop_requested());
  // close() does not wait for the pipeline to end. The pipeline leaves the lookup at once and is
  // counted as retiring meanwhile.
  EXPECT_EQ(f.family->retiring_count(), 1u);
  f.workers.stop_all();
  EXPECT_TRUE(eventually([&] { return runner->exit_gate().is_open(); }));
  // Comes after the exit gate has opened, so that this poll meets a pipeline that has really ended
  // and can drop it from the retiring count.
  f.poll();
  EXPECT_EQ(f.family->retiring_count(), 0u);
}

TEST(VideoFamily, RefusesWhatItCannotServe) {
  VideoFamilyFixture f;
  struct Case {
    std::string_view track;
    bool audio_outlet;
    std::string_view code;
    std::string message;
  };
  // The first two cases fail on the track, the third on the outlet: its tier exists, but an audio
  // sender is offered to a video track.
  const Case cases[] = {
      {"video", false, "unknown_track", "video needs a tier: video.<tier>"},
      {"video.nosuch", false, "unknown_track", "video.nosuch: no such tier here"},
      {"video.main", true, "internal", "outlet of the wrong class"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since open() takes the outlet over by move.
    Outlet outlet = c.audio_outlet ? Outlet(std::make_unique<CollectingSender<AudioSender>>(std::make_shared<Collected>()))
                                   : video_outlet();
    auto r = f.family->open(video_family_rights(1), video_family_name(c.track), std::move(outlet));
    ASSERT_FALSE(r) << c.track;
    EXPECT_EQ(r.error().code, c.code) << c.track;
    EXPECT_EQ(r.error().message, c.message) << c.track;
  }
  // The third case named an existing tier, so this shows that a refused open leaves no pipeline
  // behind.
  EXPECT_EQ(f.family->find(video_family_name("video.main")), nullptr);
  // The fixture sets no keeper in its parts, so there is no past to open, even for a tier that
  // exists.
  auto past = f.family->open_past(video_family_rights(1), video_family_name("video.main"), video_outlet(), 0, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "this family keeps nothing");
  EXPECT_EQ(past.error().code, "nothing_kept");
}

TEST(VideoFamily, TheSeventeenthSubscriberFindsEverySlotInUse) {
  VideoFamilyFixture f;
  for (std::uint64_t s = 1; s <= 16; ++s) ASSERT_TRUE(f.open(s)) << s;
  auto r = f.open(17);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_EQ(r.error().message, "all 16 subscriber slots are in use");
  EXPECT_EQ(f.family->find(video_family_name("video.main"))->subscribers.size(), 16u);
  // Session 3 is attached already and all slots are full, so both refusals would fit. The
  // duplicate is the one reported, which fixes the order of the two checks.
  auto again = f.open(3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "this subscriber is already attached");
}

TEST(VideoFamily, ControlsAreClampedToTheirRange) {
  VideoFamilyFixture f;
  ASSERT_TRUE(f.open(1));
  const auto track = video_family_name("video.main");
  // 3000000000 fits the unsigned control value but not a signed 32-bit one, so it is stored as
  // 2147483647 instead of wrapping to a negative rate. A FEC of 250 percent becomes 100 in the
  // same way.
  f.family->control(SessionId{1}, track, control::Bitrate{3000000000u});
  f.family->control(SessionId{1}, track, control::Fec{250});
  // The pointer is used down to the end of the test. That works because session 2 joins before
  // session 1 leaves, so the tier's entry is never removed in between.
  const auto* e = f.family->find(track);
  EXPECT_EQ(e->subscribers.at(1).bitrate_kbps, 2147483647);
  EXPECT_EQ(e->subscribers.at(1).fec_percent, 100);
  EXPECT_EQ(e->runner->target_kbps.load(), 2147483647u);
  EXPECT_EQ(e->runner->fec_share.load(), 100u);
  f.family->control(SessionId{1}, track, control::Budget{4000000000u, true});
  EXPECT_EQ(e->subscribers.at(1).budget_kbps, 2147483647);

  // The FEC share is the largest of the remaining subscribers'.
  ASSERT_TRUE(f.open(2));
  f.family->control(SessionId{2}, track, control::Fec{20});
  // The larger of 100 and 20 counts. When session 1 closes, its 100 must drop out at once and
  // leave 20, without a further control from session 2.
  EXPECT_EQ(e->runner->fec_share.load(), 100u);
  f.family->close(SessionId{1}, track);
  EXPECT_EQ(e->runner->fec_share.load(), 20u);
}

// Session 1 asks for 4000 and session 2 for 6000 with a budget on top. A budget of 2500 is the
// smallest of the three values and becomes the target; with 8000 the smallest is session 1's 4000.
// In these cases limit_only does not alter the target, it is only handed on to the decision.
TEST(VideoFamily, TheTargetIsTheSmallestSubscriberValue) {
  struct Case {
    std::uint32_t budget;
    bool limit_only;
    std::uint32_t target;
  };
  for (const auto& c : {Case{2500, false, 2500}, Case{2500, true, 2500}, Case{8000, true, 4000}}) {
    // A fresh fixture per case, so that the last recorded decision belongs to this case.
    VideoFamilyFixture f;
    const auto track = video_family_name("video.main");
    ASSERT_TRUE(f.open(1));
    ASSERT_TRUE(f.open(2));
    f.family->control(SessionId{1}, track, control::Bitrate{4000});
    f.family->control(SessionId{2}, track, control::Bitrate{6000});
    f.family->control(SessionId{2}, track, control::Budget{c.budget, c.limit_only});
    EXPECT_EQ(f.family->find(track)->runner->target_kbps.load(), c.target) << c.budget << " " << c.limit_only;
    ASSERT_FALSE(f.decisions.empty());
    // The entries come in session order, as bitrate, budget and limit_only. Session 1 never sent a
    // budget and shows 0.
    EXPECT_EQ(f.decisions.back(),
              (std::vector<HoldsBackEntry>{{4000, 0, false}, {6000, static_cast<std::int32_t>(c.budget), c.limit_only}}));
  }
}

// An event is due when a subscriber goes from not holding back to holding back, not each time the
// answer is true.
TEST(VideoFamily, HoldsBackIsReportedOncePerRise) {
  VideoFamilyFixture f;
  const auto track = video_family_name("video.main");
  ASSERT_TRUE(f.open(1));
  f.family->control(SessionId{1}, track, control::Bitrate{4000});
  EXPECT_TRUE(f.decisions.empty()) << "a single subscriber is never judged";
  ASSERT_TRUE(f.open(2));
  // Set after the second open, so that the four controls below use one answer each. Answer 1
  // raises session 2; answer 2 repeats it and reports nothing; answer 3 clears it; answer 4 raises
  // both. That gives 2, then 1 and 2.
  f.answers = {{false, true}, {false, true}, {false, false}, {true, true}};
  for (int i = 0; i < 4; ++i) f.family->control(SessionId{2}, track, control::Bitrate{6000u + i});
  std::vector<std::uint64_t> held;
  for (auto& e : f.poll()) {
    if (auto* h = std::get_if<family_event::HoldsBack>(&e)) {
      EXPECT_EQ(h->track, track);
      held.push_back(h->session.value);
    }
  }
  EXPECT_EQ(held, (std::vector<std::uint64_t>{2, 1, 2}));
}

TEST(VideoFamily, ArbitrationValuesFollowTheMainTierAndTheTierHeight) {
  EXPECT_EQ(tier_arbitration(1080, 20000, 720).height_class, 720u);
  EXPECT_EQ(tier_arbitration(1080, 20000, 1080).height_class, 1080u);
  EXPECT_EQ(tier_arbitration(2160, 20000, 1440).height_class, 1440u);
  // The third number is not taken as it stands: with a first number of 600, a height of 4000 still
  // ends in class 540.
  EXPECT_EQ(tier_arbitration(600, 20000, 4000).height_class, 540u);
  EXPECT_EQ(tier_arbitration(1080, 20000, 720).scaled_rate, 20000u);
  // The scaling goes by area. Doubling the first number from 1080 to 2160 leaves a quarter of the
  // rate: 20000 / 4 = 5000.
  EXPECT_EQ(tier_arbitration(2160, 20000, 720).scaled_rate, 5000u);
  // A first number of 1 would scale the rate far past 32 bits; the result stops at 2147483647.
  EXPECT_EQ(tier_arbitration(1, 4000000000u, 720).scaled_rate, 2147483647u);
}

TEST(VideoFamily, APipelineOutOfRestartsFailsItsSessionsAndARequestedStopDoesNot) {
  VideoFamilyFixture f;
  const auto track = video_family_name("video.main");
  ASSERT_TRUE(f.open(1));
  ASSERT_TRUE(f.open(2));
  const auto runner = f.family->find(track)->runner;
  // fail_all() is repeated inside the wait because each failed worker is replaced by a new one,
  // which has to fail as well until the three restarts are used up.
  ASSERT_TRUE(eventually([&] {
    f.workers.fail_all();
    return runner->state() == RunnerState::Stopped;
  }));
  std::vector<FamilyEvent> events;
  // The same vector goes into every poll, so events delivered before the failure are kept while
  // waiting for it.
  ASSERT_TRUE(eventually([&] {
    f.family->poll(events);
    return std::any_of(events.begin(), events.end(),
                       [](auto& e) { return std::holds_alternative<family_event::Failed>(e); });
  }));
  for (auto& e : events) {
    if (auto* failed = std::get_if<family_event::Failed>(&e)) {
      EXPECT_EQ(failed->track, track);
      // One event names both sessions, in ascending order, rather than one event per session.
      EXPECT_EQ(failed->sessions, (std::vector<SessionId>{SessionId{1}, SessionId{2}}));
      EXPECT_EQ(failed->reason, "RestartBudgetExhausted { restarts: 3, window: 30s }");
    }
  }
  // The failed pipeline left the family without a close(), which is why the open below gets a new
  // runner for the same track.
  EXPECT_EQ(f.family->find(track), nullptr);

  // A pipeline its family removed stops as asked: no failure.
  ASSERT_TRUE(f.open(3));
  const auto second = f.family->find(track)->runner;
  EXPECT_NE(second, runner);
  // Waits until a worker is held, so that the close below stops a pipeline that is really running.
  ASSERT_TRUE(eventually([&] { return f.workers.kept() == 1; }));
  f.family->close(SessionId{3}, track);
  f.workers.stop_all();
  ASSERT_TRUE(eventually([&] { return second->exit_gate().is_open(); }));
  events.clear();
  f.family->poll(events);
  // Guards the check for no failure: without a Stopped transition among the events, the absence of
  // Failed would prove nothing.
  bool saw_stop = false;
  for (auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<family_event::Failed>(e));
    if (auto* p = std::get_if<family_event::Pipeline>(&e)) {
      if (auto* t = std::get_if<PipelineEventKind::Transition>(&p->event->kind.value)) {
        saw_stop = saw_stop || t->to == RunnerState::Stopped;
      }
    }
  }
  EXPECT_TRUE(saw_stop);
}

TEST(VideoFamily, EveryQueuedRunnerEventWakesTheOwnerOnce) {
  // The owner polls the family when woken; each event its runners queue must wake it
  // once, and the events themselves still come through the poll.
  auto woken = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the callback, which holds its own reference, so it lives as long as
  // the callback does.
  VideoFamilyFixture f([woken] { woken->fetch_add(1); });
  const auto track = video_family_name("video.main");
  ASSERT_TRUE(f.open(1));
  const auto runner = f.family->find(track)->runner;
  ASSERT_TRUE(eventually([&] {
    f.workers.fail_all();
    return runner->state() == RunnerState::Stopped;
  }));
  // Waiting for the Stopped state is not enough for an exact count; the open exit gate shows that
  // the runner has come to its end.
  ASSERT_TRUE(eventually([&] { return runner->exit_gate().is_open(); }));
  EXPECT_GT(woken->load(), 0);
  std::vector<FamilyEvent> events;
  f.family->poll(events);
  // Only Pipeline events are compared with the wake-ups. The poll also yields a Failed event for
  // session 1, which is not one of the runner's own queued events.
  const auto pipeline_events =
      std::count_if(events.begin(), events.end(), [](auto& e) { return std::holds_alternative<family_event::Pipeline>(e); });
  EXPECT_EQ(pipeline_events, woken->load());
}

TEST(VideoFamily, PauseAndResumeSwitchTheSessionsSlot) {
  VideoFamilyFixture f;
  const auto track = video_family_name("video.main");
  ASSERT_TRUE(f.open(1));
  // A plain reference is enough here: session 1 stays attached throughout and keeps the tier in
  // the family.
  auto& runner = *f.family->find(track)->runner;
  auto slot_of_1 = [&]() -> SubscriberSlot& {
    // The session number alone does not decide: a slot counts only if it is not Free as well.
    for (std::size_t i = 0; i < kSubscriberSlots; ++i)
      if (runner.slot(i).session.load() == 1 && runner.slot(i).slot_state() != SlotState::Free) return runner.slot(i);
    throw std::runtime_error("no slot");
  };
  EXPECT_EQ(runner.active_subscribers(), 1u);
  f.family->control(SessionId{1}, track, control::Pause{});
  // The second Pause must not add up. The flag stays at 1, and the single Resume below brings the
  // slot back.
  f.family->control(SessionId{1}, track, control::Pause{});
  EXPECT_EQ(slot_of_1().paused.load(), 1);
  EXPECT_EQ(runner.active_subscribers(), 0u);
  (void)runner.take_key_frame();
  f.family->control(SessionId{1}, track, control::Resume{});
  EXPECT_EQ(slot_of_1().paused.load(), 0);
  EXPECT_EQ(runner.active_subscribers(), 1u);
}

TEST(VideoFamily, ASubscriberLostByTheRunnerIsReported) {
  VideoFamilyFixture f;
  const auto track = video_family_name("video.main");
  auto outlet = Outlet(std::make_unique<CollectingSender<VideoSender>>(std::make_shared<Collected>()));
  ASSERT_TRUE(f.family->open(video_family_rights(1), track, std::move(outlet)));
  auto& runner = *f.family->find(track)->runner;
  // Plays the runner's part: the event says that session 1's outlet went away, with no close()
  // from the session.
  runner.emit(1, PipelineEventKind::OutletRemoved{1, "closed"});
  auto events = f.poll();
  // The poll turns the one runner event into two, the loss first and then the runner's event
  // itself.
  ASSERT_EQ(events.size(), 2u);
  auto* lost = std::get_if<family_event::SubscriberLost>(&events[0]);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->session, SessionId{1});
  EXPECT_EQ(lost->cause, "closed");
  EXPECT_TRUE(std::holds_alternative<family_event::Pipeline>(events[1]));
  // Polling removed the subscriber. The tier's entry is still found, although nobody is attached
  // to it any more.
  EXPECT_TRUE(f.family->find(track)->subscribers.empty());
}

TEST(VideoFamily, MaintainRebuildsATierWhoseSettingsChanged) {
  VideoFamilyFixture f;
  const auto track = video_family_name("video.main");
  ASSERT_TRUE(f.open(1));
  std::vector<MediaChange> changes;
  // The settings are the ones the pipeline was started with, so the first pass must report
  // nothing.
  f.family->maintain(changes);
  EXPECT_TRUE(changes.empty());

  f.tiers->replace(testing::display_tiers(1280, 720));
  f.family->maintain(changes);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_TRUE(changes[0].media);
  EXPECT_EQ(std::get<VideoMedia>(changes[0].media->value).size, (Size{1280, 720}));
  // The new settings wait in the runner for its worker to pick up. The held worker has not taken
  // them, so the test can take them itself and look inside.
  auto pending = f.family->find(track)->runner->take_pending_settings();
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::any_cast<VideoTierConfig>(*pending).height, 720u);
}

// A keeper that keeps the tracks it is told to, with sinks that take everything.
class FakeRewind final : public Rewind {
 public:
  std::vector<TrackName> kept;
  std::vector<std::string> calls;
  bool keeps(const TrackName& track) const override { return std::find(kept.begin(), kept.end(), track) != kept.end(); }
  std::vector<TrackName> kept_tracks() const override { return kept; }
  // Logs the call, so that tests can check when the family turned to its keeper, and returns a
  // sink that never reports an error.
  std::unique_ptr<SubscriberSink> attach(const TrackName& track, const TrackMedia&, KeyFrameHandle) override {
    calls.push_back(fmt::format("attach {}", track.text()));
    struct Sink final : SubscriberSink {
      std::expected<void, SinkError> send(const RingItem&, std::uint32_t) override { return {}; }
    };
    return std::make_unique<Sink>();
  }
  void media_changed(const TrackName& track, const TrackMedia&) override {
    calls.push_back(fmt::format("changed {}", track.text()));
  }
  std::expected<PastStart, Refusal> open_past(SessionId, const TrackName&, Outlet, std::uint64_t at,
                                              PastAllowance) override {
    struct Past final : PastSubscription {
      void key() override {}
    };
    // The requested time is given back unchanged as the start.
    return PastStart{std::make_unique<Past>(), TrackMedia{RecordsMedia{0}}, at};
  }
};

TEST(VideoFamily, AKeptTierRunsWithoutSessionsAndItsKeeperTakesASlot) {
  // Declared before the family, so it is destroyed after it.
  HeldWorkers workers;
  auto keeper = std::make_shared<FakeRewind>();
  keeper->kept = {video_family_name("video.main")};
  MediaFamilyParts parts;
  parts.launcher = workers.launcher();
  parts.keeper = keeper;
  auto tiers = std::make_shared<SharedTiers>(testing::display_tiers());
  VideoFamily family(tiers, std::move(parts));
  const auto track = video_family_name("video.main");

  std::vector<MediaChange> changes;
  family.maintain(changes);  // the keeper's track starts by itself
  const auto* entry = family.find(track);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->keeper_attached);
  EXPECT_EQ(keeper->calls, std::vector<std::string>{"attach video.main"});

  // The keeper occupies one of the 16 slots, which leaves 15 for sessions; the sixteenth is
  // refused with the usual message.
  for (std::uint64_t s = 1; s <= 15; ++s) ASSERT_TRUE(family.open(video_family_rights(s), track, video_outlet())) << s;
  auto sixteenth = family.open(video_family_rights(16), track, video_outlet());
  ASSERT_FALSE(sixteenth);
  EXPECT_EQ(sixteenth.error().message, "all 16 subscriber slots are in use");
  for (std::uint64_t s = 1; s <= 15; ++s) family.close(SessionId{s}, track);
  EXPECT_NE(family.find(track), nullptr) << "a kept tier outlives its sessions";

  // Past subscriptions belong to the keeper.
  ASSERT_TRUE(family.open_past(video_family_rights(20), track, video_outlet(), 1234, std::nullopt));
  // A past subscription counts as a subscriber of the track, although it goes through the keeper
  // and not through the live pipeline's slots.
  EXPECT_TRUE(family.has_subscriber(SessionId{20}, track));
  EXPECT_FALSE(family.has_subscriber(SessionId{1}, track));
  family.close(SessionId{20}, track);
  EXPECT_FALSE(family.has_subscriber(SessionId{20}, track));

  // A size change is told to the keeper; once it keeps nothing the tier goes.
  tiers->replace(testing::display_tiers(1280, 720));
  family.maintain(changes);
  EXPECT_EQ(keeper->calls.back(), "changed video.main");
  // Taken before the tier goes, to be able to see afterwards that its runner was asked to stop.
  const auto runner = family.find(track)->runner;
  // With no sessions left, the keeper was the tier's last reason to run. The family notices on its
  // next maintain(), not at this line.
  keeper->kept.clear();
  family.maintain(changes);
  EXPECT_EQ(family.find(track), nullptr);
  EXPECT_TRUE(runner->stop_requested());
  // Without the fixture's destructor the test has to let the held workers end itself.
  workers.stop_all();
}

}  // namespace
}  // namespace brindlet_pipeline
