/*
 * Checks the small decisions taken when a viewer joins: which offered video track they get, how
 * fast it is shown, the name they arrive under, whether the scope lets them in, and how they may
 * draw and in which colour. The tests call free functions with literal values and compare the
 * results, so they need no running session and do not depend on one another. Many rows sit at a
 * boundary or set two rules against each other, so a row shows which rule wins.
 */
#include "brindlet_app_host/session/viewer_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindlet_app_host::session {
namespace {

using brindlet_model::CameBy;
using brindlet_model::Scope;

// Leaves `video` unset when neither value is given, so a plain `sub("video.main")` has no video
// parameters at all, while an fps of 0 counts as given and is stored. DisplayRate uses both forms.
brindlet_msp::Subscribe sub(std::string track, std::optional<std::uint32_t> fps = {}, bool data_saver = false) {
  brindlet_msp::Subscribe s;
  s.track = std::move(track);
  if (fps || data_saver) {
    s.video = brindlet_msp::VideoParams{};
    s.video->fps = fps;
    s.video->data_saver = data_saver;
  }
  return s;
}

TEST(ViewerRules, TheVideoTrackFromTheSubscriptionsAndTheOffer) {
  struct Case {
    std::vector<brindlet_msp::Subscribe> subscribe;
    std::vector<std::string> offered;
    std::optional<std::string> track;
  };
  // The picture is given when it is both subscribed and offered. Otherwise the first offered
  // "video." track that is not the picture is taken, so without a subscription "video.guests_720"
  // beats "video.main" by its place in the offer. The last row shows that the dot belongs to the
  // prefix: neither "video" nor "videos.main" counts.
  const std::vector<Case> cases{
      {{sub("video.picture")}, {"video.main", "video.picture", "audio"}, "video.picture"},
      {{sub("video.picture")}, {"video.main", "audio"}, "video.main"},
      {{}, {"audio", "video.picture", "video.guests_720", "video.main"}, "video.guests_720"},
      {{sub("video.main")}, {"audio", "input"}, std::nullopt},
      {{}, {"video", "videos.main", "audio"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_video_track(c.subscribe, c.offered), c.track);
  EXPECT_EQ(tier_of(std::nullopt), "main");
  EXPECT_EQ(tier_of("video.guests_720"), "guests_720");
}

// The host offers the picture in every codec it makes; the default codec's tiers
// have no codec in their names ("main", "guests") and come first.
TEST(ViewerRules, TheClientsCodecsPickAmongTheOfferedPictures) {
  const TierCodecOf codec_of = [](std::string_view tier) -> std::optional<std::string> {
    if (tier == "picture") return "h264";
    if (tier.find("_h264") != std::string_view::npos) return "h264";
    if (tier.find("_av1") != std::string_view::npos) return std::nullopt;  // the host cannot tell
    return "hevc";
  };
  const std::vector<std::string> offered{"video.main",      "video.main_720",      "video.guests", "video.main_h264",
                                         "video.guests_h264", "video.main_av1", "video.picture", "audio"};
  // Puts the codec wish on a "video.main" subscription. With nullopt the video parameters are
  // there but name no codec, which leaves the choice to the list of codecs the client decodes.
  const auto asking = [](std::optional<std::string> codec) {
    brindlet_msp::Subscribe s = sub("video.main");
    s.video = brindlet_msp::VideoParams{};
    s.video->codec = std::move(codec);
    return std::vector{s};
  };
  struct Case {
    const char* what;
    std::vector<brindlet_msp::Subscribe> subscribe;
    std::vector<std::string> decodes;
    std::vector<std::string> offered;
    std::optional<std::string> track;
  };
  // The decode list limits the choice and the wish picks within it: asking for hevc while listing
  // h264 alone gives "video.main_h264". An empty list sets no limit. A tier of unknown codec is
  // not matched, so the av1 wish ends at h264 although "video.main_av1" is offered. If nothing
  // fits, as with "video.guests" and "audio", the viewer still gets a video track instead of none.
  const std::vector<Case> cases{
      {"asks for h264", asking("h264"), {"h264", "hevc"}, offered, "video.main_h264"},
      {"lists h264 only", asking(std::nullopt), {"h264"}, offered, "video.main_h264"},
      {"lists both", asking(std::nullopt), {"h264", "hevc"}, offered, "video.main"},
      {"lists nothing", {}, {}, offered, "video.main"},
      {"asks for a codec not made", asking("av1"), {"h264", "av1"}, offered, "video.main_h264"},
      {"asks for one it does not decode", asking("hevc"), {"h264"}, offered, "video.main_h264"},
      {"asks and lists nothing", asking("h264"), {}, offered, "video.main_h264"},
      {"asks for one it cannot have here", asking("h264"), {"h264"}, {"video.guests", "audio"}, "video.guests"},
      {"a guest asking for h264", asking("h264"), {"h264"}, {"video.guests", "video.guests_720", "video.guests_h264"},
       "video.guests_h264"},
      {"the still picture stays", {sub("video.picture")}, {"h264"}, offered, "video.picture"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_video_track(c.subscribe, c.offered, c.decodes, codec_of), c.track) << c.what;
  }
}

TEST(ViewerRules, DisplayRate) {
  // NaN is neither below nor above any number, so a plain `hz < 1` test would let it through, and
  // converting it or an infinity to an integer is undefined.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<std::string> track;
    float hz;
    std::vector<brindlet_msp::Subscribe> subscribe;
    std::uint32_t rate;
  };
  // A rate below 1 or not finite becomes 60; others are rounded (143.6 to 144) and held at 1000. A
  // subscribed fps can lower the result but not raise it: 144 with 30 gives 30, 24 with 30 stays
  // 24, and 0 is no limit. Data saver brings 120 down to 60. The still picture and a missing track
  // give 0.
  const std::vector<Case> cases{
      {"video.main", 0.0f, {}, 60},
      {"video.main", 0.5f, {}, 60},
      {"video.main", nan, {}, 60},
      {"video.main", inf, {}, 60},
      {"video.main", -inf, {}, 60},
      {"video.main", 1.0f, {}, 1},
      {"video.main", 143.6f, {}, 144},
      {"video.main", 59.5f, {}, 60},
      {"video.main", 5000.0f, {}, 1000},
      {"video.main", 144.0f, {sub("video.main", 30)}, 30},
      {"video.main", 144.0f, {sub("video.main", 0)}, 144},
      {"video.main", 24.0f, {sub("video.main", 30)}, 24},
      {"video.main", 120.0f, {sub("video.main", {}, true)}, 60},
      {"video.main", 120.0f, {sub("audio", 30), sub("video.main", {}, true)}, 60},
      // Only the first video subscription counts.
      {"video.main", 120.0f, {sub("video.main"), sub("video.guests", 30)}, 120},
      {"video.picture", 120.0f, {}, 0},
      {std::nullopt, 120.0f, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz);
    EXPECT_EQ(display_rate(c.track, c.hz, c.subscribe), c.rate);
  }
}

TEST(ViewerRules, TheArrivalName) {
  const std::string fifty = "abcdefghij0123456789ABCDEFGHIJ0123456789klmnopqrst";
  EXPECT_EQ(arrival_name("Pat", "  laptop  "), "Pat");
  EXPECT_EQ(arrival_name("", "  laptop \t"), "laptop");
  // Trimming comes before the cut. The text has 60 characters between its spaces and keeps the
  // first 40; cutting first would spend three of the forty on the leading spaces and leave 37.
  EXPECT_EQ(arrival_name("", "   " + fifty + "0123456789   "), fifty.substr(0, 40));
  // Forty characters, not forty bytes: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "\xc3\xa9";
  // The 45 letters take 90 bytes, and forty of them end at byte 80. A cut at forty bytes would
  // keep only 20.
  EXPECT_EQ(arrival_name("", accents), accents.substr(0, 80));
  EXPECT_EQ(arrival_name("", "   "), "");
}

TEST(ViewerRules, TheScopeDecidesWhoArrives) {
  struct Case {
    Scope scope;
    std::optional<CameBy> came_by;
    bool waiting;
    bool admitted;
  };
  // Off refuses even an own device, and Everyone admits even someone who is waiting. OnlyMe needs
  // an own device that is past its waiting period; an unknown origin is refused there like a
  // friend.
  const std::vector<Case> cases{
      {Scope::Off, CameBy::OwnDevice, false, false},  {Scope::Everyone, CameBy::Friend, false, true},
      {Scope::Everyone, CameBy::Link, true, true},    {Scope::OnlyMe, CameBy::OwnDevice, false, true},
      {Scope::OnlyMe, CameBy::OwnDevice, true, false}, {Scope::OnlyMe, CameBy::Friend, false, false},
      {Scope::OnlyMe, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto outcome = scope_admits(c.scope, c.came_by, c.waiting);
    EXPECT_EQ(outcome.has_value(), c.admitted);
    if (!outcome) {
      EXPECT_EQ(outcome.error().text(), "not_allowed what=person_arrived");
    }
  }
}

TEST(ViewerRules, MarksModeAndColour) {
  // For rows that are present, the last flag lets a friend draw, while the one before it stops an
  // own device that could draw without the last. A squad member gets a mode of their own.
  EXPECT_EQ(marks_mode("owner", {}), MarksMode::may_draw) << "the owner even without a row";
  EXPECT_EQ(marks_mode("f:1", {}), MarksMode::drawing_off);
  EXPECT_EQ(marks_mode("f:1", {true, CameBy::Friend, false, false}), MarksMode::drawing_off);
  EXPECT_EQ(marks_mode("f:1", {true, CameBy::Friend, false, true}), MarksMode::may_draw);
  EXPECT_EQ(marks_mode("q:1", {true, CameBy::Squad, false, true}), MarksMode::squad);
  EXPECT_EQ(marks_mode("d:1", {true, CameBy::OwnDevice, false, false}), MarksMode::may_draw);
  EXPECT_EQ(marks_mode("d:1", {true, CameBy::OwnDevice, true, false}), MarksMode::drawing_off);

  EXPECT_EQ(marks_colour(""), 0u);
  EXPECT_EQ(marks_colour("a"), 97u % 5);
  EXPECT_EQ(marks_colour("ab"), (97u * 31 + 98) % 5);
  // Code points, not bytes: "é" is 233.
  EXPECT_EQ(marks_colour("\xc3\xa9"), 233u % 5);
  // 32-bit wrapping: compute the long text's hash the slow way.
  const std::string long_face(40, 'z');
  // Unsigned arithmetic wraps modulo 2^32, which forty steps of times 31 far exceed, so a wider or
  // signed hash inside `marks_colour` could end on another colour.
  std::uint32_t h = 0;
  for (char c : long_face) h = h * 31u + static_cast<unsigned char>(c);
  EXPECT_EQ(marks_colour(long_face), h % 5);
}

}  // namespace
}  // namespace brindlet_app_host::session
