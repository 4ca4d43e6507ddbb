// The decoder probe: every embedded test picture decodes to its variant and
// shows its bars; the stored record is written exactly and read strictly; the
// probe order, its gates and the cache follow the machine key.
#include "brindlet_player_decode/probe.hpp"

#include "support/ffmpeg_trace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brindlet_player_decode {
namespace {

namespace fs = std::filesystem;

TEST(ProbeVariants, NumbersAndOrder) {
  const std::uint32_t numbers[] = {0x000100, 0x000101, 0x000200, 0x010200, 0x000201,
                                   0x010201, 0x000300, 0x010300, 0x000301, 0x010301};
  for (std::size_t i = 0; i < kVariants.size(); ++i) EXPECT_EQ(kVariants[i].number(), numbers[i]) << i;
}

// On this computer every variant decodes: the stream gives a 512 × 256 picture
// of its own chroma and depth whose bars read the expected values.
TEST(ProbeVariants, EveryTestStreamDecodesToItsVariant) {
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    const Variant v = kVariants[i];
    SCOPED_TRACE(fmt::format("variant {:06x}", v.number()));
    ASSERT_FALSE(pattern::test_stream(i).empty());
    VtDecoder decoder(v.codec);
    DecodeInput in;
    in.data = pattern::test_stream(i);
    auto frame = decoder.decode(in);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());
    const DecodedFrame& f = **frame;
    EXPECT_EQ(f.yuv444, v.yuv444);
    EXPECT_EQ(f.ten_bit, v.ten_bit);
    auto planes = read_back_planes(f.image, f.yuv444, f.ten_bit, f.display_width, f.display_height);
    ASSERT_TRUE(planes.has_value()) << planes.error();
    EXPECT_EQ(planes->width, 512u);
    EXPECT_EQ(planes->height, 256u);
    const auto& expected = v.ten_bit ? pattern::kExpected10 : pattern::kExpected8;
    const int tolerance = v.ten_bit ? 48 : 12;
    for (std::size_t c = 0; c < 4; ++c)
      EXPECT_NEAR(planes->luma[32 * 512 + pattern::kColumns[c]], expected[c], tolerance) << "column " << c;
    EXPECT_TRUE(probe_variant(v));
  }
}

TEST(ProbeVariants, ExpectedValuesFollowTheGreys) {
  // round((219 G + 16) 2^(depth-8)) for bars 1, 3, 5, 7.
  const double g10[] = {0.06233686566, 0.2996990924, 0.5806888810, 1.0};
  for (std::size_t i = 0; i < 4; ++i) {
    const double g8 = (2.0 * static_cast<double>(i) + 1) / 7;
    EXPECT_EQ(pattern::kExpected8[i], static_cast<int>(219 * g8 + 16 + 0.5));
    EXPECT_EQ(pattern::kExpected10[i], static_cast<int>((219 * g10[i] + 16) * 4 + 0.5));
  }
}

TEST(ProbePattern, BarsWithinTolerance) {
  struct Case {
    std::uint8_t depth;
    int shift;  // added to every sample read
    bool match;
  };
  for (const Case c : {Case{8, 0, true}, Case{8, 12, true}, Case{8, -12, true}, Case{8, 13, false},
                       Case{8, -13, false}, Case{10, 48, true}, Case{10, -48, true}, Case{10, 49, false}}) {
    std::vector<std::uint16_t> luma(512 * 256, 0);
    const auto& expected = c.depth == 10 ? pattern::kExpected10 : pattern::kExpected8;
    for (std::size_t i = 0; i < 4; ++i)
      luma[32 * 512 + pattern::kColumns[i]] = static_cast<std::uint16_t>(expected[i] + c.shift);
    EXPECT_EQ(pattern::bars_match(luma, 512, c.depth), c.match) << int{c.depth} << " " << c.shift;
  }
  EXPECT_FALSE(pattern::bars_match(std::vector<std::uint16_t>(64 * 64), 64, 8));  // too small a picture
}

MemoryPicture picture(std::uint32_t w, std::uint32_t h, bool yuv444, std::uint8_t depth) {
  MemoryPicture p;
  p.width = w;
  p.height = h;
  p.yuv444 = yuv444;
  p.bit_depth = depth;
  const std::uint32_t cw = yuv444 ? w : (w + 1) / 2, ch = yuv444 ? h : (h + 1) / 2;
  p.y.resize(std::size_t{w} * h);
  p.cb.resize(std::size_t{cw} * ch);
  p.cr.resize(std::size_t{cw} * ch);
  for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint16_t>(i % 251);
  for (std::size_t i = 0; i < p.cb.size(); ++i) p.cb[i] = static_cast<std::uint16_t>(i % 241);
  for (std::size_t i = 0; i < p.cr.size(); ++i) p.cr[i] = static_cast<std::uint16_t>(i % 239);
  return p;
}

TEST(ReadBackPlanes, CopiesTheAskedSizeRowByRow) {
  DecodedImage image{std::make_shared<MemoryPicture>(picture(10, 6, false, 8))};
  auto planes = read_back_planes(image, false, false, 9, 5);  // odd: chroma 5 × 3
  ASSERT_TRUE(planes.has_value()) << planes.error();
  ASSERT_EQ(planes->luma.size(), 45u);
  ASSERT_EQ(planes->cb.size(), 15u);
  EXPECT_EQ(planes->luma[9], image.memory->y[10]);     // row 1 starts at the picture's row 1
  EXPECT_EQ(planes->cb[5], image.memory->cb[5]);       // chroma stride 5 in both
  EXPECT_EQ(planes->cr[14], image.memory->cr[14]);
  EXPECT_EQ(planes->depth, 8);
  EXPECT_FALSE(planes->yuv444);
}

TEST(ReadBackPlanes, Refusals) {
  DecodedImage image{std::make_shared<MemoryPicture>(picture(16, 16, true, 10))};
  EXPECT_FALSE(read_back_planes(DecodedImage{}, true, true, 16, 16).has_value());  // not the decoder's picture
  EXPECT_FALSE(read_back_planes(image, false, true, 16, 16).has_value());          // other chroma
  EXPECT_FALSE(read_back_planes(image, true, false, 16, 16).has_value());          // other depth
  EXPECT_FALSE(read_back_planes(image, true, true, 17, 16).has_value());           // larger than the picture
  EXPECT_FALSE(read_back_planes(image, true, true, 0, 16).has_value());
  auto torn = std::make_shared<MemoryPicture>(picture(16, 16, true, 10));
  torn->cr.resize(10);  // a plane shorter than its size says
  EXPECT_FALSE(read_back_planes(DecodedImage{torn}, true, true, 16, 16).has_value());
}

// The whole probe on this computer: every variant passes, the record is stored
// under this computer's key, the join trace shows the probe and then the hit.
TEST(ProbeDecodersHere, ProbesStoresAndTraces) {
  const fs::path dir = testing::make_temp_dir("probe-here");
  ASSERT_FALSE(dir.empty());
  ::setenv("BRINDLET_JOIN_TRACE", "1", 1);  // read once, at the first stage of this process
  ::testing::internal::CaptureStderr();
  const DecoderCaps first = probe_decoders(dir);
  const DecoderCaps second = probe_decoders(dir);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  const auto all = DecoderCaps::from_results({true, true, true, true, true, true, true, true, true, true});
  EXPECT_EQ(first, all);
  EXPECT_EQ(second, all);
  std::ifstream in(dir / "decoder-probe.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, write_cached({*probe_key(machine_facts()), {true, true, true, true, true, true, true, true, true, true}}));
  const auto start = trace.find("join_trace stage=probe_start unix_us=");
  const auto complete = trace.find("join_trace stage=probe_complete unix_us=");
  const auto hit = trace.find("join_trace stage=probe_cache_hit unix_us=");
  EXPECT_NE(start, std::string::npos) << trace;
  EXPECT_LT(start, complete);
  EXPECT_LT(complete, hit);
  EXPECT_NE(hit, std::string::npos) << trace;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlet_player_decode
