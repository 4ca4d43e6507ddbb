#include "brindlet_netctl/picture.hpp"

#include <gtest/gtest.h>

namespace brindlet_netctl {
namespace {

TEST(BitrateRange, Table) {
  struct Case {
    std::int32_t lines, fps, codec;
    double aspect;
    std::int32_t min, max;
  };
  const Case cases[] = {
      {1080, 60, 0, 16.0 / 9.0, 8000, 20000},
      {720, 30, 1, 0, 1867, 4667},
      {2160, 60, 2, 0, 18000, 36000},
      {360, 60, 0, 0, 1000, 3000},
      {180, 60, 0, 0, 250, 750},        // below 360: by the square of the height
      {900, 60, 0, 0, 5800, 14500},     // between 720 and 1080 by the square of the height
      {4320, 60, 0, 0, 120000, 240000},  // above 2160
      {1080, 60, -3, 0, 8000, 20000},   // a negative codec index counts as 0
      {0, 0, 0, 0, 0, 0},               // at least 1 line and 1 fps
      {1080, 60, 0, 64.0 / 9.0, 30000, 60000},  // twice as wide: 2160 lines' worth
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitrate_range(c.lines, c.fps, c.codec, c.aspect), std::make_pair(c.min, c.max))
        << c.lines << "@" << c.fps << " codec " << c.codec << " aspect " << c.aspect;
  }
}

TEST(VideoForWire, Table) {
  struct Case {
    std::int32_t wire, fps;
    WireCost cost;
    std::int32_t video;
  };
  const Case cases[] = {
      {10000, 60, {1.25, 22976}, 6897},
      {10000, 60, {1.0, 0}, 10000},
      {3000, 60, {1.25, 22976}, 1297},
      {1500, 60, {1.25, 22976}, 500},   // never below a third
      {10000, 60, {0.5, 0}, 10000},     // per_kbps at least 1, never more than the wire
      {0, 60, {1.25, 22976}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_for_wire(c.wire, c.fps, c.cost), c.video) << c.wire;
  }
}

TEST(FitPicture, Table) {
  struct Case {
    const char* name;
    PictureAsk ask;
    std::int32_t budget;
    PictureFit fit;
  };
  const Case cases[] = {
      {"mode 0 keeps 60 fps", {16.0 / 9, 1080, 60, 0, 0, false}, 5000, {720, 60, 5000, true}},
      {"mode 2 keeps the lines", {16.0 / 9, 1080, 60, 0, 2, false}, 5000, {1080, 30, 5000, true}},
      {"mode 1 balanced", {16.0 / 9, 1080, 60, 0, 1, false}, 5000, {720, 60, 5000, true}},
      {"mode 1 relaxed", {16.0 / 9, 1080, 60, 0, 1, true}, 5500, {1080, 30, 5500, true}},
      {"all of it fits", {16.0 / 9, 1080, 60, 0, 0, false}, 50000, {1080, 60, 20000, true}},
      {"nothing fits", {16.0 / 9, 1080, 60, 0, 0, false}, 500, {360, 30, 500, false}},
      {"nothing fits, mode 2", {16.0 / 9, 1080, 60, 0, 2, false}, 500, {360, 30, 500, false}},
      {"negative budget", {16.0 / 9, 1080, 60, 0, 2, false}, -5, {360, 30, 0, false}},
      {"mode 0 falls back to 30 fps", {16.0 / 9, 1080, 60, 0, 0, false}, 700, {360, 30, 700, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_picture(c.ask, c.budget), c.fit) << c.name;
  }
}

TEST(FitPicture, OnTheWireMeetsTheVideoThatFits) {
  const WireCost cost{1.25, 22976};
  const PictureAsk ask{16.0 / 9, 1080, 60, 0, 0, false};
  // 10000 on the wire at 60 fps leave 6897 of video: 720p60 with all of it.
  EXPECT_EQ(fit_picture_on_wire(ask, 10000, cost, 100000), (PictureFit{720, 60, 6897, true}));
  // The cap holds the bitrate.
  EXPECT_EQ(fit_picture_on_wire(ask, 10000, cost, 4500), (PictureFit{720, 60, 4500, true}));
  // Nothing fits: the fallback's bitrate is the video at the lowest rate, capped.
  EXPECT_EQ(fit_picture_on_wire(ask, 600, cost, 100000), (PictureFit{360, 30, 200, false}));
}

TEST(LimitReasonWords, Table) {
  const std::pair<LimitReason, const char*> cases[] = {
      {LimitReason::none, "none"},         {LimitReason::pc_upload, "pc_upload"},
      {LimitReason::connection, "connection"}, {LimitReason::screen, "screen"},
      {LimitReason::ceiling, "ceiling"},   {LimitReason::client_cap, "client_cap"},
      {LimitReason::network, "network"},   {LimitReason::host, "host"},
      {LimitReason::encoder, "encoder"},   {LimitReason::auto_internet, "auto_internet"},
  };
  for (auto [reason, text] : cases) EXPECT_EQ(word(reason), text);
}

}  // namespace
}  // namespace brindlet_netctl
