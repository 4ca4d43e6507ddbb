// The SPS rewrite for immediate output: what it adds, what it keeps bit for bit,
// when it leaves the SPS alone, and its escaping.
#include "brindlet_player_decode/h264.hpp"
#include "support/sps_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlet_player_decode {
namespace {

using testing::Bytes;
using testing::SpsFields;
using testing::VuiFields;

H264Sps rewrite_parse(const Bytes& payload) {
  auto sps = h264::parse_sps(payload);
  EXPECT_TRUE(sps.has_value()) << (sps ? "" : sps.error().text());
  return sps.value_or(H264Sps{});
}

// The rewritten payload, after checking that it parses to the received SPS but
// for the bitstream restriction, which now asks for no reordering.
Bytes rewrite_checked(const SpsFields& given, std::uint32_t target) {
  const Bytes nal = testing::sps_nal(given);
  auto out = h264::sps_without_reordering(nal);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->front(), nal.front());
  const Bytes payload(out->begin() + 1, out->end());
  H264Sps before = rewrite_parse(Bytes(nal.begin() + 1, nal.end()));
  H264Sps after = rewrite_parse(payload);
  EXPECT_TRUE(after.vui.has_value());
  if (!after.vui) return payload;
  EXPECT_TRUE(after.vui->bitstream_restriction_flag);
  EXPECT_EQ(after.vui->max_num_reorder_frames, 0u);
  EXPECT_EQ(after.vui->max_dec_frame_buffering, target);
  H264Vui expected = before.vui.value_or(H264Vui{});
  expected.bitstream_restriction_flag = true;
  expected.max_num_reorder_frames = 0;
  expected.max_dec_frame_buffering = target;
  EXPECT_EQ(*after.vui, expected);
  before.vui.reset();
  after.vui.reset();
  EXPECT_EQ(after, before);
  return payload;
}

// ue(v) of k as a text of 0s and 1s.
std::string ue_bits(std::uint32_t k) {
  std::string value;
  for (std::uint64_t v = std::uint64_t{k} + 1; v != 0; v >>= 1) value.insert(value.begin(), (v & 1) ? '1' : '0');
  return std::string(value.size() - 1, '0') + value;
}

// A 1 stop bit and zeros up to the byte boundary, after `bits` bits.
std::string trailing(std::uint64_t bits) {
  std::string s = "1";
  while ((bits + s.size()) % 8 != 0) s.push_back('0');
  return s;
}

const std::string kOpenLimits = "1" + ue_bits(2) + ue_bits(1) + ue_bits(15) + ue_bits(15);

TEST(SpsRewrite, NoVuiGainsTheFixedOne) {
  SpsFields given;
  given.max_num_ref_frames = 1;
  testing::Positions at;
  const Bytes original = testing::sps_payload(given, &at);
  const Bytes payload = rewrite_checked(given, 1);
  const std::string before = testing::rbsp_bits(original, 0).substr(0, at.vui_flag);
  const std::string after = testing::rbsp_bits(payload, 0);
  EXPECT_EQ(after.substr(0, at.vui_flag), before);
  const std::string vui = "1" "00000" "00" "0" "1" + kOpenLimits + ue_bits(0) + ue_bits(1);
  EXPECT_EQ(after.substr(at.vui_flag), vui + trailing(at.vui_flag + vui.size()));
}

TEST(SpsRewrite, NoReferenceFramesStillBufferOne) {
  SpsFields given;
  given.max_num_ref_frames = 0;
  rewrite_checked(given, 1);
  given.vui = VuiFields{};
  given.vui->restriction = testing::RestrictionFields{};
  given.vui->restriction->max_dec_frame_buffering = 0;
  rewrite_checked(given, 1);
}

TEST(SpsRewrite, AlreadyRightIsLeftAlone) {
  SpsFields given;
  given.max_num_ref_frames = 4;
  given.vui = VuiFields{};
  given.vui->restriction = testing::RestrictionFields{};
  given.vui->restriction->max_dec_frame_buffering = 4;
  EXPECT_FALSE(h264::sps_without_reordering(testing::sps_nal(given)).has_value());
  given.max_num_ref_frames = 0;
  given.vui->restriction->max_dec_frame_buffering = 1;
  EXPECT_FALSE(h264::sps_without_reordering(testing::sps_nal(given)).has_value());
  // Either value off, and it is rewritten.
  given.vui->restriction->max_num_reorder_frames = 1;
  rewrite_checked(given, 1);
}

TEST(SpsRewrite, TimingAndHrdKeptBitForBit) {
  SpsFields given;
  given.max_num_ref_frames = 3;
  given.vui = VuiFields{};
  given.vui->aspect_ratio_idc = 255;
  given.vui->signal = VuiFields::Signal{5, true, std::array<std::uint8_t, 3>{9, 18, 9}};
  given.vui->chroma_loc = std::array<std::uint32_t, 2>{2, 3};
  given.vui->timing = VuiFields::Timing{1001, 60000, true};
  given.vui->nal_hrd = testing::HrdFields{};
  given.vui->nal_hrd->cpb_cnt_minus1 = 2;
  given.vui->low_delay_hrd_flag = true;
  given.vui->pic_struct_present_flag = true;
  testing::Positions at;
  const Bytes original = testing::sps_payload(given, &at);
  const Bytes payload = rewrite_checked(given, 3);
  const std::string after = testing::rbsp_bits(payload, 0);
  EXPECT_EQ(after.substr(0, at.restriction_flag), testing::rbsp_bits(original, 0).substr(0, at.restriction_flag));
  const std::string tail = "1" + kOpenLimits + ue_bits(0) + ue_bits(3);
  EXPECT_EQ(after.substr(at.restriction_flag), tail + trailing(at.restriction_flag + tail.size()));
}

TEST(SpsRewrite, ReorderingRemovedMotionLimitsKept) {
  SpsFields given;
  given.max_num_ref_frames = 2;
  given.vui = VuiFields{};
  given.vui->restriction = testing::RestrictionFields{false, 3, 4, 10, 11, 2, 4};
  testing::Positions at;
  testing::sps_payload(given, &at);
  const Bytes payload = rewrite_checked(given, 2);
  const std::string limits = "0" + ue_bits(3) + ue_bits(4) + ue_bits(10) + ue_bits(11);
  const std::string tail = "1" + limits + ue_bits(0) + ue_bits(2);
  EXPECT_EQ(testing::rbsp_bits(payload, at.restriction_flag), tail + trailing(at.restriction_flag + tail.size()));
}

bool has(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(SpsRewrite, NewStartCodeIsEscaped) {
  // A time_scale of 2^23 and the four empty flags after it put 27 zero bits
  // before the restriction flag; with the flag as the last bit of a byte, the
  // rewrite's flag of 1 makes the bytes 00 00 01 after a non-zero byte.
  SpsFields given;
  given.vui = VuiFields{};
  given.vui->timing = VuiFields::Timing{1, 1u << 23, false};
  testing::Positions at;
  // Every ue(v) has an odd length: the overscan flags move the position by one.
  for (std::uint32_t id = 0; id < 64 && at.restriction_flag % 8 != 7; ++id) {
    given.seq_parameter_set_id = id % 32;
    given.vui->overscan_appropriate_flag.reset();
    if (id >= 32) given.vui->overscan_appropriate_flag = false;
    testing::sps_payload(given, &at);
  }
  ASSERT_EQ(at.restriction_flag % 8, 7u);
  const Bytes payload = rewrite_checked(given, 1);
  EXPECT_TRUE(has(payload, {0, 0, 3, 1}));
  for (std::uint8_t low : {0, 1, 2}) EXPECT_FALSE(has(payload, {0, 0, low})) << int(low);
}

TEST(SpsRewrite, UnreadableSpsIsUsedAsReceived) {
  EXPECT_FALSE(h264::sps_without_reordering({}).has_value());
  SpsFields interlaced;
  interlaced.frame_mbs_only_flag = false;
  EXPECT_FALSE(h264::sps_without_reordering(testing::sps_nal(interlaced)).has_value());
  const Bytes cut = testing::sps_nal(SpsFields{});
  EXPECT_FALSE(h264::sps_without_reordering(std::span(cut).first(4)).has_value());
}

}  // namespace
}  // namespace brindlet_player_decode
