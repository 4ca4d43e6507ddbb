// The rewind update: the 250 ms throttle, the buffer's configuration, the app in
// front and the cut of the last 300 ms.
#include "brindlet_app_host/executor/rewind.hpp"
#include "executor/executor_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace brindlet_app_host::executor::test {
namespace {

using namespace std::chrono_literals;
using brindlet_model::outcome::RewindSettings;
using Clock = std::chrono::steady_clock;

/// Timers the test fires by hand.
struct ManualTimers final : Timers {
  // The delays list keeps every timer ever asked for, while pending holds just those not fired, so
  // a test can tell whether a new timer was set.
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    delays.push_back(delay);
    pending.push_back(std::move(work));
  }
  void fire_all() {
    // Taken out first, so work that sets another timer adds to a fresh list instead of growing the
    // one being walked. The clear is needed because a moved-from vector has no promised contents.
    auto works = std::move(pending);
    pending.clear();
    for (auto& w : works) w();
  }
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> pending;
};

/// A buffer holding one record queue.
struct FakeBuffer final : RewindBuffer {
  void configure(const RewindConfig& config) override { configs.push_back(config); }
  bool blocked() const override { return blocked_; }
  // Gives back the former state, which lets the caller act only when it changes.
  bool swap_blocked(bool b) override { return std::exchange(blocked_, b); }
  void set_front_name(std::string name) override { front_name = std::move(name); }
  void cut_since(std::uint64_t t) override {
    cuts.push_back(t);
    // The real queue does the cutting, so tests can look at the bytes themselves and not just at
    // the time asked for.
    queue.cut_since(t);
  }
  std::vector<RewindConfig> configs;
  std::vector<std::uint64_t> cuts;
  std::string front_name;
  RecordQueue queue;
  bool blocked_ = false;
};

struct Rewind {
  Rewind() {
    RewindParts parts;
    parts.settings = &host.settings;
    parts.model = &host.model;
    parts.tiers = &host.tiers;
    parts.tracks = &host.tracks;
    parts.buffer = &buffer;
    parts.policy = &policy;
    parts.timers = &timers;
    // Both clocks are read from members, so time passes only when a test moves it.
    parts.steady_now = [this] { return now; };
    parts.media_now_us = [this] { return media_us; };
    parts.wake_pump = [this] { ++pump_wakes; };
    parts.wake_status = [this] { ++status_wakes; };
    updater = std::make_shared<RewindUpdater>(parts);
  }
  static RewindSettings with_length(std::int64_t length_s) {
    RewindSettings u;
    u.on = true;
    u.length_s = length_s;
    return u;
  }

  Host host;
  FakeBuffer buffer;
  RewindPolicy policy;
  ManualTimers timers;
  Clock::time_point now = Clock::time_point(100s);
  std::uint64_t media_us = 10'000'000;
  int pump_wakes = 0;
  int status_wakes = 0;
  // Last, so this reference is released before the host, buffer and timers the updater points to.
  std::shared_ptr<RewindUpdater> updater;
};

// The second command comes 100 ms into the 250 ms window, so one timer covers the 150 ms left. The
// window then starts again from the moment the timer ran, and a command exactly 250 ms later is
// already outside it.
TEST(RewindUpdate, TheSecondOfTwoCommands100MsApartAppliesAt250Ms) {
  Rewind r;
  r.updater->command(Rewind::with_length(10));
  ASSERT_EQ(r.buffer.configs.size(), 1u);  // at once
  r.now += 100ms;
  r.updater->command(Rewind::with_length(20));
  EXPECT_EQ(r.buffer.configs.size(), 1u);
  EXPECT_EQ(r.timers.delays, std::vector{150ms});  // 250 ms after the first
  r.now += 150ms;
  r.timers.fire_all();
  ASSERT_EQ(r.buffer.configs.size(), 2u);
  EXPECT_EQ(r.buffer.configs[1].seconds, 20u);
  // A command 250 ms after that one runs at once again.
  r.now += 250ms;
  r.updater->command(Rewind::with_length(30));
  EXPECT_EQ(r.buffer.configs.size(), 3u);
  EXPECT_EQ(r.timers.delays.size(), 1u);
}

TEST(RewindUpdate, FiveCommandsWithin250MsRunOneTimerAndTheLastWins) {
  Rewind r;
  r.updater->command(Rewind::with_length(1));
  // The commands come at 40, 80, 120, 160 and 200 ms. The first sets the timer and the rest only
  // replace the waiting value, so 100 to 103 never reach the buffer; 50 ms more make up the 250.
  for (int i = 0; i < 5; ++i) {
    r.now += 40ms;
    r.updater->command(Rewind::with_length(100 + i));
  }
  EXPECT_EQ(r.timers.pending.size(), 1u);
  r.now += 50ms;
  r.timers.fire_all();
  ASSERT_EQ(r.buffer.configs.size(), 2u);
  EXPECT_EQ(r.buffer.configs[1].seconds, 104u);
  r.timers.fire_all();  // nothing pending any more
  EXPECT_EQ(r.buffer.configs.size(), 2u);
}

// Length 0 is raised to 1 second for the buffer alone; the saved record keeps the 0 as given.
TEST(RewindUpdate, TheSettingsAndPolicyAreKeptAndTheLengthIsAtLeastOneSecond) {
  const struct {
    std::int64_t length_s;
    std::uint64_t seconds;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {30, 30}};
  for (const auto& c : cases) {
    Rewind r;
    // The size saved with the settings comes from the model here, as the command leaves its own
    // size unset.
    r.host.model.rewind = brindlet_model::Size{1280, 720};
    RewindSettings u = Rewind::with_length(c.length_s);
    u.before_joined = brindlet_model::BeforeJoined::Friends;
    u.never_recorded = {"Vault"};
    r.updater->command(u);
    ASSERT_EQ(r.buffer.configs.size(), 1u);
    EXPECT_EQ(r.buffer.configs[0].seconds, c.seconds);
    EXPECT_TRUE(r.buffer.configs[0].on);
    EXPECT_TRUE(r.buffer.configs[0].send_sound);
    EXPECT_EQ(r.host.calls_of("maintain"), (std::vector<std::string>{"maintain video", "maintain audio"}));
    const auto& kept = r.host.settings.store.stored.rewind;
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->length_s, c.length_s);
    EXPECT_EQ(kept->before_joined, "friends");
    EXPECT_EQ(kept->never_recorded, std::vector<std::string>{"Vault"});
    EXPECT_EQ(kept->size, (store::StoredSize{1280, 720}));
    EXPECT_TRUE(r.policy.on);
    EXPECT_EQ(r.policy.before_joined, brindlet_model::BeforeJoined::Friends);
    EXPECT_EQ(r.status_wakes, 1);
  }
}

// The H.264 tier of the kept size is the named track; with HEVC first the guests
// watch the same picture in HEVC, which is kept beside it while they do.
TEST(RewindUpdate, TheKeptTrackComesWithItsTierInTheOtherCodecs) {
  Rewind r;
  auto& plan = r.host.plan;
  plan = PicturePlan::fallback(1920, 1080);
  plan.tiers.codec_order = {brindlet_pipeline::TierCodec::hevc, brindlet_pipeline::TierCodec::h264};
  plan.tiers.default_codec = brindlet_pipeline::TierCodec::hevc;
  plan.tiers.codec_limits = {{brindlet_pipeline::TierCodec::h264, 4096, 2160},
                             {brindlet_pipeline::TierCodec::hevc, 8192, 4320}};
  plan.probe_pending = false;
  plan.compute_fps();
  RewindSettings u = Rewind::with_length(30);
  u.size = brindlet_model::Size{1920, 1080};
  r.updater->command(u);
  ASSERT_EQ(r.buffer.configs.size(), 1u);
  // With HEVC as the default codec the plain name belongs to the HEVC track, and the H.264 one
  // carries the suffix.
  EXPECT_EQ(r.buffer.configs[0].track, "video.guests_h264");
  EXPECT_EQ(r.buffer.configs[0].variants, std::vector<std::string>{"video.guests"});
}

// Names are compared after trimming blanks, ignoring case and dropping .exe, even twice in a row;
// the second text of the app is matched too. A part of a name is no match, and an entry that ends
// up empty, such as .exe alone, matches nothing. A set flag counts without any list.
TEST(RewindUpdate, AppInList) {
  const struct {
    FrontApp app;
    std::vector<std::string> list;
    bool in;
  } cases[] = {
      {{"keepassxc", "", false}, {" KeePassXC.EXE "}, true},
      {{"KeePassXC.EXE.exe", "", false}, {"keepassxc"}, true},
      {{"Other", "org.keepassxc.KeePassXC", false}, {"ORG.KEEPASSXC.KEEPASSXC"}, true},
      {{"keepass", "", false}, {"KeePassXC"}, false},
      {{"", "", false}, {""}, false},
      {{"  ", "x", false}, {"   ", ".exe"}, false},
      {{"Brindlet Shell", "", true}, {}, true},
      {{"Keychain Access", "", false}, {"1Password", "Bitwarden", "KeePassXC", "Keychain Access"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(app_in_list(c.app, c.list), c.in) << c.app.name;
}

TEST(RewindUpdate, AListedAppInFrontCutsTheLast300MsAndZeroFillsThem) {
  Rewind r;
  r.host.model.never = {"1Password", "Bitwarden", "KeePassXC", "Keychain Access"};
  // With the clock at 10,000,000 microseconds the cut falls at 9,700,000. The cut includes its own
  // moment: records at 9,699,000 and 9,699,999 stay, the three from 9,700,000 on go.
  const std::uint64_t cut = r.media_us - 300'000;
  std::vector<RecordQueue::Bytes> kept;
  for (const std::uint64_t t : {cut - 1000, cut - 1, cut, cut + 1, r.media_us}) {
    // Sharing the bytes with the queue lets the test see that cut records are overwritten with
    // zeros, not merely dropped.
    kept.push_back(std::make_shared<std::vector<std::uint8_t>>(8, std::uint8_t{0xAB}));
    r.buffer.queue.push(t, kept.back());
  }
  LogCapture log("rewind");

  r.updater->note_front_app(FrontApp{"Keychain Access", "com.apple.keychainaccess", false});
  EXPECT_EQ(r.buffer.cuts, std::vector<std::uint64_t>{cut});
  EXPECT_EQ(r.buffer.queue.size(), 2u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint8_t want = i < 2 ? 0xAB : 0x00;
    EXPECT_TRUE(std::all_of(kept[i]->begin(), kept[i]->end(), [want](std::uint8_t b) { return b == want; })) << i;
  }
  // A listed app's name is not passed on to the buffer.
  EXPECT_TRUE(r.buffer.front_name.empty());
  EXPECT_EQ(r.pump_wakes, 1);

  // The same app again: no change, no wake, no second cut or line.
  r.updater->note_front_app(FrontApp{"Keychain Access", "com.apple.keychainaccess", false});
  EXPECT_EQ(r.pump_wakes, 1);
  EXPECT_EQ(r.buffer.cuts.size(), 1u);

  r.updater->note_front_app(FrontApp{"Editor", "", false});
  EXPECT_EQ(r.buffer.front_name, "Editor");
  EXPECT_FALSE(r.buffer.blocked());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info the app in front is never recorded private=true",
                                                   "info the app in front may be recorded private=false"}));
}

// Only 200,000 microseconds have passed, less than the 300,000 to cut. The times are unsigned, so
// a plain subtraction would wrap round to a huge value instead of stopping at 0.
TEST(RewindUpdate, TheCutStartsAtZeroEarlyInTheMediaClock) {
  Rewind r;
  r.media_us = 200'000;
  r.updater->note_front_app(FrontApp{"x", "", true});
  EXPECT_EQ(r.buffer.cuts, std::vector<std::uint64_t>{0});
}

TEST(RewindUpdate, AsioTimersApplyThePendingUpdateNoEarlierThan250MsAfterTheLast) {
  Rewind r;
  boost::asio::io_context runtime;
  auto timers = asio_timers(runtime);
  RewindParts parts;
  parts.settings = &r.host.settings;
  parts.model = &r.host.model;
  parts.tiers = &r.host.tiers;
  parts.tracks = &r.host.tracks;
  parts.buffer = &r.buffer;
  parts.policy = &r.policy;
  parts.timers = timers.get();
  // The real steady clock, since the timer here really waits; the two wake hooks are left unset.
  parts.steady_now = [] { return Clock::now(); };
  parts.media_now_us = [] { return std::uint64_t{1}; };
  auto updater = std::make_shared<RewindUpdater>(parts);

  // Taken before the first command, so the 250 ms window that command opens lies wholly inside the
  // measured time.
  const auto start = Clock::now();
  updater->command(Rewind::with_length(5));
  updater->command(Rewind::with_length(6));
  runtime.run_for(10s);  // returns once the one timer has run
  const auto took = Clock::now() - start;
  ASSERT_EQ(r.buffer.configs.size(), 2u);
  EXPECT_EQ(r.buffer.configs[1].seconds, 6u);
  EXPECT_GE(took, 250ms);
}

}  // namespace
}  // namespace brindlet_app_host::executor::test
