// Picture tier moves: down on shed frames, an encoder that cannot keep up, a
// holds-back mark or a viewer falling behind; too slow on the lowest tier; up after
// thirty clean seconds; home on a colour change.
#include <gtest/gtest.h>

#include "support/rig.hpp"

namespace brindlet_media_host {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Tiers : ::testing::Test {
  MediaDriver& start(std::shared_ptr<LadderSteps> steps = three_tiers()) {
    ladder = steps;
    rig.settings->tiers = steps;
    MediaDriver& d = rig.started();
    d.handle(request::Subscribe{"video.main", std::nullopt, {}});
    return d;
  }
  // The picture pipeline reports `dropped` for the session on `track`.
  void report(std::uint64_t dropped, bool struggling = false, const std::string& track = "video.main") {
    bp::PipelineStats p(*bp::TrackName::parse(track));
    bp::QueueStats q;
    q.session = 7;
    q.total_dropped = dropped;
    p.queues.push_back(q);
    p.struggling = struggling;
    rig.video->report = {p};
  }
  bool tick() {
    rig.advance(1s);
    return rig.driver->tick();
  }
  Rig rig;
  std::shared_ptr<LadderSteps> ladder;
};

TEST_F(Tiers, TenRisingTicksMoveDownWithCauseShed) {
  MediaDriver& d = start();
  report(0);
  tick();  // the first figure only sets the mark
  for (int i = 1; i <= 9; ++i) {
    report(5 * i);
    tick();
    ASSERT_EQ(d.video_track(), "video.main") << i;
  }
  report(50);
  tick();
  EXPECT_EQ(d.video_track(), "video.main_720");
  auto downs = rig.events_named("tier_down");
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].dump(),
            R"j({"cause":"shed","event":"tier_down","from":"video.main","session":7,"to":"video.main_720"})j");
  EXPECT_EQ(rig.peer->of<TrackClosed>().size(), 1u);
}

TEST_F(Tiers, ATickWithoutARiseRestartsTheCount) {
  MediaDriver& d = start();
  std::uint64_t dropped = 0;
  report(dropped);
  tick();
  for (int i = 0; i < 9; ++i) {
    report(dropped += 5);
    tick();
  }
  tick();  // no rise
  for (int i = 0; i < 9; ++i) {
    report(dropped += 5);
    tick();
  }
  EXPECT_EQ(d.video_track(), "video.main");
  report(dropped += 5);
  tick();
  EXPECT_EQ(d.video_track(), "video.main_720");
}

TEST_F(Tiers, WithoutALowerTierTheSessionEndsAsTooSlow) {
  MediaDriver& d = start(std::make_shared<LadderSteps>(
      std::vector<std::pair<std::string, bp::VideoTierConfig>>{{"main", tier_config(1080, 8000)}}));
  report(0);
  tick();
  for (int i = 1; i <= 9; ++i) {
    report(i);
    ASSERT_FALSE(tick()) << i;
  }
  report(10);
  EXPECT_TRUE(tick());
  ASSERT_EQ(rig.events_named("too_slow").size(), 1u);
  EXPECT_EQ(rig.events_named("too_slow")[0].dump(), R"j({"event":"too_slow","session":7,"track":"video.main"})j");
  EXPECT_EQ(rig.peer->closes, (std::vector<std::uint8_t>{5}));
  EXPECT_EQ(rig.state->end_reason, static_cast<std::uint8_t>(bp::EndReason::Timeout));
  EXPECT_EQ(d.video_track(), "video.main");
}

TEST_F(Tiers, TheFirstCauseThatHoldsIsReported) {
  struct Case {
    bool struggling;
    bool holds_back;
    std::uint64_t behind;
    const char* cause;
  };
  const Case cases[] = {{true, true, 1, "encoder_limited"},
                        {true, false, 1, "encoder_limited"},
                        {false, true, 1, "holds_back"},
                        {false, false, 1, "client_behind"}};
  for (const Case& c : cases) {
    rig = Rig{};  // nothing of a previous case
    rig.settings->budget = std::make_shared<brindlet_netctl::SharedBudget>(
        brindlet_netctl::BudgetRecord{}, brindlet_netctl::BudgetStore{}, brindlet_netctl::BudgetConfig{});
    MediaDriver& d = start();
    report(0, c.struggling);
    if (c.holds_back) rig.settings->budget->add_holds_back(7, "video.main");
    rig.peer->snap.client_behind["video.main"] = c.behind;
    tick();
    EXPECT_EQ(d.video_track(), "video.main_720") << c.cause;
    auto downs = rig.events_named("tier_down");
    ASSERT_EQ(downs.size(), 1u) << c.cause;
    EXPECT_EQ(downs[0]["cause"], c.cause);
  }
}

TEST_F(Tiers, ThirtyCleanSecondsMoveUpWhenTheWishAndTheCapAllow) {
  struct Case {
    std::optional<std::string> fit;  // the tier that fits the wish
    bool up;
  };
  const Case cases[] = {{std::nullopt, true}, {"main_720", false}};
  for (const Case& c : cases) {
    rig = Rig{};
    rig.settings->initial_track = "video.main_720";
    rig.settings->initial_settings = tier_config(720, 5000);
    auto steps = three_tiers();
    rig.settings->tiers = steps;
    MediaDriver& d = rig.started();
    d.handle(request::Subscribe{"video.main_720", std::nullopt, {}});
    steps->fit_to = c.fit.value_or("main");
    report(3, false, "video.main_720");
    for (int i = 0; i < 31; ++i) tick();  // stats twice, then 30 s clean
    EXPECT_EQ(d.video_track(), "video.main_720");
    tick();
    EXPECT_EQ(d.video_track(), c.up ? "video.main" : "video.main_720");
    EXPECT_EQ(rig.events_named("tier_up").size(), c.up ? 1u : 0u);
  }
}

TEST_F(Tiers, AHomeAnswerMovesAndReportsTierHome) {
  MediaDriver& d = start();
  ladder->home_to = "main_540";
  tick();
  EXPECT_EQ(d.video_track(), "video.main_540");
  ASSERT_EQ(rig.events_named("tier_home").size(), 1u);
  EXPECT_EQ(rig.events_named("tier_home")[0].dump(),
            R"j({"event":"tier_home","from":"video.main","session":7,"to":"video.main_540"})j");
}

// The host's tiers for a 1920x1080 screen before its encoders are probed (H.264
// alone) and after the probe put HEVC first: "main" is H.264, then HEVC.
bp::VideoTiers probed_host(bool hevc_first) {
  bp::VideoTiers t;
  t.codec_limits = {{bp::TierCodec::h264, 4096, 2160}};
  t.codec_order = {bp::TierCodec::h264};
  if (hevc_first) {
    t.codec_limits.push_back({bp::TierCodec::hevc, 8192, 4320});
    t.codec_order = {bp::TierCodec::hevc, bp::TierCodec::h264};
    t.codecs = {bp::TierCodec::h264};
    t.default_codec = bp::TierCodec::hevc;
  }
  t.source = "display:1";
  t.source_width = 1920;
  t.source_height = 1080;
  t.apply_rate(60, 0, false);
  return t;
}

// A viewer that joined before the probe is on "main", which the probe turns into
// HEVC. One that asked for H.264 (the Player's `--codec h264`), or that decodes
// only H.264, is moved to the same tier in H.264 at the next tick, and its tier
// moves go on among the H.264 tiers; one that decodes both stays.
TEST(TierCodec, TheViewersCodecIsKeptWhenTheHostsChoiceChanges) {
  struct Case {
    const char* what;
    std::optional<std::string> asked;
    std::vector<std::string> decodes;
    const char* after;
  };
  const std::vector<Case> cases{
      {"asked for h264", "h264", {"h264", "hevc"}, "video.main_h264"},
      {"decodes h264 only", std::nullopt, {"h264"}, "video.main_h264"},
      {"asked for one it does not decode", "hevc", {"h264"}, "video.main_h264"},
      {"decodes both", std::nullopt, {"h264", "hevc"}, "video.main"},
      {"says nothing", std::nullopt, {}, "video.main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto tiers = std::make_shared<bp::VideoTiers>(probed_host(false));
    rig.settings->tiers =
        std::make_shared<PolicySteps>(std::make_shared<const bp::TierPolicy>([tiers] { return *tiers; }));
    brindlet_msp::Subscribe picture;
    picture.track = "video.main";
    picture.video = brindlet_msp::VideoParams{};
    picture.video->codec = c.asked;
    rig.subscribe_params = {picture};
    for (const auto& codec : c.decodes) rig.hello.caps.codecs.push_back(brindlet_msp::CodecCap{codec, {}, 4096, 2304, 240});
    MediaDriver& d = rig.started();
    d.handle(request::Subscribe{"video.main", std::nullopt, picture, true});
    rig.advance(1s);
    d.tick();
    ASSERT_EQ(d.video_track(), "video.main") << "nothing to do before the probe";

    *tiers = probed_host(true);
    rig.advance(1s);
    d.tick();
    EXPECT_EQ(d.video_track(), c.after);
    const auto moved = rig.events_named("tier_codec");
    if (std::string_view(c.after) == "video.main") {
      EXPECT_TRUE(moved.empty());
      continue;
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].dump(),
              R"j({"event":"tier_codec","from":"video.main","session":7,"to":"video.main_h264"})j");
    EXPECT_EQ(rig.calls_starting("close 7 video.main"), std::vector<std::string>{"close 7 video.main"});

    // Shedding frames steps down among the H.264 tiers, which joined the offer.
    const auto shed = [&](std::uint64_t dropped) {
      bp::PipelineStats p(*bp::TrackName::parse(d.video_track()));
      bp::QueueStats q;
      q.session = 7;
      q.total_dropped = dropped;
      p.queues.push_back(q);
      rig.video->report = {p};
      rig.advance(1s);
      d.tick();
    };
    for (std::uint64_t i = 0; i <= 10; ++i) shed(5 * i);
    EXPECT_EQ(d.video_track(), "video.main_h264_720");
    rig.advance(1s);
    d.tick();
    EXPECT_EQ(d.video_track(), "video.main_h264_720") << "moved once, and not back";
  }
}

TEST_F(Tiers, AWishFitMovesAndReportsTheWish) {
  MediaDriver& d = start();
  ladder->fit_to = "main_720";
  brindlet_msp::Subscribe params;
  params.track = "video.main";
  params.video = brindlet_msp::VideoParams{};
  params.video->height = 720;
  params.video->bitrate_kbps = 4000;
  d.handle(request::Subscribe{"video.main", std::nullopt, params});
  EXPECT_EQ(d.video_track(), "video.main_720");
  ASSERT_EQ(rig.events_named("tier_fit").size(), 1u);
  EXPECT_EQ(rig.events_named("tier_fit")[0].dump(),
            R"j({"event":"tier_fit","from":"video.main","kbps":4000,"session":7,"to":"video.main_720","wish":"4294967295x720"})j");
  // The viewer asked for the tier it was on: it is told the configuration of the one it has.
  EXPECT_EQ(rig.peer->resent, (std::vector<std::string>{"video.main_720"}));
}

TEST_F(Tiers, TheRelayCapPicksTheStartTier) {
  rig.relay_cap = 6000;  // 5000 of video at 20% FEC
  auto steps = three_tiers();
  steps->fit_to = "main_720";
  rig.settings->tiers = steps;
  MediaDriver& d = rig.started();
  EXPECT_EQ(d.video_track(), "video.main_720");
  EXPECT_EQ(d.limit_flags(), 1u);
  EXPECT_EQ(d.limit_kbps(), 5000u);
  EXPECT_TRUE(rig.events_named("tier_fit").empty());
}

}  // namespace
}  // namespace brindlet_media_host
