/*
 * Checks how the held buffer and the clip list become model state, how a shift of the watched
 * video turns into a behind notice and a replay of marks, and how queued marks frames leave in one
 * burst. The stepping function and the shift handler are called directly with fixed times, so
 * their results are exact. The tasks with a run loop are spawned on an io_context driven by the
 * test and woken through a Bell, so there the test first changes the fake's state, then rings,
 * then lets the context run. The fakes only record calls and hand out canned answers.
 */
#include "brindlet_app_host/tasks/rewind_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace brindlet_app_host::tasks;
using namespace std::chrono_literals;
using brindlet_model::ClipEntry;
using brindlet_model::ClipLinkStage;
using brindlet_model::ClipLinkState;
using brindlet_model::RewindState;
using brindlet_model::Value;

// Expiry times in these tests are offsets from this fixed moment, so the real clock plays no part
// in them.
constexpr std::int64_t rewind_status_now = 1'700'000'000'000;

// A megabyte is 1,000,000 bytes here. One byte already shows as 1 and 2,500,001 bytes as 3, while
// an exact 3,000,000 stays 3, so only an empty buffer shows 0.
TEST(RewindStatus, BufferFactRoundsMegabytesUp) {
  for (const auto& [bytes, mb] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {0, 0}, {1, 1}, {1'000'000, 1}, {2'500'001, 3}, {3'000'000, 3}}) {
    const auto fact = buffer_fact({.held_s = 12, .bytes = bytes});
    EXPECT_EQ(fact.if_map()->at("held_mb").as_int(), mb) << bytes;
    EXPECT_EQ(fact.if_map()->at("held_s").as_int(), 12);
  }
}

// The model's switch wins over everything: off stays Off even with a private app in front. With
// the switch on, a private app gives its own word although the share is live.
TEST(RewindStatus, StateWordFollowsPrivateAppShareAndTheModelsSwitch) {
  struct Case {
    bool private_app, share_live, on;
    RewindState expected;
  };
  for (const auto& c : std::vector<Case>{{false, true, true, RewindState::Keeping},
                                         {false, false, true, RewindState::Paused},
                                         {true, true, true, RewindState::PrivateApp},
                                         {true, true, false, RewindState::Off},
                                         {false, true, false, RewindState::Off}}) {
    std::optional<RewindPart> rewind = RewindPart{.on = c.on};
    // Left empty on purpose: a step must cope with a model that has no clips part.
    std::optional<ClipsPart> clips;
    std::optional<std::int64_t> next;
    const RewindHeld held{.held_s = 7, .private_app = c.private_app};
    // rewind_state_of is not given the switch, so it is this step that puts Off in place of its
    // word when the part is not on.
    step_rewind_parts(rewind, clips, held, rewind_state_of(held, c.share_live), rewind_status_now, next);
    EXPECT_EQ(rewind->state, c.expected);
    EXPECT_EQ(rewind->held_s, 7u);
  }
}

// The change is applied last, so it sees the finished entry and may override the id or the time.
ClipEntry clip(std::string id, std::optional<std::int64_t> goes_at, auto change) {
  ClipEntry entry;
  entry.id = std::move(id);
  entry.goes_at = goes_at;
  change(entry);
  return entry;
}

std::vector<std::string> rewind_status_ids(const ClipsPart& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips.mine) out.push_back(c.id);
  return out;
}

// A clip goes when its time is now or earlier, unless it is held, has a file or is still
// uploading. A link that is ready or has failed no longer protects it, and a clip without a time
// stays.
TEST(RewindStatus, ClipsGoWhenTheirTimeIsUpUnlessHeldSavedOrUploading) {
  const auto same = [](ClipEntry&) {};
  std::optional<RewindPart> rewind;
  std::optional<ClipsPart> clips = ClipsPart{};
  clips->mine = {clip("due", rewind_status_now, same),
                 clip("later", rewind_status_now + 5000, same),
                 clip("held", rewind_status_now - 1, [](ClipEntry& c) { c.held = true; }),
                 clip("saved", rewind_status_now - 1, [](ClipEntry& c) { c.file = "/clips/x.mp4"; }),
                 clip("uploading", rewind_status_now - 1,
                      [](ClipEntry& c) { c.link = ClipLinkState{.stage = ClipLinkStage::Uploading}; }),
                 clip("ready", rewind_status_now - 1, [](ClipEntry& c) { c.link = ClipLinkState{.stage = ClipLinkStage::Ready}; }),
                 clip("failed", rewind_status_now, [](ClipEntry& c) { c.link = ClipLinkState{.stage = ClipLinkStage::Failed}; }),
                 clip("no_time", std::nullopt, same)};
  // Carried from pass to pass as the earliest known expiry. While it is empty the step looks
  // through the list.
  std::optional<std::int64_t> next;
  auto pass = step_rewind_parts(rewind, clips, {.clip_s = 9}, RewindState::Keeping, rewind_status_now, next);
  EXPECT_EQ(pass.removed, (std::vector<std::string>{"due", "ready", "failed"}));
  EXPECT_TRUE(pass.rebuild);
  EXPECT_EQ(rewind_status_ids(*clips), (std::vector<std::string>{"later", "held", "saved", "uploading", "no_time"}));
  EXPECT_EQ(clips->held_s, 9u);
  // The upload still waiting is the earliest expiry, already due: the next pass looks again.
  EXPECT_EQ(next, rewind_status_now - 1);
  // The stored expiry lies in the past, so the list is searched again; the upload still protects
  // its clip and the held seconds are the same, so there is nothing to rebuild.
  pass = step_rewind_parts(rewind, clips, {.clip_s = 9}, RewindState::Keeping, rewind_status_now + 1, next);
  EXPECT_TRUE(pass.removed.empty());
  EXPECT_FALSE(pass.rebuild) << "nothing changed";
  // Index 3 is the uploading clip, now that the first pass has taken out the three expired ones.
  clips->mine[3].link->stage = ClipLinkStage::Failed;
  pass = step_rewind_parts(rewind, clips, {.clip_s = 9}, RewindState::Keeping, rewind_status_now + 2, next);
  EXPECT_EQ(pass.removed, std::vector<std::string>{"uploading"});
  // Held and saved clips have times in the past too, but they do not count towards the next
  // expiry; otherwise this would be now - 1 again.
  EXPECT_EQ(next, rewind_status_now + 5000);
  // Before the known expiry the list is not looked at.
  clips->mine.push_back(clip("sneaked_in", rewind_status_now, same));
  // One millisecond-sized step short of the stored expiry, so the new clip stays although its own
  // time has passed. Code that adds a clip must therefore also bring the stored expiry forward, or
  // the clip waits for the old one.
  pass = step_rewind_parts(rewind, clips, {.clip_s = 9}, RewindState::Keeping, rewind_status_now + 4999, next);
  EXPECT_TRUE(pass.removed.empty());
  pass = step_rewind_parts(rewind, clips, {.clip_s = 9}, RewindState::Keeping, rewind_status_now + 5000, next);
  EXPECT_EQ(pass.removed, (std::vector<std::string>{"later", "sneaked_in"}));
  // Only the held, the saved and the timeless clip are left, and none of them sets an expiry.
  EXPECT_EQ(next, std::nullopt);
}

// Everything is a plain field so that a test can change the host between passes. The default byte
// count is the one that rounds up to 3 megabytes.
struct RewindStatusFakeHost : RewindStatusHost {
  std::mutex m;
  // Decides whether the run loop wakes by its period or sleeps on the bell.
  bool keeping = false;
  RewindHeld held{.held_s = 3, .clip_s = 2, .bytes = 2'500'001};
  bool live = true;
  std::optional<RewindPart> rewind = RewindPart{.on = true};
  std::optional<ClipsPart> clips = ClipsPart{};
  std::vector<std::string> forgotten;
  std::vector<Value> facts;
  int refreshes = 0;
  int passes = 0;
  bool rewind_keeping() override { return keeping; }
  RewindHeld rewind_held() override {
    // Counts passes by their request for the held amounts, which relies on a pass asking once.
    ++passes;
    return held;
  }
  std::mutex& model_mutex() override { return m; }
  bool share_live() override { return live; }
  std::optional<RewindPart>& rewind_part() override { return rewind; }
  std::optional<ClipsPart>& clips_part() override { return clips; }
  void forget_clip(std::string_view id) override { forgotten.emplace_back(id); }
  void refresh_model() override { ++refreshes; }
  void broadcast_fact(std::string_view kind, const Value& data) override {
    EXPECT_EQ(kind, "buffer");
    facts.push_back(data);
  }
  void flush() override { EXPECT_FALSE(m.try_lock()); }
};

// Calls pass() by hand without spawning the run, so each effect can be tied to one pass. The
// injected wall clock makes the clip one unit overdue.
TEST(RewindStatus, APassPublishesTheBufferAndForgetsExpiredClips) {
  boost::asio::io_context io;
  auto host = std::make_shared<RewindStatusFakeHost>();
  host->clips->mine = {clip("old", rewind_status_now - 1, [](ClipEntry&) {})};
  RewindStatusTask task(host, Bell::make(io.get_executor()), {.wall_clock = [] { return rewind_status_now; }});
  EXPECT_FALSE(task.pass()) << "nothing kept, no clip waiting: the bell alone wakes it";
  EXPECT_EQ(host->forgotten, std::vector<std::string>{"old"});
  EXPECT_EQ(host->rewind->state, RewindState::Keeping);
  ASSERT_EQ(host->facts.size(), 1u);
  EXPECT_EQ(host->facts[0].if_map()->at("held_mb").as_int(), 3);
  EXPECT_EQ(host->refreshes, 1);
  // Nothing but the share changes, and this alone must alter the state word and refresh the model
  // again.
  host->live = false;
  task.pass();
  EXPECT_EQ(host->rewind->state, RewindState::Paused);
  EXPECT_EQ(host->refreshes, 2);
  EXPECT_EQ(host->facts.size(), 2u) << "the fact goes out on every pass";
}

TEST(RewindStatus, TheRunSleepsOnTheBellAloneUnlessTheBufferKeeps) {
  boost::asio::io_context io;
  auto host = std::make_shared<RewindStatusFakeHost>();
  auto bell = Bell::make(io.get_executor());
  auto task = std::make_shared<RewindStatusTask>(host, bell, RewindStatusTask::Config{.period = 20ms});
  boost::asio::co_spawn(io, task->run(), boost::asio::detached);
  io.run_for(300ms);
  // The pass made at the start. The 300 ms would hold fifteen periods of 20 ms, so a loop driven
  // by its period would have made many more.
  EXPECT_EQ(host->passes, 1);
  host->keeping = true;
  // The sleeping task does not poll the keeping flag, so it needs the ring to notice the change.
  bell->ring();
  io.run_for(1s);
  // About fifty periods fit into the second; the low bound leaves room for a slow machine.
  EXPECT_GE(host->passes, 5) << "a keeping buffer is looked at every period";
}

struct Behind : BehindHost {
  std::vector<std::tuple<std::string, bool, std::uint64_t>> calls;
  void set_behind(std::string_view person, bool behind, std::uint64_t seconds) override {
    calls.emplace_back(std::string(person), behind, seconds);
  }
};

// Only the two calls that a shift may cause are recorded; the rest are there to satisfy the
// interface.
struct Marks : brindlet_app_host::MarksHub {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> replays;
  int back_to_live_calls = 0;
  void set_person(std::string_view, std::string_view, std::string_view) override {}
  std::optional<std::uint8_t> slot_for(std::string_view, std::string_view) override { return 1; }
  void clear_person(std::uint64_t, std::uint8_t, std::uint64_t) override {}
  void send_all() override {}
  void replay_rewind(std::uint64_t session, std::uint64_t from_us, std::uint64_t now_us) override {
    replays.emplace_back(session, from_us, now_us);
  }
  void back_to_live() override { ++back_to_live_calls; }
};

// A media clock that stands still, in microseconds, so seconds behind can be worked out by hand.
constexpr std::uint64_t media_now = 500'000'000;
std::uint64_t media_clock() { return media_now; }

// An absent time or state leaves its key out of the map altogether, so the handler meets a missing
// key and not a null value.
Value event(std::string track, std::optional<std::int64_t> from_us, std::optional<std::string> state,
            std::string kind = "shift") {
  brindlet_model::Map m{{"event", Value(kind)}, {"track", Value(track)}};
  if (from_us) m.emplace("from_us", Value(*from_us));
  if (state) m.emplace("state", Value(*state));
  return Value(std::move(m));
}

TEST(RewindShift, VideoShiftsSetBehindAndReplayMarksOthersChangeNothing) {
  auto behind = std::make_shared<Behind>();
  auto marks = std::make_shared<Marks>();
  RewindShift shift("p", 42, behind, marks, media_clock);
  shift(event("video.main", media_now - 90'000'000, "behind"));
  ASSERT_EQ(behind->calls.size(), 1u);
  // 90,000,000 microseconds before the fixed clock make 90 whole seconds.
  EXPECT_EQ(behind->calls[0], (std::tuple<std::string, bool, std::uint64_t>{"p", true, 90}));
  ASSERT_EQ(marks->replays.size(), 1u);
  EXPECT_EQ(marks->replays[0], (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{42, media_now - 90'000'000, media_now}));

  shift(event("video.main", std::nullopt, "live"));
  EXPECT_EQ(behind->calls.back(), (std::tuple<std::string, bool, std::uint64_t>{"p", false, 0}));
  EXPECT_EQ(marks->back_to_live_calls, 1);

  // The difference would be negative here, so it is held at 0 and not allowed to wrap around in
  // the unsigned result; the person still counts as behind.
  shift(event("video.main", media_now + 5, "behind"));  // later than now: 0 s behind
  EXPECT_EQ(behind->calls.back(), (std::tuple<std::string, bool, std::uint64_t>{"p", true, 0}));
  shift(event("video.main", -1, "behind"));  // a negative time is not behind
  EXPECT_EQ(behind->calls.back(), (std::tuple<std::string, bool, std::uint64_t>{"p", false, 0}));

  // The three events that follow must be ignored, each for another reason: a different track, a
  // different event word, and a value that is no map at all.
  const auto calls = behind->calls.size();
  shift(event("audio", media_now - 90'000'000, "behind"));
  shift(event("video.main", media_now - 1, "behind", "seek"));
  shift(Value("shift"));
  EXPECT_EQ(behind->calls.size(), calls);
  // Two replays from the whole test, the one for the 90 s shift among them.
  EXPECT_EQ(marks->replays.size(), 2u);
}

// The result tells the caller whether the model changed. A new number of seconds is a change even
// if the person was already behind, and a person who is not in the list gives false.
TEST(RewindShift, SetBehindWritesTheRowOnlyWhenItChanges) {
  brindlet_model::HostState state;
  state.people.push_back({.id = "p", .name = "P"});
  EXPECT_FALSE(set_behind(state, "p", false, 0)) << "not behind and stays so";
  EXPECT_TRUE(set_behind(state, "p", true, 90));
  EXPECT_EQ(state.people[0].behind_s, 90);
  EXPECT_FALSE(set_behind(state, "p", true, 90));
  EXPECT_TRUE(set_behind(state, "p", true, 91));
  EXPECT_TRUE(set_behind(state, "p", false, 0));
  // Coming back to live empties the field and does not leave a zero in it.
  EXPECT_EQ(state.people[0].behind_s, std::nullopt);
  EXPECT_FALSE(set_behind(state, "nobody", true, 5));
}

struct Peers : MarksPeers {
  std::mutex m;
  int waiting = 0;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> bursts;
  std::mutex& mutex() override { return m; }
  bool frames_waiting() override { return waiting > 0; }
  void send_all() override {
    // The count is noted before it is reset, so each entry tells how many frames that burst
    // carried.
    bursts.emplace_back(waiting, std::chrono::steady_clock::now());
    waiting = 0;
  }
};

TEST(MarksFlush, FramesQueuedTogetherGoInOneBurstAfterTheBell) {
  boost::asio::io_context io;
  auto peers = std::make_shared<Peers>();
  auto bell = Bell::make(io.get_executor());
  constexpr auto gather = 300ms;
  auto task = std::make_shared<MarksFlushTask>(peers, bell, gather);
  boost::asio::co_spawn(io, task->run(), boost::asio::detached);
  io.run_for(50ms);
  EXPECT_TRUE(peers->bursts.empty());
  const auto rung = std::chrono::steady_clock::now();
  // Set before the ring, because the task looks for waiting frames once it is awake.
  peers->waiting = 1;
  bell->ring();
  io.run_for(10ms);
  // No second ring: the burst must pick these up by itself when the gathering time is over, giving
  // 3 and not 1.
  peers->waiting = 3;  // more frames within the moment
  io.run_for(1s);
  ASSERT_EQ(peers->bursts.size(), 1u);
  EXPECT_EQ(peers->bursts[0].first, 3);
  EXPECT_GE(peers->bursts[0].second - rung, gather);
}

// The run's end rings the bell: a task told it has ended returns, sending nothing.
TEST(MarksFlush, ARingAfterTheEndEndsTheTask) {
  boost::asio::io_context io;
  auto peers = std::make_shared<Peers>();
  auto bell = Bell::make(io.get_executor());
  bool ended = false;
  bool returned = false;
  auto task = std::make_shared<MarksFlushTask>(peers, bell, 1ms, [&] { return ended; });
  // The completion handler is the only sign that run() came to its end.
  boost::asio::co_spawn(io, task->run(), [&](std::exception_ptr) { returned = true; });
  io.run_for(20ms);
  EXPECT_FALSE(returned);
  // Set before the ring, since a task asleep on the bell has no other moment to look at it.
  ended = true;
  // A frame is left waiting so that a task which sent before checking for the end would show a
  // burst.
  peers->waiting = 1;
  bell->ring();
  io.run_for(200ms);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(peers->bursts.empty());
}

}  // namespace
