/*
 * Checks how a picture plan turns a source size, its rates, the codec limits and the measured
 * encoder timings into tiers, a frame rate, a bit rate, the offered tracks and a rewind estimate.
 * Tests mostly start from plan_for, change a few fields and call compute_fps() again, because the
 * derived values follow the fields only after that call. Track names join the audience, then a
 * codec or colour mode where needed, then the height of a smaller tier, as in
 * video.guests_h264_720.
 */
#include "brindlet_app_host/program/picture_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// A plan with a known encoder (not to be probed) for a source of this size and rate.
PicturePlan plan_for(std::uint32_t w, std::uint32_t h, std::uint32_t hz = 60, std::uint32_t watching = 60) {
  PicturePlan plan = PicturePlan::fallback(w, h);
  // The wide limit keeps large test sizes from being cut down, which the fallback plan alone would
  // do above 3840x2160.
  plan.tiers.codec_limits = {bp::CodecLimit{bp::TierCodec::h264, 8192, 8192}};
  // A pending probe would hold the rate at 60, so it is cleared to let the fast cases reach 120.
  plan.probe_pending = false;
  plan.source_hz = hz;
  plan.watching_hz = watching;
  // This comes last because it works from the fields set above.
  plan.compute_fps();
  return plan;
}

TEST(PicturePlan, RateNormalisation) {
  // Rates just below a common one are rounded up, so 59 gives 60, an unknown rate of 0 counts as
  // 60, and anything above 120 is held at 120.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 60}, {1, 1}, {29, 30}, {30, 30}, {59, 60}, {60, 60}, {89, 90}, {119, 120}, {120, 120}, {144, 120}, {239, 120}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_rate(in), out) << in;
}

TEST(PicturePlan, BitRateFollowsAreaAndRate) {
  struct Case {
    std::uint32_t w, h, hz, kbps;
  };
  // The base is 20000 for 1920x1080 at 60. 1280x720 has 4/9 of that area, about 8889 at 60, and at
  // 30 it keeps two thirds of it, 5926, not half. A 16x16 picture would come to about 2, so the
  // floor of 2000 applies.
  const std::vector<Case> cases = {
      {1920, 1080, 60, 20000}, {1280, 720, 30, 5926}, {3840, 2160, 120, 120000}, {16, 16, 60, 2000}, {2, 2, 30, 2000}};
  for (const auto& c : cases) {
    const auto plan = plan_for(c.w, c.h, c.hz, c.hz);
    EXPECT_EQ(plan.fps(), c.hz) << c.w;
    EXPECT_EQ(plan.kbps(), c.kbps) << c.w << "x" << c.h << "@" << c.hz;
    EXPECT_EQ(plan.picture_size(), (Size{c.w, c.h}));
  }
}

TEST(PicturePlan, AFastSourceFallsBackTo60) {
  struct Case {
    std::string name;
    std::function<void(PicturePlan&)> change;
    std::uint32_t fps;
  };
  // Each row changes one thing in a plan that would run at 120. The first encoder in the list
  // decides, so software listed second does no harm, and the limit for the full size's timing lies
  // between 5000 and 6000.
  const std::vector<Case> cases = {
      {"a known fast encoder", [](PicturePlan&) {}, 120},
      {"a 144 Hz source", [](PicturePlan& p) { p.source_hz = 144; }, 120},
      {"a 59 Hz source", [](PicturePlan& p) { p.source_hz = 59; }, 60},
      {"rate unknown", [](PicturePlan& p) { p.source_hz = 0; }, 60},
      {"software encoder first",
       [](PicturePlan& p) { p.tiers.encoder_entries = {{bp::TierCodec::h264, {bp::kBackendSoftware, 0}}}; }, 60},
      {"hardware encoder first",
       [](PicturePlan& p) { p.tiers.encoder_entries = {{bp::TierCodec::h264, {0, bp::kBackendSoftware}}}; }, 120},
      {"encoders still to be probed", [](PicturePlan& p) { p.probe_pending = true; }, 60},
      {"too slow for the full size at 120",
       [](PicturePlan& p) { p.tiers.timings = {{1920, 1080, 6000, bp::TierCodec::h264}}; }, 60},
      {"fast enough at 120",
       [](PicturePlan& p) { p.tiers.timings = {{1920, 1080, 5000, bp::TierCodec::h264}}; }, 120},
      {"a watcher at 60 Hz", [](PicturePlan& p) { p.watching_hz = 60; }, 60},
      {"nobody watching", [](PicturePlan& p) { p.watching_hz = 0; }, 60},
  };
  for (const auto& c : cases) {
    auto plan = plan_for(1920, 1080, 120, 120);
    c.change(plan);
    // The rate was already worked out in plan_for, so it has to be computed again after the
    // change.
    plan.compute_fps();
    EXPECT_EQ(plan.fps(), c.fps) << c.name;
  }
}

TEST(PicturePlan, OfferedRateFollowsTheSameRule) {
  auto plan = plan_for(1920, 1080, 60, 60);
  // The rate to judge is the argument: this plan runs at 60 and still allows 120 when asked about
  // 119.
  EXPECT_EQ(plan.allowed_rate(59), 60u);
  EXPECT_EQ(plan.allowed_rate(119), 120u);
  EXPECT_EQ(plan.allowed_rate(144), 120u);
  plan.probe_pending = true;
  // There is no compute_fps() before this check, so allowed_rate has to look at the pending probe
  // itself.
  EXPECT_EQ(plan.allowed_rate(119), 60u);
}

TEST(PicturePlan, TrackForSize) {
  auto plan = plan_for(1920, 1080);
  // Both main and guests have a tier of this size, and the guests' one is chosen.
  EXPECT_EQ(plan.track_for_size(1920, 1080), "video.guests") << "guests before main";
  EXPECT_EQ(plan.track_for_size(1280, 720), "video.guests_720");
  // Only an exact size matches; the nearest tier is not taken instead.
  EXPECT_EQ(plan.track_for_size(1000, 1000), std::nullopt);

  // With the cap, the guests' top tier becomes 1280x720 and takes the plain name video.guests, so
  // 1920x1080 is left to main alone.
  plan.tiers.guest_max_size = Size{1280, 720};
  plan.compute_fps();
  EXPECT_EQ(plan.track_for_size(1920, 1080), "video.main");
  EXPECT_EQ(plan.track_for_size(1280, 720), "video.guests");

  // Sides are clamped to 2..8192 before the search.
  EXPECT_EQ(plan_for(2, 2).track_for_size(0, 1), "video.guests");
  // Both sides of 9000 become 8192, which equals this source's size. The 8190 source below has no
  // such tier and gets no track.
  EXPECT_EQ(plan_for(8192, 8192).track_for_size(9000, 9000), "video.guests");
  EXPECT_EQ(plan_for(8190, 8190).track_for_size(9000, 9000), std::nullopt);

  auto hevc = plan_for(1920, 1080);
  // The search answers only with H.264 tracks. HEVC as the default leaves none until H.264 is
  // added as an alternate, and its tracks then carry the codec in their names.
  hevc.tiers.default_codec = bp::TierCodec::hevc;
  hevc.tiers.codec_limits.push_back({bp::TierCodec::hevc, 8192, 8192});
  hevc.compute_fps();
  EXPECT_EQ(hevc.track_for_size(1920, 1080), std::nullopt) << "no h264 among the candidates";
  hevc.alternates = {bp::TierCodec::h264};
  hevc.compute_fps();
  EXPECT_EQ(hevc.track_for_size(1920, 1080), "video.guests_h264");
}

// Rewind keeps the track of the kept size and, when the guests' best picture is
// capped below that size, the guests' own picture beside it: a guest who goes
// back asks for what it watches and is never sent more than the owner allows.
TEST(PicturePlan, RewindKeepsTheGuestsOwnPictureWhenTheyAreCappedBelowTheKeptSize) {
  struct Case {
    const char* what;
    std::optional<Size> cap;
    bool hevc_too;
    Size kept;
    std::optional<std::string> track;
    std::vector<std::string> variants;
  };
  // In the 540p row the guests' own top picture is 960x540, so the kept 720p exists only as
  // video.main_720 and video.guests is kept beside it. With HEVC sent too, the kept tier's other
  // codec comes first, then the guests' picture in both codecs.
  const std::vector<Case> cases{
      {"no cap", std::nullopt, false, {1920, 1080}, "video.guests", {}},
      {"no cap, a smaller kept size", std::nullopt, false, {1280, 720}, "video.guests_720", {}},
      {"capped at 720p, 1080p kept", Size{1280, 720}, false, {1920, 1080}, "video.main", {"video.guests"}},
      {"capped at 720p, 720p kept", Size{1280, 720}, false, {1280, 720}, "video.guests", {}},
      {"capped at 540p, 720p kept", Size{960, 540}, false, {1280, 720}, "video.main_720", {"video.guests"}},
      {"capped at 720p, HEVC sent too", Size{1280, 720}, true, {1920, 1080}, "video.main",
       {"video.main_hevc", "video.guests", "video.guests_hevc"}},
      {"a size no tier has", Size{1280, 720}, false, {1000, 1000}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_for(1920, 1080);
    plan.tiers.guest_max_size = c.cap;
    if (c.hevc_too) {
      plan.tiers.codec_limits.push_back({bp::TierCodec::hevc, 8192, 8192});
      plan.alternates = {bp::TierCodec::hevc};
    }
    plan.compute_fps();
    const auto got = plan.rewind_tracks(c.kept.first, c.kept.second);
    EXPECT_EQ(got.track, c.track) << c.what;
    EXPECT_EQ(got.variants, c.variants) << c.what;
  }
}

// The tier a viewer is kept in for going back is named by codec: once HEVC leads,
// guests watch "guests" in HEVC while the H.264 tier of the same picture is
// "guests_h264".
TEST(PicturePlan, CodecVariantsNameTheSameTierInTheOtherCodecs) {
  auto hevc = plan_for(1920, 1080);
  // The codec order names both codecs, and the alternates are left alone here.
  hevc.tiers.codec_order = {bp::TierCodec::hevc, bp::TierCodec::h264};
  hevc.tiers.default_codec = bp::TierCodec::hevc;
  hevc.tiers.codec_limits.push_back({bp::TierCodec::hevc, 8192, 8192});
  hevc.compute_fps();
  const auto h264_only = plan_for(1920, 1080);
  struct Case {
    // Held by reference, so both plans have to be declared before the table and outlive it.
    const PicturePlan& plan;
    const char* track;
    std::vector<std::string> variants;
  };
  // The height stays the same while the codec part changes, so guests_h264_720 pairs with
  // guests_720. Names that are not codec tiers, such as video.picture, audio or an unknown one,
  // give an empty list and no error.
  const std::vector<Case> cases{
      {hevc, "video.guests_h264", {"video.guests"}},
      {hevc, "video.guests_h264_720", {"video.guests_720"}},
      {hevc, "video.main", {"video.main_h264"}},
      {hevc, "video.picture", {}},
      {hevc, "video.nope", {}},
      {hevc, "audio", {}},
      {h264_only, "video.guests", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plan.codec_variants(c.track), c.variants) << c.track;
}

TEST(PicturePlan, RewindPlan) {
  // The stream alone, 20000 kilobits a second for 30 seconds, is 75,000,000 bytes; the estimate
  // adds about 20 million on top.
  EXPECT_EQ(PicturePlan::rewind_bytes(20000, 60, 30), 95'024'256u);
  // A length of zero seconds is counted as one second.
  EXPECT_EQ(PicturePlan::rewind_bytes(20000, 60, 0), PicturePlan::rewind_bytes(20000, 60, 1));

  const auto plan = plan_for(1920, 1080);
  const auto fits = plan.rewind_plan(95'024'256, 30);
  // Only two sizes are estimated, although the plan also offers main at 540 and 360.
  ASSERT_EQ(fits.size(), 2u);  // main, then main_720
  EXPECT_EQ(fits[0], (RewindEstimate{1920, 1080, 60, 150, true}));
  EXPECT_EQ(fits[1].width, 1280u);
  EXPECT_EQ(fits[1].height, 720u);
  EXPECT_TRUE(fits[1].fits);
  // The budget before this was exactly the estimate for the full size and fitted. One byte less
  // fails it, while the smaller size still fits.
  const auto tight = plan.rewind_plan(95'024'255, 30);
  EXPECT_FALSE(tight[0].fits);
  EXPECT_TRUE(tight[1].fits);
  for (const auto& e : plan.rewind_plan(0, 30)) EXPECT_FALSE(e.fits);
  EXPECT_EQ(plan.rewind_plan(1 << 30, 0), plan.rewind_plan(1 << 30, 1));
}

std::vector<std::string> picture_plan_names_of(const std::vector<OfferedTrack>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.name);
  return out;
}

TEST(PicturePlan, OfferedTracksInOrder) {
  const auto plan = plan_for(1920, 1080);
  const auto all = plan.offered_tracks(true, true, true);
  // The order is part of the check, as the whole list of 20 names is compared.
  EXPECT_EQ(picture_plan_names_of(all),
            (std::vector<std::string>{"video.main", "video.main_720", "video.main_540", "video.main_360",
                                      "video.guests", "video.guests_720", "video.guests_540", "video.guests_360",
                                      "video.picture", "audio", "input", "clipboard", "model.state", "model.commands",
                                      "facts", "cursor", "shapes", "marks", "pointers", "voice"}));
  EXPECT_EQ(all[0].info, bp::infos::video);
  EXPECT_EQ(all[11].info.priority, 0) << "clipboard";
  EXPECT_EQ(all[12].info, bp::infos::model);
  // Turning the three flags off removes four tracks, 20 down to 16, so at least one flag covers
  // more than one track.
  EXPECT_EQ(picture_plan_names_of(plan.offered_tracks(false, false, false)).size(), 16u);

  // The source is itself 720p, so its top tier has no height in its name and the next one down is
  // 540.
  auto hevc = plan_for(1280, 720);
  hevc.tiers.default_codec = bp::TierCodec::hevc;
  hevc.alternates = {bp::TierCodec::h264};
  hevc.tiers.colour_modes = {{bp::TierCodec::hevc, {bp::kHdr, bp::kYuv444}}};
  hevc.tiers.hdr_wanted = hevc.tiers.hdr_capable = hevc.tiers.yuv444_wanted = true;
  hevc.compute_fps();
  const auto names = picture_plan_names_of(hevc.offered_tracks(false, false, false));
  // Three heights for two audiences make six names in each group: plain, then HDR, then 4:4:4.
  // Six, six and five give the 17 compared here, which leaves the last 4:4:4 name out.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 17),
            (std::vector<std::string>{"video.main", "video.main_540", "video.main_360", "video.guests",
                                      "video.guests_540", "video.guests_360", "video.main_hdr", "video.main_hdr_540",
                                      "video.main_hdr_360", "video.guests_hdr", "video.guests_hdr_540",
                                      "video.guests_hdr_360", "video.main_444", "video.main_444_540",
                                      "video.main_444_360", "video.guests_444", "video.guests_444_540"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "video.main_h264"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "video.picture"), names.end());

  hevc.tiers.hdr_capable = false;  // the source display shows no HDR
  // H.264 is now neither the default nor an alternate, and video.picture is no longer offered. HDR
  // is gone although it is still wanted, because the display has to be capable of it too.
  hevc.alternates.clear();
  hevc.compute_fps();
  const auto only = picture_plan_names_of(hevc.offered_tracks(false, false, false));
  EXPECT_EQ(std::find(only.begin(), only.end(), "video.picture"), only.end());
  EXPECT_EQ(std::find(only.begin(), only.end(), "video.main_hdr"), only.end());
}

TEST(PicturePlan, LargestAndReduced) {
  // Built straight from the fallback to keep its own codec limit, which cuts 5120x2880 down to
  // 3840x2160.
  auto plan = PicturePlan::fallback(5120, 2880);
  plan.probe_pending = false;
  plan.compute_fps();
  EXPECT_EQ(plan.largest_size(), (Size{3840, 2160}));
  EXPECT_FALSE(plan.is_reduced()) << "the encoder's own limit is not a reduction";
  // The full size is now too slow and 1920x1080 is fast enough, so the plan steps down a tier.
  // Losing size to speed does count as reduced.
  plan.tiers.timings = {{3840, 2160, 50'000, bp::TierCodec::h264}, {1920, 1080, 1000, bp::TierCodec::h264}};
  plan.compute_fps();
  EXPECT_EQ(plan.largest_size(), (Size{1920, 1080}));
  EXPECT_TRUE(plan.is_reduced());
}

TEST(PicturePlan, EqualityCoversProgramFields) {
  const auto a = plan_for(1920, 1080);
  auto b = a;
  EXPECT_EQ(a, b);
  b.watching_hz = 30;
  EXPECT_FALSE(a == b);
  // Starting again from a copy of the original makes each inequality depend on a single changed
  // field.
  b = a;
  b.tiers.timings = {{1, 1, 1, bp::TierCodec::h264}};
  EXPECT_FALSE(a == b);
  b = a;
  b.choice_note = "fallback";
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace brindlet_app_host
