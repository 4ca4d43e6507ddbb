/*
 * Drives follow_fastest_display and refresh_picture against hand-made plans and doubles, checking
 * what they write and which callbacks they fire. The first test logs all three callbacks of a
 * DisplayFollower into one list, so their order counts as well as their number. The refresh tests
 * share a fixture that owns the plan, the host model, the settings and the recorders. Each of them
 * prepares the model under its mutex, lets go of it, runs a refresh, and then reads the model
 * again under the mutex. Rewind results are checked in the host record, in the update commands and
 * in the buffer, which have to agree on one kept size.
 */
#include "brindlet_app_host/program/picture_program.hpp"
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/rewind_keeper.hpp"

#include <brindlet_model/host/clip_service.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;
namespace bm = brindlet_model;

// A plan with a known encoder whose picture keeps its size up to 120 frames a second.
PicturePlan fast_plan(std::uint32_t source_hz) {
  // The frame rate is worked out from the other fields, so compute_fps comes last. A test that
  // alters the codecs or their limits afterwards has to call it again.
  PicturePlan plan = PicturePlan::fallback(1920, 1080);
  plan.tiers.codec_limits = {bp::CodecLimit{bp::TierCodec::h264, 8192, 8192}};
  plan.probe_pending = false;
  plan.source_hz = source_hz;
  plan.compute_fps();
  return plan;
}

// Stands in for the displays now watching. The rate starts at 0, which means that nobody watches,
// and a test sets it before each call.
class Watchers final : public LiveDisplays {
 public:
  std::uint32_t fastest_display_hz() const override { return hz; }
  std::uint32_t hz = 0;
};

TEST(FollowFastestDisplay, ThePictureRateFollowsTheFastestDisplayWatching) {
  std::shared_mutex lock;
  PicturePlan plan = fast_plan(120);
  ASSERT_EQ(plan.fps(), 60u) << "nobody watching counts as 60";
  Watchers watchers;
  std::vector<std::string> calls;
  // The follower works on the test's own plan, not on a copy: the checks below read the new rate
  // straight from that plan.
  DisplayFollower follower{watchers, lock, plan,
                           [&](std::pair<std::uint32_t, std::uint32_t> size, std::uint32_t fps) {
                             calls.push_back("probe " + std::to_string(size.first) + "x" +
                                             std::to_string(size.second) + "@" + std::to_string(fps));
                           },
                           [&] { calls.push_back("refresh"); },
                           [&](const PicturePlan& p) { calls.push_back("video " + std::to_string(p.fps())); }};
  struct Step {
    std::uint32_t fastest;
    std::uint32_t fps;
    bool changed;
  };
  // Each row starts from the rate the row before it left behind, so the order matters. For
  // example, the row with nobody watching counts as a change only because the plan stood at 120,
  // and the second 144 is quiet because the first already brought 120.
  const std::vector<Step> steps = {
      {60, 60, false},    // a 60 Hz watcher on a 120 Hz source
      {120, 120, true},   // a 120 Hz watcher raises it
      {0, 60, true},      // nobody watches any more
      {144, 120, true},   // at most 120
      {144, 120, false},  // nothing changed
  };
  for (const auto& s : steps) {
    calls.clear();
    watchers.hz = s.fastest;
    EXPECT_EQ(follow_fastest_display(follower), s.changed) << s.fastest;
    // The watched rate is stored even when the picture rate stays as it was: the first row moves
    // it from 0 to 60 while the plan remains at 60 fps.
    EXPECT_EQ(plan.watching_hz, s.fastest);
    EXPECT_EQ(plan.fps(), s.fps) << s.fastest;
    if (s.changed) {
      const std::string probe = "probe 1920x1080@" + std::to_string(s.fps);
      EXPECT_EQ(calls, (std::vector<std::string>{probe, "refresh", "video " + std::to_string(s.fps)})) << s.fastest;
    } else {
      EXPECT_TRUE(calls.empty()) << s.fastest;
    }
  }
  // Without a running probe the other steps still happen.
  follower.probe_set_size = nullptr;
  // The last row left the plan at 120, so 60 is a real change. With an unchanged rate no callback
  // would run and the missing probe would not be exercised.
  watchers.hz = 60;
  calls.clear();
  EXPECT_TRUE(follow_fastest_display(follower));
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "video 60"}));
}

// A rewind service whose memory holds sizes up to an area, 1 MB per 10000 pixels.
class AreaClips final : public bm::ClipService {
 public:
  explicit AreaClips(std::int64_t max_area) : max_area(max_area) {}
  // The first field of the result is true when the size is too big for memory. An area equal to
  // the limit still fits: with a limit of 1280 * 720 = 921600, 1280x720 passes at 92 MB, while
  // 1920x1080 with 2073600 pixels is refused.
  bm::RewindEstimate estimate_rewind(bm::Size size, std::int64_t length_s) override {
    lengths.push_back(length_s);
    return bm::RewindEstimate{size.width * size.height > max_area, size.width * size.height / 10000};
  }
  // The remaining overrides only satisfy the interface with empty results; the tests look at
  // nothing but the estimates.
  std::expected<bm::MadeClip, bm::CommandError> make(std::int64_t, std::int64_t) override { return {}; }
  void release(std::string_view) override {}
  std::expected<bm::MadeClip, bm::CommandError> trim(std::string_view, std::int64_t, std::int64_t,
                                                     std::int64_t) override {
    return {};
  }
  std::expected<std::string, bm::CommandError> save_file(std::string_view) override { return {}; }
  bool forget(std::string_view) override { return false; }
  void hold(std::string_view, bool) override {}
  std::expected<bm::ClipAddress, bm::CommandError> link(std::string_view) override { return {}; }
  bm::FolderStats folder_stats() override { return {}; }
  std::optional<std::string> title_candidate() override { return std::nullopt; }

  // Left open to change so that a test can give the service more memory between two refreshes.
  std::int64_t max_area;
  std::vector<std::int64_t> lengths;
};

// Keeps the last configuration it was given and hands it back from config(), so a later refresh
// meets the state an earlier one left. The counter tells a buffer left alone from one replaced by
// an equal configuration.
class Buffer final : public RewindBuffer {
 public:
  RewindConfig config() const override { return current; }
  void replace(RewindConfig config) override {
    current = std::move(config);
    ++replaced;
  }
  RewindConfig current;
  int replaced = 0;
};

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : plan(fast_plan(60)), model(std::make_shared<HostModelService>()) {}

  // Built anew for each refresh over the fixture's own members, so changes a test makes to the
  // plan or the settings count in the next refresh. A test may also alter the returned value, such
  // as its memory limit or its buffer, before passing it on.
  PictureRefresher refresher() {
    return PictureRefresher{lock,
                            plan,
                            *model,
                            [this] { return settings; },
                            4'000'000'000,
                            std::nullopt,
                            [this](UpdateRewind u) { updates.push_back(std::move(u)); },
                            [this] { ++model_refreshes; },
                            &buffer};
  }

  // Rewind on with a chosen size, and the clips part.
  std::shared_ptr<AreaClips> with_rewind(std::optional<bm::Size> chosen, std::int64_t max_area) {
    auto clips = std::make_shared<AreaClips>(max_area);
    // The guard ends with this function, so the model's mutex is free again when the test calls
    // refresh_picture.
    std::lock_guard l(model->mutex());
    auto& host = model->host();
    host.rewind = bm::RewindRecord{};
    host.rewind->on = true;
    host.rewind->chosen = chosen;
    // An unusual length, so that finding 45 in the estimates, the command and the buffer shows it
    // came from this record.
    host.rewind->length_s = 45;
    host.clips = bm::ClipsRecord{};
    host.clips->recording = true;
    // The model and the caller share one object, so raising max_area through the returned pointer
    // affects the next refresh.
    host.clip_service = clips;
    return clips;
  }

  std::shared_mutex lock;
  PicturePlan plan;
  std::shared_ptr<HostModelService> model;
  PictureSettings settings;
  std::vector<UpdateRewind> updates;
  int model_refreshes = 0;
  Buffer buffer;
};

TEST_F(RefreshTest, PublishesTheLimitsAndTheEffectiveSettings) {
  // H.264 can encode both modes here, so the missing capture is the only thing left that can rule
  // out HDR, while full colour has nothing against it.
  plan.tiers.colour_modes = {{bp::TierCodec::h264, {bp::kHdr, bp::kYuv444}}};
  plan.tiers.hdr_capable = true;
  {
    std::lock_guard l(model->mutex());
    // Both records have to exist before the refresh, because the checks below read the limits and
    // the effective switches out of them.
    model->host().settings = bm::SettingsRecord{};
    model->host().defaults = bm::Defaults{};
  }
  settings.hdr = true;
  settings.full_colour = true;
  refresh_picture(refresher());

  std::lock_guard l(model->mutex());
  const auto& host = model->host();
  EXPECT_EQ(host.settings->limits.hdr, bm::PictureAbility::NoCapture) << "this build captures no HDR";
  EXPECT_EQ(host.settings->limits.full_colour, bm::PictureAbility::Possible);
  EXPECT_FALSE(host.defaults->hdr) << "switched on, but not possible";
  EXPECT_TRUE(host.defaults->full_colour);
  const auto& limits = model->picture_limits();
  EXPECT_TRUE(limits.screen_hdr);
  EXPECT_EQ(limits.fps, 60u);
  EXPECT_FALSE(limits.reduced);
  ASSERT_FALSE(limits.sizes.empty());
  EXPECT_EQ(limits.sizes.front(), (std::pair<std::uint64_t, std::uint64_t>{1920, 1080})) << "largest first";
  ASSERT_EQ(host.settings->limits.sizes.size(), limits.sizes.size());
  EXPECT_EQ(host.settings->limits.sizes.back(),
            (bm::Size{static_cast<std::int64_t>(limits.sizes.back().first),
                      static_cast<std::int64_t>(limits.sizes.back().second)}));
  EXPECT_GE(model_refreshes, 1);
  EXPECT_TRUE(updates.empty()) << "no rewind part";
  EXPECT_EQ(buffer.replaced, 0);
}

TEST_F(RefreshTest, KeepsTheLargestSizeMemoryHoldsAndReSetsRewindOnlyWhenItChanges) {
  // The chosen size has 2073600 pixels and memory holds 921600, so the walk goes down to 1280x720,
  // which just fits. That is below the choice, hence lowered.
  auto clips = with_rewind(bm::Size{1920, 1080}, 1280 * 720);
  // Switched off so that the buffer's sound flag can be seen to follow the setting.
  settings.send_sound = false;
  refresh_picture(refresher());
  {
    std::lock_guard l(model->mutex());
    const auto& rewind = *model->host().rewind;
    ASSERT_TRUE(rewind.kept.has_value());
    EXPECT_EQ(*rewind.kept, (bm::Size{1280, 720}));
    EXPECT_TRUE(rewind.lowered);
    EXPECT_EQ(rewind.memory_mb, 1280 * 720 / 10000);
    ASSERT_FALSE(rewind.offered.empty());
    EXPECT_EQ(rewind.offered.front().width, 1920);
    EXPECT_FALSE(rewind.offered.front().fits) << "memory cannot hold the largest";
  }
  EXPECT_EQ(clips->lengths.front(), 45) << "checked for the rewind length";
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].size, (PictureSize{1280, 720}));
  EXPECT_EQ(updates[0].length_s, 45);
  EXPECT_TRUE(updates[0].on);
  EXPECT_TRUE(updates[0].recording);
  ASSERT_EQ(buffer.replaced, 1);
  EXPECT_EQ(buffer.current.track, plan.track_for_size(1280, 720));
  // Two empty tracks would also compare equal, so the line above proves nothing unless a track is
  // there.
  EXPECT_TRUE(buffer.current.track.has_value());
  EXPECT_EQ(buffer.current.seconds, 45u);
  EXPECT_TRUE(buffer.current.on);
  EXPECT_TRUE(buffer.current.recording);
  EXPECT_FALSE(buffer.current.sound);

  // Nothing changed: no command and the buffer is left alone.
  refresh_picture(refresher());
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(buffer.replaced, 1);

  // More memory: the chosen size is kept now.
  clips->max_area = 1920 * 1080;
  refresh_picture(refresher());
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].size, (PictureSize{1920, 1080}));
  EXPECT_EQ(buffer.replaced, 2);
  EXPECT_EQ(buffer.current.track, plan.track_for_size(1920, 1080));
  std::lock_guard l(model->mutex());
  EXPECT_FALSE(model->host().rewind->lowered);
}

// Once the encoder choice puts HEVC first, guests are sent HEVC on "video.guests"
// while the kept H.264 picture is "video.guests_h264": the keeper keeps the HEVC
// tier too while guests watch it, so that a guest can go back on its own track.
TEST_F(RefreshTest, RewindKeepsTheKeptPictureInEveryCodecGuestsAreSent) {
  plan.tiers.codec_order = {bp::TierCodec::hevc, bp::TierCodec::h264};
  plan.tiers.default_codec = bp::TierCodec::hevc;
  plan.tiers.codec_limits.push_back({bp::TierCodec::hevc, 8192, 8192});
  // The plan's first calculation knew only the H.264 limits, so it is repeated now that HEVC has
  // joined.
  plan.compute_fps();
  with_rewind(bm::Size{1920, 1080}, 1920 * 1080);
  {
    std::lock_guard l(model->mutex());
    model->host().clips->recording = false;  // the owner's own keeping would keep every track
  }
  auto keeper = std::make_shared<brindlet_rewind::Rewind>(4'000'000'000);
  // Puts a real keeper behind the refresher in place of the counting buffer. The refresher holds
  // only a pointer to it, so it has to live until the refresh is done.
  KeeperBuffer kept(keeper);
  auto r = refresher();
  r.rewind_buffer = &kept;
  refresh_picture(r);

  const auto settings = keeper->settings();
  EXPECT_EQ(settings.track, "video.guests_h264") << "clips are cut from H.264";
  EXPECT_TRUE(settings.keeps("video.guests")) << "what guests are sent";
  EXPECT_TRUE(settings.keeps("video.guests_h264"));
  EXPECT_FALSE(settings.keeps("video.guests_720"));
  // This list is narrower than keeps(): it names just the H.264 track, although the HEVC one is
  // kept as well while it is being sent.
  EXPECT_EQ(brindlet_rewind::video_hook(keeper)->kept_tracks(),
            std::vector{*bp::TrackName::parse("video.guests_h264")})
      << "no HEVC encoder runs for keeping alone";
}

TEST_F(RefreshTest, WithoutAClipsServiceThePlansOwnCostDecidesWhatRewindKeeps) {
  // An area of 0 makes this service refuse every real size. If it were still asked after the reset
  // below, offered[1] could not fit, so the result has to come from the plan's cost.
  with_rewind(bm::Size{1920, 1080}, 0);
  {
    std::lock_guard l(model->mutex());
    model->host().clip_service.reset();
  }
  // A limit between the cost of the two largest tiers for 45 s.
  const auto estimates = plan.rewind_plan(4'000'000'000, 45);
  ASSERT_GE(estimates.size(), 2u);
  const PlanRewindMemory cost(plan, 45, 4'000'000'000);
  const auto largest = cost.estimate_rewind(estimates[0].width, estimates[0].height).megabytes;
  const auto second = cost.estimate_rewind(estimates[1].width, estimates[1].height).megabytes;
  // The limit has to fall between the two costs, which needs the second tier to be strictly
  // cheaper.
  ASSERT_LT(second, largest);
  auto r = refresher();
  // The costs are in megabytes and the limit in bytes. With costs of 400 and 150, for example, the
  // limit becomes 275 MB, or 275000000 bytes: too little for the largest tier and enough for the
  // second.
  r.memory_limit = (largest + second) / 2 * 1'000'000;
  refresh_picture(r);

  std::lock_guard l(model->mutex());
  const auto& rewind = *model->host().rewind;
  ASSERT_TRUE(rewind.kept.has_value());
  EXPECT_EQ(*rewind.kept, (bm::Size{static_cast<std::int64_t>(estimates[1].width),
                                   static_cast<std::int64_t>(estimates[1].height)}));
  EXPECT_TRUE(rewind.lowered);
  EXPECT_EQ(rewind.memory_mb, static_cast<std::int64_t>(second));
  ASSERT_EQ(rewind.offered.size(), estimates.size());
  EXPECT_FALSE(rewind.offered[0].fits);
  EXPECT_TRUE(rewind.offered[1].fits);
  // Nothing was kept before, and going from no size to a first one counts as a change.
  ASSERT_EQ(updates.size(), 1u) << "the kept size is new";
  EXPECT_EQ(updates[0].size, (PictureSize{estimates[1].width, estimates[1].height}));
}

}  // namespace
}  // namespace brindlet_app_host
