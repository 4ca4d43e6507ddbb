/*
 * Checks the decisions behind a picture refresh on plain values, with no host model, mutex or
 * callback involved. One part turns a version text and a plan into what the picture can do, and
 * then into which switches take effect. The other picks the rewind size to keep from a list of
 * tiers, a choice and a memory estimate, and tells whether that pick differs from the last one.
 */
#include "brindlet_app_host/program/picture_refresh.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;

TEST(PictureRefresh, ProductVersion) {
  // The explicit length of 6 keeps the two NUL characters in the text; without it the string would
  // end at the first one and test nothing new. The last number does not fit 32 bits and has to
  // give no value, not a wrapped one.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"15", 15}, {"14.6", 14}, {"15.0.1", 15}, {std::string("15.1\0\0", 6), 15}, {"  15.2 \n", 15},
      {"+16.0", 16}, {"x.1", std::nullopt}, {"", std::nullopt}, {".5", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& [text, major] : cases) EXPECT_EQ(product_major(text), major) << text;
}

TEST(PictureRefresh, Abilities) {
  auto plan = PicturePlan::fallback(1920, 1080);
  // This plan has no HDR encoder either, as the next line shows, so a missing capture is reported
  // ahead of a missing encoder.
  EXPECT_EQ(hdr_ability(plan, std::nullopt), PictureAbility::no_capture) << "this build: no HDR capture";
  EXPECT_EQ(hdr_ability(plan, 15), PictureAbility::no_encoder);
  plan.tiers.colour_modes = {{bp::TierCodec::h264, {bp::kHdr}}};
  EXPECT_EQ(hdr_ability(plan, 14), PictureAbility::no_capture);
  EXPECT_EQ(hdr_ability(plan, 15), PictureAbility::possible);
  EXPECT_EQ(full_colour_ability(plan), PictureAbility::no_encoder);
  plan.tiers.colour_modes = {{bp::TierCodec::hevc, {bp::kYuv444}}};
  EXPECT_EQ(full_colour_ability(plan), PictureAbility::no_encoder) << "hevc is no candidate";
  // A codec's colour modes count only once the plan may use that codec, here as an alternate.
  plan.alternates = {bp::TierCodec::hevc};
  EXPECT_EQ(full_colour_ability(plan), PictureAbility::possible);

  plan.tiers.colour_modes = {{bp::TierCodec::h264, {bp::kHdr, bp::kYuv444}}};
  plan.tiers.hdr_capable = true;
  const auto facts = picture_facts(plan, std::nullopt, true, true);
  EXPECT_EQ(facts.hdr, PictureAbility::no_capture);
  EXPECT_FALSE(facts.hdr_on) << "the user's switch is off in effect";
  EXPECT_TRUE(facts.full_colour_on);
  EXPECT_TRUE(facts.screen_hdr);
  EXPECT_TRUE(picture_facts(plan, 15, true, false).hdr_on);
  EXPECT_FALSE(picture_facts(plan, 15, false, false).hdr_on);
}

// Memory that holds sizes up to a given area.
class FakeMemory final : public RewindMemory {
 public:
  explicit FakeMemory(std::uint64_t max_area) : max_area_(max_area) {}
  // The flag is true when the size does not fit, and an area equal to the limit fits.
  Estimate estimate_rewind(std::uint64_t w, std::uint64_t h) const override {
    return {w * h > max_area_, w * h / 10000};
  }
  std::uint64_t memory_limit() const override { return 0; }

 private:
  std::uint64_t max_area_;
};

// Largest first, and all marked as fitting. The memory passed to choose_kept has the last word:
// the result below marks two of these as not fitting.
std::vector<RewindEstimate> sizes() {
  return {{3840, 2160, 60, 400, true}, {1920, 1080, 60, 150, true}, {1280, 720, 30, 70, true}};
}

TEST(PictureRefresh, KeptSizeWalk) {
  struct Case {
    const char* name;
    std::optional<PictureSize> chosen;
    std::uint64_t memory_area;
    PictureSize kept;
    bool lowered;
  };
  // The walk starts at the largest tier no bigger than the choice, or at the smallest tier if all
  // are bigger, and goes down until one fits. Only steps forced by memory count as lowered:
  // 2560x1440 lands on 1080 without it. If nothing fits, the smallest tier is kept anyway.
  const std::vector<Case> cases = {
      {"no choice, memory holds the largest", std::nullopt, 3840 * 2160, {3840, 2160}, false},
      {"no choice, memory holds 1080", std::nullopt, 1920 * 1080, {1920, 1080}, false},
      {"1080 chosen, memory holds only 720", PictureSize{1920, 1080}, 1280 * 720, {1280, 720}, true},
      {"1080 chosen and held", PictureSize{1920, 1080}, 3840 * 2160, {1920, 1080}, false},
      {"a size between tiers", PictureSize{2560, 1440}, 3840 * 2160, {1920, 1080}, false},
      {"smaller than every tier", PictureSize{640, 360}, 3840 * 2160, {1280, 720}, false},
      {"nothing fits, 1080 chosen", PictureSize{1920, 1080}, 100, {1280, 720}, true},
      {"nothing fits, 720 chosen", PictureSize{1280, 720}, 100, {1280, 720}, false},
  };
  for (const auto& c : cases) {
    const FakeMemory memory(c.memory_area);
    const auto out = choose_kept(sizes(), c.chosen, memory);
    EXPECT_EQ(out.kept, c.kept) << c.name;
    EXPECT_EQ(out.lowered, c.lowered) << c.name;
    // The cost comes from the memory's estimate and not from the tier list: 1280x720 gives 92,
    // where the list says 70.
    EXPECT_EQ(out.memory_mb, c.kept.first * c.kept.second / 10000) << c.name;
  }
  const auto small = choose_kept(sizes(), PictureSize{1920, 1080}, FakeMemory(1280 * 720));
  // Each size keeps the rate it is kept at.
  EXPECT_EQ(small.sizes, (std::vector<RewindSize>{{3840, 2160, 400, false, 60}, {1920, 1080, 150, false, 60},
                                                  {1280, 720, 70, true, 30}}));
  // With no tiers there is nothing to fall back on, so the result stays at its defaults.
  EXPECT_EQ(choose_kept({}, std::nullopt, FakeMemory(1)), KeptRewind{});
}

TEST(PictureRefresh, RewindIsReSetOnlyWhenTheKeptSizeChanges) {
  const PictureSize a{1920, 1080}, b{1280, 720};
  EXPECT_FALSE(kept_size_changed(a, a));
  EXPECT_FALSE(kept_size_changed(std::nullopt, std::nullopt));
  EXPECT_TRUE(kept_size_changed(a, b));
  // Gaining a first size and losing the last one both count as changes; only two equal or two
  // empty values do not.
  EXPECT_TRUE(kept_size_changed(std::nullopt, a));
  EXPECT_TRUE(kept_size_changed(a, std::nullopt));
}

}  // namespace
}  // namespace brindlet_app_host
