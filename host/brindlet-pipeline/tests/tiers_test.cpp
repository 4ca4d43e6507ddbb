// Video tier sizing: names, sizes, bitrates and the walks between tiers.
#include <brindlet_pipeline/tiers.hpp>

#include <gtest/gtest.h>

namespace brindlet_pipeline {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// A computer that encodes h264 (default) and hevc in hardware, hevc with HDR and
// 4:4:4, h264 up to 4096x2160, showing a `w` x `h` source at 60 fps.
VideoTiers tiers_host(std::uint32_t w, std::uint32_t h) {
  // default_codec is left at its initial value, and names without a codec word are read as h264.
  // Tests that need hevc as the default set it themselves.
  VideoTiers t;
  t.codecs = {TierCodec::h264, TierCodec::hevc};
  t.codec_order = {TierCodec::h264, TierCodec::hevc};
  t.codec_limits = {{TierCodec::h264, 4096, 2160}, {TierCodec::hevc, 8192, 4320}};
  // The order of the backends matters: the first becomes the tier's backend and the others its
  // alternates, as the test of main checks with 4 and 3.
  t.encoder_entries = {{TierCodec::h264, {4, 3}}, {TierCodec::hevc, {4}}};
  t.colour_modes = {{TierCodec::hevc, {kHdr, kYuv444}}};
  t.source = "display:1";
  t.source_width = w;
  t.source_height = h;
  t.hdr_wanted = t.hdr_capable = t.yuv444_wanted = true;
  // This must follow the source size, codec limits and encoder entries, since the frame rate and
  // base bitrate are worked out from them. A test that changes those and then reads the base has
  // to apply the rate again.
  t.apply_rate(60, 0, false);
  return t;
}

TEST(TierNames, ParseHeight) {
  // Only known heights count, so 720 is taken off and 700 is not. A leading zero is allowed, a
  // sign is not, and a number too long for 32 bits is refused instead of wrapping.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"main_720", 720},   {"main_0720", 720},  {"main_2160", 2160},   {"main_700", std::nullopt},
      {"main_", std::nullopt}, {"main_+720", std::nullopt}, {"main_-720", std::nullopt},
      {"main_hevc", std::nullopt}, {"main_99999999999720", std::nullopt}, {"main", std::nullopt},
  };
  for (const auto& [name, height] : cases) {
    const auto [stem, got] = VideoTiers::parse_height(name);
    EXPECT_EQ(got, height) << name;
    // When no height is found the stem is the whole name, so a suffix such as _hevc is still there
    // for the name parser to read.
    EXPECT_EQ(stem, height ? std::string("main") : std::string(name)) << name;
  }
}

TEST(TierNames, ParseName) {
  const VideoTiers t = tiers_host(1920, 1080);
  EXPECT_EQ(t.parse_name("main_hevc_hdr_1080"), (ParsedTierName{1080, "main", true, false, TierCodec::hevc}));
  EXPECT_EQ(t.parse_name("guests_h264_540"), (ParsedTierName{540, "guests", false, false, TierCodec::h264}));
  EXPECT_EQ(t.parse_name("main_444"), (ParsedTierName{std::nullopt, "main", false, true, TierCodec::h264}));
  // HDR and 4:4:4 exclude each other, at most one codec word may appear, and av1 is refused
  // although it is a known TierCodec. The base must match exactly, with no capitals or extra
  // letters.
  for (const char* invalid : {"main_hdr_444", "main_av1", "Main", "mainx", "main_hevc_h264", "_main", ""}) {
    EXPECT_FALSE(t.parse_name(invalid).has_value()) << invalid;
  }
  // Parsing checks only the form of a name. picture_hevc is well formed but has no settings, so a
  // parsed name is no proof that the tier can be made.
  EXPECT_TRUE(t.parse_name("picture_hevc").has_value());
  EXPECT_FALSE(t.base_settings("picture_hevc").has_value());
  EXPECT_EQ(t.tier_name("main", TierCodec::hevc, true, false), "main_hevc_hdr");
  EXPECT_EQ(t.tier_name("guests", TierCodec::h264, false, true), "guests_444");
}

TEST(TierRate, BaseKbpsFollowsRateAndArea) {
  struct Case {
    std::uint32_t asked, display;
    bool software, barred;
    std::uint32_t fps, kbps;
  };
  // An asked rate of 0 means 60, and odd rates round up: 29 becomes 30 and 119 becomes 120. More
  // than 60 needs a display that fast, a hardware encoder and no bar, and 120 is the top. Half the
  // rate costs two thirds of the bitrate, 13333 for 20000, and double the rate costs one and a
  // half times as much.
  const Case cases[] = {
      {60, 0, false, false, 60, 20000},    {30, 0, false, false, 30, 13333},    {120, 120, false, false, 120, 30000},
      {0, 0, false, false, 60, 20000},     {29, 0, false, false, 30, 13333},    {119, 119, false, false, 120, 30000},
      {240, 240, false, false, 120, 30000}, {120, 120, true, false, 60, 20000}, {120, 120, false, true, 60, 20000},
      {120, 0, false, false, 60, 20000},   {120, 29, false, false, 30, 13333},  {1, 0, false, false, 1, 1835},
  };
  for (const auto& c : cases) {
    VideoTiers t = tiers_host(1920, 1080);
    // Entry 0 is h264, the default codec, so changing it alone is enough to hold the rate at 60.
    if (c.software) t.encoder_entries[0].backends = {kBackendSoftware};
    t.apply_rate(c.asked, c.display, c.barred);
    EXPECT_EQ(t.fps, c.fps) << c.asked;
    // The base never goes below 2000 kbps: at 1 fps the formula gives 1835 and 2000 is used.
    EXPECT_EQ(t.base_kbps, std::max(2000u, c.kbps)) << c.asked;
    EXPECT_EQ(Size(t.ref_width, t.ref_height), Size(1920, 1080));
  }
  // A rate above 60 that would need a smaller picture stays at 60.
  VideoTiers slow = tiers_host(1920, 1080);
  // 1920x1080 takes 8000 us. That is within the 10000 us allowed at 60 fps but over the 5000 us
  // that the same proportion leaves at 120, where only 1280x720 would fit.
  slow.timings = {{1920, 1080, 8000, TierCodec::h264}, {1280, 720, 1000, TierCodec::h264}};
  slow.apply_rate(120, 120, false);
  EXPECT_EQ(slow.fps, 60u);
  // Very large pictures are capped at 120000 kbps.
  VideoTiers huge = tiers_host(8192, 4320);
  // With the limits in place h264 would be held to 4096x2160, and the full 8192x4320 area would
  // not count towards the bitrate.
  huge.codec_limits.clear();
  huge.apply_rate(120, 120, false);
  EXPECT_EQ(huge.base_kbps, 120000u);
}

TEST(TierSize, LimitsAndMeasuredTimes) {
  VideoTiers t = tiers_host(5120, 2880);
  // The tighter side sets the scale: 2160/2880 is 0.75 and 4096/5120 is 0.8, so both sides shrink
  // by 0.75.
  EXPECT_EQ(t.tier_size(TierCodec::h264, 60), Size(3840, 2160));  // within 4096x2160, shape kept
  EXPECT_EQ(t.tier_size(TierCodec::hevc, 60), Size(5120, 2880));
  t.source_width = 1;
  t.source_height = 1;
  // A side never falls below 2, even for a source of a single pixel.
  EXPECT_EQ(t.tier_size(TierCodec::hevc, 60), Size(2, 2));

  VideoTiers m = tiers_host(2560, 1440);
  // Budget at 60 fps: 10000 us.
  m.timings = {{3840, 2160, 20000, TierCodec::h264}, {1920, 1080, 9000, TierCodec::h264},
               {1920, 1080, 1, TierCodec::hevc}};
  EXPECT_EQ(m.tier_size(TierCodec::h264, 60), Size(1920, 1080));   // full size too slow
  EXPECT_EQ(m.tier_size(TierCodec::h264, 30), Size(2560, 1440));   // budget 20000 at 30 fps
  m.timings[1].p95_us = 11000;                                     // nothing fits: 360 fallback
  EXPECT_EQ(m.tier_size(TierCodec::h264, 60), Size(640, 360));
  EXPECT_EQ(m.tier_size(TierCodec::hevc, 60), Size(1920, 1080));   // nothing measured covers 2560x1440 for hevc
  m.timings = {};
  EXPECT_EQ(m.tier_size(TierCodec::h264, 60), Size(2560, 1440));   // no timings: fitted size kept
  VideoTiers portrait = tiers_host(1440, 2560);
  // No measurement covers the source, so the largest measured size that is fast enough is used.
  // Sizes are compared in the picture's own orientation, width against width.
  portrait.timings = {{720, 1280, 1, TierCodec::h264}};
  EXPECT_EQ(portrait.tier_size(TierCodec::h264, 60), Size(720, 1280));
}

TEST(TierFit, MainAndItsLowerTiers) {
  VideoTiers t = tiers_host(2560, 1440);
  t.timings = {{2560, 1440, 5000, TierCodec::h264}};
  const auto main = t.fit("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(Size(main->width, main->height), Size(2560, 1440));
  EXPECT_EQ(main->bitrate_kbps, t.base_kbps);
  EXPECT_EQ(main->backend, 4);
  EXPECT_EQ(main->alternates, std::vector<std::uint8_t>{3});
  EXPECT_EQ(main->source, "display:1");
  // Only heights below the source are listed, largest first, down to 360.
  EXPECT_EQ(t.lower_tiers("main"), (std::vector<std::string>{"main_1080", "main_720", "main_540", "main_360"}));
  const auto m720 = t.fit("main_720");
  ASSERT_TRUE(m720);
  EXPECT_EQ(Size(m720->width, m720->height), Size(1280, 720));
  // 1280x720 has a quarter of the pixels of 2560x1440, and the bitrate shrinks with the area.
  EXPECT_EQ(m720->bitrate_kbps, t.base_kbps / 4);

  // Scaled down, the bitrate stops at the codec's floor.
  for (auto [codec, floor] : {std::pair{TierCodec::h264, 1500u}, std::pair{TierCodec::hevc, 1000u}}) {
    VideoTiers low = tiers_host(2560, 1440);
    // A quarter of 2400 is 600, which is under both floors, so each codec must show its own.
    low.base_kbps = 2400;
    const auto f = low.fit(low.tier_name("main", codec, false, false) + "_720");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bitrate_kbps, floor);
  }
  EXPECT_EQ(t.tier_down("main"), "main_1080");
  EXPECT_EQ(t.tier_down("main_720"), "main_540");
  EXPECT_EQ(t.tier_down("main_360"), std::nullopt);

  VideoTiers portrait = tiers_host(1440, 2560);
  const auto p720 = portrait.fit("main_720");
  ASSERT_TRUE(p720);
  // The number in a tier name is the short side, so an upright source keeps its shape and gets
  // 720x1280.
  EXPECT_EQ(Size(p720->width, p720->height), Size(720, 1280));

  VideoTiers fhd = tiers_host(1920, 1080);
  // Tiers never scale up: a height above the source gives the same settings as the base tier.
  EXPECT_EQ(fhd.fit("main_2160"), fhd.fit("main"));
  EXPECT_EQ(fhd.lower_tiers("main"), (std::vector<std::string>{"main_720", "main_540", "main_360"}));
  EXPECT_TRUE(tiers_host(640, 360).lower_tiers("main").empty());
  EXPECT_FALSE(fhd.fit("picture_720").has_value());
  EXPECT_FALSE(fhd.fit("main_hdr").has_value());  // hdr is not among h264's modes
  EXPECT_TRUE(fhd.fit("main_hevc_hdr_720").has_value());
}

TEST(TierFit, PictureGuestsAndColourFactors) {
  VideoTiers t = tiers_host(3840, 2160);
  // Even with hevc as the default the picture tier is made in h264, and a host that does not
  // encode h264 has no picture tier at all.
  t.default_codec = TierCodec::hevc;
  const auto picture = t.fit("picture");
  ASSERT_TRUE(picture);
  EXPECT_EQ(Size(picture->width, picture->height), Size(1280, 720));
  EXPECT_EQ(picture->fps, 2u);
  EXPECT_EQ(picture->bitrate_kbps, 600u);
  EXPECT_EQ(picture->codec, TierCodec::h264);
  t.codecs = {TierCodec::hevc};
  EXPECT_FALSE(t.fit("picture").has_value());

  VideoTiers g = tiers_host(1920, 1080);
  // Guest limits have lower bounds of their own: 300 kbps is raised to 500 and 0 fps to 1. The
  // size limit is a box that the picture is fitted into with its shape kept, so 1920x1080 becomes
  // 1280x720.
  g.guest_max_kbps = 300;
  g.guest_max_fps = 0;
  g.guest_max_size = Size{1280, 1280};
  const auto guests = g.fit("guests");
  ASSERT_TRUE(guests);
  EXPECT_EQ(guests->bitrate_kbps, 500u);
  EXPECT_EQ(guests->fps, 1u);
  EXPECT_EQ(Size(guests->width, guests->height), Size(1280, 720));
  g.guest_max_kbps = 100000;
  g.guest_max_fps = 30;
  // A high guest limit does not raise the bitrate. It still follows the area: 20000 * 921600 /
  // 2073600 is 8888.
  EXPECT_EQ(g.fit("guests")->bitrate_kbps, 20000ull * 921600 / 2073600);
  EXPECT_EQ(g.fit("guests")->fps, 30u);

  const VideoTiers c = tiers_host(1920, 1080);
  EXPECT_EQ(c.fit("main_hevc")->bitrate_kbps, 20000u);
  // HDR adds a quarter to the plain bitrate and 4:4:4 adds a half. The 120000 cap applies after
  // that, so a base of 100000 does not reach 150000.
  EXPECT_EQ(c.fit("main_hevc_hdr")->bitrate_kbps, 25000u);
  EXPECT_TRUE(c.fit("main_hevc_hdr")->hdr);
  EXPECT_EQ(c.fit("main_hevc_444")->bitrate_kbps, 30000u);
  VideoTiers big = tiers_host(1920, 1080);
  big.base_kbps = 100000;
  EXPECT_EQ(big.fit("main_hevc_444")->bitrate_kbps, 120000u);
  // The colour mode is still listed for hevc; the wanted flag alone is enough to take the tier
  // away.
  big.yuv444_wanted = false;
  EXPECT_FALSE(big.fit("main_hevc_444").has_value());
}

TEST(TierFit, LimitsMainTiersAndH264BySize) {
  const VideoTiers t = tiers_host(2560, 1440);
  EXPECT_EQ(t.fit_limit("main", std::nullopt), "main");
  EXPECT_EQ(t.fit_limit("main", Size{2560, 1440}), "main");
  // Both sides have to fit: 1920x1080 is too large for 1300x800 and 1280x720 is the next one down.
  // If nothing fits, the lowest tier is the answer, or the tier itself when it has none below.
  EXPECT_EQ(t.fit_limit("main", Size{1300, 800}), "main_720");
  EXPECT_EQ(t.fit_limit("main", Size{100, 100}), "main_360");
  EXPECT_EQ(t.fit_limit("nope", Size{100, 100}), std::nullopt);
  EXPECT_EQ(tiers_host(640, 360).fit_limit("main", Size{100, 100}), "main");

  std::vector<std::string> names;
  for (const auto& [name, cfg] : t.main_tiers(TierCodec::hevc)) names.push_back(name);
  // This list stops at 720, while lower_tiers goes on to 360.
  EXPECT_EQ(names, (std::vector<std::string>{"main_hevc", "main_hevc_1080", "main_hevc_720"}));
  EXPECT_TRUE(t.main_tiers(TierCodec::av1).empty());

  EXPECT_EQ(t.h264_tier_for_size("guests", 2560, 1440), "guests");
  EXPECT_EQ(t.h264_tier_for_size("main", 960, 540), "main_540");
  // The size must match a tier exactly; 1000x540 is not rounded to 960x540.
  EXPECT_EQ(t.h264_tier_for_size("main", 1000, 540), std::nullopt);
  VideoTiers hevc_first = t;
  hevc_first.default_codec = TierCodec::hevc;
  EXPECT_EQ(hevc_first.h264_tier_for_size("main", 1280, 720), "main_h264_720");
}

}  // namespace
}  // namespace brindlet_pipeline
