#include "brindlet_rewind/replay.hpp"

#include <brindlet_pipeline/ring.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace bp = brindlet_pipeline;
namespace br = brindlet_rewind;
namespace uf = brindlet_rewind::unit_flags;
using ReplayClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bp::TrackName replay_name(std::string_view text) { return *bp::TrackName::parse(text); }

// One unit a fake outlet received, as the viewer sees it.
struct ReplaySent {
  std::vector<std::uint8_t> payload;
  std::uint64_t capture_us = 0;
  std::uint64_t publish_us = 0;
  std::uint32_t frame = 0;
  std::uint32_t flags = 0;
  bool key = false;
  std::uint8_t not_anchor = 0;
  ReplayClock::time_point at;
};

// What the fake outlets record, shared with the test; answers are scripted per send.
struct ReplayLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ReplaySent> sent;
  std::deque<bp::OutletError> answers;  // consumed one per send; empty: accepted
  bool hold_leases = false;             // keep every lease (the viewer never lets go)
  std::vector<bp::RingItem> held;
  int sends = 0;

  std::expected<void, bp::OutletError> take(const bp::RingItem& item, std::uint32_t flags) {
    std::lock_guard lock(mutex);
    ++sends;
    std::expected<void, bp::OutletError> answer;
    if (!answers.empty()) {
      answer = std::unexpected(answers.front());
      answers.pop_front();
    }
    if (answer) {
      const auto& buf = item.unit.get();
      sent.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + item.length), item.capture_us,
                      item.publish_us, item.frame, flags, item.key != 0, item.reserved_high, ReplayClock::now()});
      if (hold_leases) held.push_back(item.clone());
    }
    changed.notify_all();
    return answer;
  }

  // Waits until `n` units were accepted or `limit` passed; answers how many came.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return sent.size() >= n; });
    return sent.size();
  }
  std::vector<ReplaySent> copy() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

// A fake session sender of either class, writing into a `ReplayLog`.
template <class Sender>
class ReplayOut final : public Sender {
 public:
  explicit ReplayOut(std::shared_ptr<ReplayLog> log) : log_(std::move(log)) {}
  std::expected<void, bp::OutletError> send(const bp::RingItem& unit, std::uint32_t flags) override {
    return log_->take(unit, flags);
  }

 private:
  std::shared_ptr<ReplayLog> log_;
};
using ReplayVideoOut = ReplayOut<bp::VideoSender>;
using ReplayAudioOut = ReplayOut<bp::AudioSender>;

// How many threads of this process the system calls `name` now.
int replay_threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// Waits up to `limit` for no thread named `name`; answers the time it took.
std::chrono::milliseconds replay_wait_gone(const std::string& name, std::chrono::milliseconds limit = 2000ms) {
  const auto start = ReplayClock::now();
  while (replay_threads_named(name) > 0 && ReplayClock::now() - start < limit) std::this_thread::sleep_for(2ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ReplayClock::now() - start);
}

// A keeper with `video.main` and `audio` rings, and helpers to fill them.
class ReplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    keeper->set_settings(br::RewindSettings{"video.main", 30, false, true, true, {}});
    bp::VideoMedia v;
    v.bitrate_kbps = 1000;
    v.fps = {60, 1};
    video = keeper->ring_for("video.main", bp::TrackMedia{v});
    bp::AudioMedia a;
    a.bitrate_bps = 64'000;
    a.format.sample_rate = 48'000;
    a.format.block_frames = 960;
    sound = keeper->ring_for("audio", bp::TrackMedia{a});
    ASSERT_TRUE(video && sound);
  }

  void TearDown() override {
    // Replays end within one wait once their handles are gone; none outlives its test.
    replay_wait_gone("rewind-video.ma");
    replay_wait_gone("rewind-audio");
  }

  // A video unit at `t` with frame `index`; a keyframe when `key`. `kept`: whether
  // the ring is expected to take it.
  void push_video(std::uint64_t t, std::uint32_t index, bool key, std::uint8_t extra = 0, std::uint8_t not_anchor = 0,
                  bool kept = true) {
    br::RewindEntry e;
    e.time_us = t;
    e.index = index;
    e.offset_us = 500;
    e.flags = static_cast<std::uint8_t>((key ? uf::anchor : 0) | uf::counted | uf::completion | extra);
    e.not_anchor = not_anchor;
    const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                            0xAB};
    EXPECT_EQ(video->write()->push(e, payload), kept) << "unit " << index;
    video->wake();
  }
  void push_sound(std::uint64_t t, std::uint32_t index, std::size_t size = 4) {
    br::RewindEntry e;
    e.time_us = t;
    e.index = index;
    e.flags = uf::sound;
    std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(index));
    ASSERT_TRUE(sound->write()->push(e, payload));
    sound->wake();
  }

  br::PastRequest video_request(std::uint64_t from, std::uint64_t not_before = 0, std::uint64_t session = 1) {
    return {replay_name("video.main"), bp::Outlet(std::make_unique<ReplayVideoOut>(log)), session, from, not_before};
  }
  br::PastRequest sound_request(std::uint64_t from, std::uint64_t not_before = 0, std::uint64_t session = 1) {
    return {replay_name("audio"), bp::Outlet(std::make_unique<ReplayAudioOut>(sound_log)), session, from, not_before};
  }

  std::shared_ptr<br::Rewind> keeper = std::make_shared<br::Rewind>(1'000'000'000);
  std::shared_ptr<br::RewindRing> video;
  std::shared_ptr<br::RewindRing> sound;
  std::shared_ptr<ReplayLog> log = std::make_shared<ReplayLog>();
  std::shared_ptr<ReplayLog> sound_log = std::make_shared<ReplayLog>();
};

TEST_F(ReplayFixture, RefusalsNameWhatIsMissing) {
  push_video(1'000'000, 1, true);
  push_video(2'000'000, 2, true);
  struct Case {
    const char* what;
    bool video;
    br::PastRequest request;
    const char* message;
  };
  auto empty_keeper = std::make_shared<br::Rewind>(1'000'000'000);
  std::vector<Case> cases;
  cases.push_back({"unknown track", true,
                   {replay_name("video.x"), bp::Outlet(std::make_unique<ReplayVideoOut>(log)), 1, 0, 0},
                   "video.x is not kept"});
  cases.push_back({"not_before after every anchor", true, video_request(0, 2'000'001), "nothing kept to go back to"});
  cases.push_back({"nothing at or after the sound position", false, sound_request(5'000'000),
                   "no sound kept then"});
  for (auto& c : cases) {
    auto got = c.video ? br::open_video_past(keeper, std::move(c.request))
                       : br::open_sound_past(keeper, std::move(c.request));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, "nothing_kept") << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
  auto no_sound = br::open_sound_past(empty_keeper, sound_request(0));
  ASSERT_FALSE(no_sound);
  EXPECT_EQ(no_sound.error().message, "the sound is not kept");
  EXPECT_EQ(no_sound.error().code, "nothing_kept");
}

TEST_F(ReplayFixture, HooksTakeTheGatesAllowanceAsTheEarliestTime) {
  push_video(1'000'000, 1, true);
  push_video(2'000'000, 2, true);
  push_sound(2'500'000, 1);
  auto video_hook = br::video_hook(keeper);
  auto sound_hook = br::sound_hook(keeper);
  const auto video_out = [&] { return bp::Outlet(std::make_unique<ReplayVideoOut>(log)); };
  struct Case {
    const char* what;
    std::shared_ptr<bp::Rewind> hook;
    const char* track;
    bp::Outlet outlet;
    bp::PastAllowance allowance;
    std::uint64_t from_us;          // 0: refused
    std::string_view code;
  };
  std::vector<Case> cases;
  cases.push_back({"no bound", video_hook, "video.main", video_out(), std::nullopt, 1'000'000, {}});
  cases.push_back({"bound between anchors", video_hook, "video.main", video_out(), 1'500'000, 2'000'000, {}});
  cases.push_back({"bound after every anchor", video_hook, "video.main", video_out(), 2'000'001, 0, "nothing_kept"});
  cases.push_back({"sound with a video outlet", sound_hook, "audio", video_out(), std::nullopt, 0, "internal"});
  for (auto& c : cases) {
    auto got = c.hook->open_past(bp::SessionId{50}, replay_name(c.track), std::move(c.outlet), 0, c.allowance);
    if (c.from_us == 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.code) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(got->from_us, c.from_us) << c.what;
    }
  }
}

TEST_F(ReplayFixture, VideoStartsAtOldestAnchorAndMapsEveryField) {
  push_video(1'000'000, 7, true, uf::refresh);
  push_video(1'010'000, 8, false, 0, 0);
  push_video(1'020'000, 9, true, 0, 1);  // a keyframe that must not start a replay
  auto opened = br::open_video_past(keeper, video_request(10));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->from_us, 1'000'000u) << "a request before everything kept starts at the oldest anchor";
  EXPECT_TRUE(std::holds_alternative<bp::VideoMedia>(opened->media.value));
  ASSERT_EQ(log->wait_for(3), 3u);
  const auto sent = log->copy();
  EXPECT_EQ(sent[0].payload, (std::vector<std::uint8_t>{7, 0, 0xAB}));
  EXPECT_EQ(sent[0].capture_us, 1'000'000u);
  EXPECT_EQ(sent[0].publish_us, 1'000'500u);
  EXPECT_EQ(sent[0].frame, 7u);
  EXPECT_TRUE(sent[0].key);
  EXPECT_EQ(sent[0].flags, 0x10101u) << "counted, completion and refresh";
  EXPECT_FALSE(sent[1].key);
  EXPECT_EQ(sent[1].flags, 0x101u);
  EXPECT_TRUE(sent[2].key);
  EXPECT_EQ(sent[2].not_anchor, 1);
}

TEST_F(ReplayFixture, VideoPacesAtRecordedSpacingThenFollowsTheLiveEdge) {
  // Twelve units 40 ms apart, then the replay catches up with the newest unit and
  // must send each new one as far behind as it started.
  const std::uint64_t base = 5'000'000;
  for (std::uint32_t i = 0; i < 12; ++i) push_video(base + i * 40'000, i, i == 0);
  // The cursor starts during the call: a unit is due between these two bounds
  // plus its distance from the first.
  const auto before = ReplayClock::now();
  auto opened = br::open_video_past(keeper, video_request(base));
  ASSERT_TRUE(opened);
  const auto after = ReplayClock::now();
  ASSERT_EQ(log->wait_for(12), 12u);
  // The replay is at the newest unit now; new units pushed before they are due go
  // out as far behind their push as the replay started behind the first unit.
  std::this_thread::sleep_for(100ms);
  for (std::uint32_t i = 12; i < 15; ++i) push_video(base + 700'000 + (i - 12) * 40'000, i, false);
  ASSERT_EQ(log->wait_for(15), 15u);
  const auto sent = log->copy();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto media = std::chrono::microseconds(sent[i].capture_us - base);
    EXPECT_GE(sent[i].at, before + media) << "unit " << i << " went out early";
    EXPECT_LE(sent[i].at, after + media + 20ms) << "unit " << i << " went out late";
    if (i > 0) {
      EXPECT_EQ(sent[i].frame, sent[i - 1].frame + 1);
    }
  }
}

TEST_F(ReplayFixture, SoundWithoutVideoStartsAtTheLaterBoundAndPacesFromTheCall) {
  for (std::uint32_t i = 0; i < 10; ++i) push_sound(1'000'000 + i * 20'000, i, i == 9 ? 2000 : 4);
  // From 1.03 s with the bound 1.05 s: the first packet at or after 1.05 s is number 3, at 1.06 s.
  const auto before = ReplayClock::now();
  auto opened = br::open_sound_past(keeper, sound_request(1'030'000, 1'050'000));
  ASSERT_TRUE(opened);
  const auto after = ReplayClock::now();
  EXPECT_EQ(opened->from_us, 1'060'000u);
  ASSERT_EQ(sound_log->wait_for(7), 7u);
  const auto sent = sound_log->copy();
  EXPECT_EQ(sent[0].frame, 3u);
  EXPECT_EQ(sent[0].flags, 0x101u);
  EXPECT_EQ(sent.back().payload.size(), br::replay_sound_max) << "a long packet is cut";
  for (const auto& s : sent) {
    const auto media = std::chrono::microseconds(s.capture_us - 1'050'000);
    EXPECT_GE(s.at, before + media) << "packet " << s.frame << " went out early";
    EXPECT_LE(s.at, after + media + 20ms) << "packet " << s.frame << " went out late";
  }
}

TEST_F(ReplayFixture, SoundFollowsTheVideoCursorOnlyWithinTenSeconds) {
  const auto t0 = ReplayClock::now();
  auto made = keeper->cursor(1, br::CursorMode::create, 42, t0);
  EXPECT_EQ(keeper->cursor(1, br::CursorMode::find, 0, t0 + 9'999ms), made);
  EXPECT_EQ(keeper->cursor(2, br::CursorMode::find, 0, t0 + 9'999ms), nullptr) << "another session";
  EXPECT_EQ(keeper->cursor(1, br::CursorMode::find, 0, t0 + 10'000ms), nullptr);
  auto again = keeper->cursor(1, br::CursorMode::create, 43, t0);
  keeper->clear();
  EXPECT_EQ(keeper->cursor(1, br::CursorMode::find, 0, t0), nullptr) << "a clear forgets the cursors";
  EXPECT_EQ(again->read().position_us, 43u) << "a held cursor stays usable";
}

TEST_F(ReplayFixture, SoundOpenedBesideVideoTakesItsPosition) {
  for (std::uint32_t i = 0; i < 50; ++i) push_sound(1'000'000 + i * 20'000, i);
  push_video(1'400'000, 1, true);
  auto v = br::open_video_past(keeper, video_request(1'500'000, 0, 9));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->from_us, 1'400'000u);
  auto s = br::open_sound_past(keeper, sound_request(1'000'000, 0, 9));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->from_us, 1'400'000u) << "the sound starts where the picture does, not where it was asked";
}

TEST_F(ReplayFixture, KeyRequestSkipsToTheNextAnchorAndWaitsForOne) {
  const std::uint64_t base = 2'000'000;
  push_video(base, 0, true);
  for (std::uint32_t i = 1; i < 4; ++i) push_video(base + i * 1000, i, false);
  auto opened = br::open_video_past(keeper, video_request(base));
  ASSERT_TRUE(opened);
  ASSERT_EQ(log->wait_for(4), 4u);
  opened->handle->key();
  push_video(base + 4000, 4, false);
  push_video(base + 5000, 5, false);
  EXPECT_EQ(log->wait_for(5, 200ms), 4u) << "nothing goes out until a new anchor";
  push_video(base + 6000, 6, true);
  push_video(base + 7000, 7, false);
  ASSERT_EQ(log->wait_for(6), 6u);
  const auto sent = log->copy();
  EXPECT_EQ(sent[4].frame, 6u);
  EXPECT_TRUE(sent[4].key);
  EXPECT_EQ(sent[5].frame, 7u);
}

TEST_F(ReplayFixture, AfterClearEveryReplayWaitsForANewAnchor) {
  const std::uint64_t base = 3'000'000;
  push_video(base, 0, true);
  push_sound(base, 0);
  auto v = br::open_video_past(keeper, video_request(base));
  auto s = br::open_sound_past(keeper, sound_request(base, 0, 2));
  ASSERT_TRUE(v && s);
  ASSERT_EQ(log->wait_for(1), 1u);
  ASSERT_EQ(sound_log->wait_for(1), 1u);
  keeper->clear();
  std::this_thread::sleep_for(60ms);  // both notice the clear
  push_video(base + 10'000, 1, false, 0, 0, false);  // the ring waits for an anchor
  push_video(base + 20'000, 2, true);
  push_video(base + 30'000, 3, false);
  push_sound(base + 20'000, 5);
  ASSERT_EQ(log->wait_for(3), 3u);
  const auto sent = log->copy();
  EXPECT_EQ(sent[1].frame, 2u);
  EXPECT_TRUE(sent[1].key);
  EXPECT_EQ(sent[2].frame, 3u);
  ASSERT_EQ(sound_log->wait_for(2), 2u);
  EXPECT_EQ(sound_log->copy()[1].frame, 5u);
}

TEST_F(ReplayFixture, AfterACutBehindItsPositionAReplayResumesAtTheNextAnchor) {
  const std::uint64_t base = 7'000'000;
  for (std::uint32_t i = 0; i < 5; ++i) push_video(base + i * 1000, i, i == 0);
  auto opened = br::open_video_past(keeper, video_request(base));
  ASSERT_TRUE(opened);
  ASSERT_EQ(log->wait_for(5), 5u);
  // The newest two units go (as when private turns on); numbers 3 and 4 are used again.
  keeper->cut_from(base + 3000);
  keeper->wake_all();
  push_video(base + 10'000, 30, true);
  push_video(base + 11'000, 31, false);
  push_video(base + 12'000, 32, false);
  ASSERT_EQ(log->wait_for(8), 8u);
  const auto sent = log->copy();
  EXPECT_EQ(sent[5].frame, 30u);
  EXPECT_TRUE(sent[5].key);
  EXPECT_EQ(sent[7].frame, 32u);
}

TEST_F(ReplayFixture, SendOutcomesDecideWhetherTheReplayGoesOn) {
  struct Case {
    const char* what;
    std::vector<bp::OutletError> answers;
    std::vector<std::uint32_t> frames;  // what the viewer got of frames 0..5 (anchors 0 and 3)
    bool ends;
  };
  const std::vector<Case> cases{
      {"unsupported goes on", {bp::OutletError::unsupported("x")}, {1, 2, 3, 4, 5}, false},
      {"a full queue resumes at the next anchor", {bp::OutletError::queue_full()}, {3, 4, 5}, false},
      {"peer gone ends after that send", {bp::OutletError::peer_gone()}, {}, true},
      {"another error ends", {bp::OutletError::other("broken")}, {}, true},
  };
  const std::uint64_t base = 4'000'000;
  for (std::uint32_t i = 0; i < 6; ++i) push_video(base + i * 1000, i, i % 3 == 0);
  for (const auto& c : cases) {
    log = std::make_shared<ReplayLog>();
    log->answers.assign(c.answers.begin(), c.answers.end());
    auto opened = br::open_video_past(keeper, video_request(base, 0, 100));
    ASSERT_TRUE(opened) << c.what;
    log->wait_for(c.frames.size(), c.ends ? 300ms : 3000ms);
    std::this_thread::sleep_for(30ms);
    std::vector<std::uint32_t> frames;
    for (const auto& s : log->copy()) frames.push_back(s.frame);
    EXPECT_EQ(frames, c.frames) << c.what;
    if (c.ends) {
      EXPECT_EQ(log->sends, 1) << c.what;
      EXPECT_LT(replay_wait_gone("rewind-video.ma").count(), 500) << c.what;
    }
  }
}

TEST_F(ReplayFixture, AllSlotsInFlightSkipToTheNextAnchor) {
  log->hold_leases = true;
  const std::uint64_t base = 6'000'000;
  for (std::uint32_t i = 0; i < 40; ++i) push_video(base + i * 100, i, i == 0 || i == 35);
  auto opened = br::open_video_past(keeper, video_request(base));
  ASSERT_TRUE(opened);
  EXPECT_EQ(log->wait_for(33, 300ms), br::replay_slots) << "every slot is held by the viewer";
  // Units 32 (no slot: skip to the next anchor) and 35 (no slot again) were passed over.
  {
    std::lock_guard lock(log->mutex);
    log->held.clear();  // the viewer lets go
  }
  push_video(base + 5000, 40, false);
  push_video(base + 5100, 41, true);
  push_video(base + 5200, 42, false);
  ASSERT_EQ(log->wait_for(34), 34u);
  const auto sent = log->copy();
  for (std::uint32_t i = 0; i < br::replay_slots; ++i) EXPECT_EQ(sent[i].frame, i);
  EXPECT_EQ(sent[32].frame, 41u) << "resumed at an anchor, not at a unit whose references were skipped";
  EXPECT_EQ(sent[33].frame, 42u);
}

// A replay waiting for new units ends within one wait when its handle goes, and
// when the keeper lets its ring go (its track is no longer kept): nothing feeds
// that ring any more, and a viewer left on it would see a stream that never goes
// on. A trip into the past of that track is refused from then on.
TEST_F(ReplayFixture, AWaitingReplayEndsWhenItsHandleGoesOrItsRingIsNoLongerKept) {
  struct Case {
    const char* what;
    bool drop_the_handle;
  };
  for (const Case c : {Case{"the handle dropped", true}, Case{"the ring no longer kept", false}}) {
    push_video(1'000, 0, true);
    auto opened = br::open_video_past(keeper, video_request(0));
    ASSERT_TRUE(opened) << c.what;
    ASSERT_EQ(log->wait_for(1), 1u) << c.what;
    std::this_thread::sleep_for(20ms);  // now waiting for new units
    ASSERT_EQ(replay_threads_named("rewind-video.ma"), 1) << c.what;
    if (c.drop_the_handle) {
      opened->handle.reset();
    } else {
      keeper->set_settings(br::RewindSettings{"video.guests", 30, false, true, true, {}});
    }
    EXPECT_LT(replay_wait_gone("rewind-video.ma").count(), 60) << c.what;
    EXPECT_EQ(replay_threads_named("rewind-video.ma"), 0) << c.what;
    if (!c.drop_the_handle) {
      auto again = br::open_video_past(keeper, video_request(0));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "video.main is not kept");
    }
  }
}

TEST_F(ReplayFixture, ReplaysNeverHoldTheTapBackBeyondOneCopy) {
  // Four replays read while the tap pushes at 60 fps: every push takes the write
  // lock at once, because a replay holds the read lock for one read only.
  const std::uint64_t base = 10'000'000;
  push_video(base, 0, true);
  std::vector<bp::PastStart> replays;
  for (std::uint64_t s = 0; s < 4; ++s) {
    auto opened = br::open_video_past(keeper, video_request(base, 0, 200 + s));
    ASSERT_TRUE(opened);
    replays.push_back(std::move(*opened));
  }
  std::vector<std::uint8_t> payload(40'000, 0x5A);
  std::chrono::microseconds worst{0};
  for (std::uint32_t i = 1; i < 60; ++i) {
    br::RewindEntry e;
    e.time_us = base + i * 16'667;
    e.index = i;
    e.flags = static_cast<std::uint8_t>(uf::counted | (i % 30 == 0 ? uf::anchor : 0));
    const auto start = ReplayClock::now();
    {
      auto w = video->write();
      (void)w->push(e, payload);
    }
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::microseconds>(ReplayClock::now() - start));
    video->wake();
    std::this_thread::sleep_for(16ms);
  }
  EXPECT_LT(worst.count(), 20'000) << "the tap waited for a replay";
  replays.clear();
  EXPECT_LT(replay_wait_gone("rewind-video.ma").count(), 200);
}

// The video family holds the replay as a past subscription: a viewer's keyframe
// request reaches it and closing the subscription ends its thread. The request
// has the replay go on from the next anchor it has not sent: one after the
// next unit, or the next unit itself when that is one (the viewer is not left
// waiting for the anchor after it, two seconds on the host's picture).
TEST_F(ReplayFixture, TheVideoFamilyHoldsTheReplayAsItsPastSubscription) {
  struct Case {
    const char* what;
    bool next_is_anchor;    // unit 2, the next one after the request
    std::uint32_t resumes;  // the frame sent after the request
  };
  const Case cases[] = {
      {"the keyframe request skipped to the next anchor", false, 4},
      {"the anchor not yet sent serves the request", true, 2},
  };
  std::uint64_t base = 8'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_shared<ReplayLog>();
    bp::MediaFamilyParts parts;
    parts.keeper = br::video_hook(keeper);
    bp::VideoFamily family(std::make_shared<bp::SharedTiers>(), std::move(parts));
    const auto track = replay_name("video.main");
    const bp::SessionRights rights{std::nullopt, bp::SessionId{7}, 0x02, bp::Role::viewer};
    push_video(base, 0, true);
    push_video(base + 1000, 1, false);
    auto opened = family.open_past(rights, track, bp::Outlet(std::make_unique<ReplayVideoOut>(log)), base + 500,
                                   std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->from_us, base);
    ASSERT_EQ(log->wait_for(2), 2u);
    EXPECT_TRUE(family.has_subscriber(bp::SessionId{7}, track));
    // The replay waits for unit 2; the viewer asks for a key frame meanwhile.
    family.control(bp::SessionId{7}, track, bp::control::KeyFrame{});
    push_video(base + 2000, 2, c.next_is_anchor);
    push_video(base + 3000, 3, false);
    push_video(base + 4000, 4, true);
    ASSERT_GE(log->wait_for(3), 3u);  // units 3 and 4 may follow at once
    EXPECT_EQ(log->copy()[2].frame, c.resumes);
    family.close(bp::SessionId{7}, track);
    EXPECT_LT(replay_wait_gone("rewind-video.ma").count(), 100);
    base += 1'000'000;
  }
}

// A ring that runs out of bytes before its keeping length evicts faster than
// media time runs while its new units are larger than its old ones (a sound
// encoder's bitrate went up, a picture got busier), and a replay reading near
// its oldest unit is passed. The replay then goes on from where the ring
// still holds units and plays on from there, every unit after another: it
// does not wait for the cursor's time of the unit it landed on, by which
// time the ring has evicted the next ones and it sends one unit in many (the
// sound one packet in tens, a silence the viewer hears).
TEST_F(ReplayFixture, AReplayThatTheRingsEvictionPassesPlaysOnWithEveryUnit) {
  struct Case {
    const char* what;
    bool video;
    std::size_t old_size;  // the ring holds about a hundred of these
  };
  const Case cases[] = {{"sound", false, 3'500}, {"video", true, 86'000}};
  const std::uint64_t base = 20'000'000;
  constexpr std::uint64_t step_us = 10'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& ring = c.video ? video : sound;
    auto& out = c.video ? log : sound_log;
    const auto push = [&](std::uint32_t i, std::size_t size) {
      br::RewindEntry e;
      e.time_us = base + i * step_us;
      e.index = i;
      e.flags = c.video ? static_cast<std::uint8_t>((i % 10 == 0 ? uf::anchor : 0) | uf::counted | uf::completion)
                        : uf::sound;
      const std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(ring->write()->push(e, payload)) << i;
      ring->wake();
    };
    std::uint32_t next = 0;
    for (; next < 100; ++next) push(next, c.old_size);
    ASSERT_EQ(ring->read()->first(), 0u) << "the ring holds the hundred units";
    auto opened = c.video ? br::open_video_past(keeper, video_request(base, 0, 30))
                          : br::open_sound_past(keeper, sound_request(base, 0, 31));
    ASSERT_TRUE(opened);
    // Live units come as fast as media time runs and are twice as large: for
    // the first second each one evicts two.
    const auto began = ReplayClock::now();
    while (ReplayClock::now() - began < 2'300ms) {
      push(next++, 2 * c.old_size);
      std::this_thread::sleep_until(began + std::chrono::microseconds((next - 99) * step_us));
    }
    const auto sent = out->copy();
    opened->handle.reset();
    // Once the ring evicts no faster than media time runs (after about a
    // second), every unit goes out.
    std::size_t late_ones = 0, gaps = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].at < began + 1'300ms) continue;
      ++late_ones;
      if (sent[i].frame != sent[i - 1].frame + 1) ++gaps;
    }
    EXPECT_GE(late_ones, 80u) << "units sent in the last second; " << sent.size() << " in all";
    EXPECT_LE(gaps, 2u) << "units passed over in the last second";
    replay_wait_gone(c.video ? "rewind-video.ma" : "rewind-audio");
  }
}

// The picture kept may reach further back than the sound: its newest unit is
// older than the sound's newest packet (encoding takes time), and it is kept
// for as long. A trip that starts before the sound ring's eviction edge would
// have every packet of its sound evicted just before it falls due, for the
// whole trip; it starts at the first anchor after that edge instead, where
// there is one.
TEST_F(ReplayFixture, ATripStartsWhereItsSoundIsStillKept) {
  struct Case {
    const char* what;
    std::uint64_t sound_until_us;  // sound every 20 ms from 0 to here
    bool anchors;                  // a picture anchor every 2 s, else only at 0
    std::uint64_t from_us;         // where the trip starts
    std::uint64_t sound_from_us;   // where its sound starts
  };
  const Case cases[] = {
      {"the sound's edge is at 1.0 s: the next anchor", 31'000'000, true, 2'000'000, 2'000'000},
      {"all the sound is still kept: the anchor asked", 29'900'000, true, 0, 0},
      {"no anchor after the sound's edge: the picture alone", 31'000'000, false, 0, 1'000'000},
  };
  std::uint64_t session = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keeper->clear();
    for (std::uint32_t i = 0; i <= 15; ++i) push_video(i * 2'000'000, i, c.anchors || i == 0);
    for (std::uint32_t i = 0; i * 20'000ull <= c.sound_until_us; ++i) push_sound(i * 20'000ull, i);
    auto v = br::open_video_past(keeper, video_request(500'000, 0, ++session));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->from_us, std::max<std::uint64_t>(c.from_us, 1));
    auto s = br::open_sound_past(keeper, sound_request(500'000, 0, session));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->from_us, std::max<std::uint64_t>(c.sound_from_us, 1));
  }
}

}  // namespace
