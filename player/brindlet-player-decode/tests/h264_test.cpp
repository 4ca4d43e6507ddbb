// The H.264 SPS reader: profiles, sizes and cropping, picture order counts,
// scaling lists, the VUI, every refusal, and the colour it gives.
#include "brindlet_player_decode/h264.hpp"
#include "support/sps_builder.hpp"

#include <gtest/gtest.h>

namespace brindlet_player_decode {
namespace {

using testing::Bytes;
using testing::SpsFields;
using testing::VuiFields;

// A refusal is recorded with the reader's own text and a default H264Sps comes back, so the
// calling test runs on and its later comparisons may fail too. It has to be EXPECT rather than
// ASSERT, because the fatal macros only work in functions that return void.
H264Sps parse_ok(const SpsFields& given) {
  auto sps = h264::parse_sps(testing::sps_payload(given));
  EXPECT_TRUE(sps.has_value()) << (sps ? "" : sps.error().text());
  return sps.value_or(H264Sps{});
}

TEST(H264Sps, BaselineHasNoChromaOrDepthFields) {
  SpsFields given;
  given.profile_idc = 66;
  given.constraint_flags = 0xC0;
  given.level_idc = 30;
  given.seq_parameter_set_id = 3;
  given.chroma_format_idc = 3;  // not written for Baseline
  given.bit_depth_luma_minus8 = 2;
  given.pic_order_cnt_type = 2;
  given.max_num_ref_frames = 3;
  given.log2_max_frame_num_minus4 = 12;
  testing::Positions at;
  // The positions that the builder notes in `at` are needed below, so this calls the reader
  // directly instead of going through parse_ok.
  const H264Sps sps = [&] {
    auto got = h264::parse_sps(testing::sps_payload(given, &at));
    EXPECT_TRUE(got.has_value());
    return got.value_or(H264Sps{});
  }();
  EXPECT_EQ(sps.profile_idc, 66);
  EXPECT_EQ(sps.constraint_flags, 0xC0);
  EXPECT_EQ(sps.level_idc, 30);
  EXPECT_EQ(sps.seq_parameter_set_id, 3u);
  // The builder was given 3, but a Baseline SPS has no such field, so the reader must fill in 1
  // (4:2:0) itself. The same goes for the luma depth below: 8, not 8 + 2.
  EXPECT_EQ(sps.chroma_format_idc, 1u);
  EXPECT_EQ(sps.bit_depth_luma, 8);
  EXPECT_EQ(sps.bit_depth_chroma, 8);
  EXPECT_FALSE(sps.seq_scaling_matrix_present_flag);
  // With no scaling matrix in the stream the lists must still be usable, so each entry is the flat
  // value 16.
  EXPECT_EQ(sps.scaling_4x4[5], (std::array<std::uint8_t, 16>{16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                                               16, 16}));
  // The coded 12 plus the fixed 4, which is the top of the allowed range; the refusals below use
  // 13.
  EXPECT_EQ(sps.log2_max_frame_num, 16u);
  EXPECT_EQ(sps.pic_order_cnt_type, 2u);
  // Order count type 2 carries no lsb field, so this 4 is what the reader leaves in place and not
  // something read from the payload.
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb, 4u);
  EXPECT_EQ(sps.max_num_ref_frames, 3u);
  // The width and height are not set above, so they come from the builder's defaults: 10 × 6
  // macroblocks, or 160 × 96 samples. The cropping refusals further down depend on the same size.
  EXPECT_EQ(sps.pic_width_in_mbs, 10u);
  EXPECT_EQ(sps.pic_height_in_map_units, 6u);
  EXPECT_TRUE(sps.direct_8x8_inference_flag);
  // The reader must report the VUI flag at the very position where the builder wrote it, even when
  // the flag is 0 and no VUI follows.
  EXPECT_EQ(sps.vui_position, at.vui_flag);
  EXPECT_FALSE(sps.vui.has_value());
}

TEST(H264Sps, HighProfileSizesAndCropping) {
  struct Case {
    const char* what;
    std::uint32_t chroma, width_mbs_minus1, height_mbs_minus1;
    std::array<std::uint32_t, 4> crop;  // as coded
    std::array<std::uint32_t, 4> luma;  // in luma samples
    std::uint32_t width, height;
  };
  // Sizes are in macroblocks of 16 samples, and a crop unit is as large as the chroma subsampling.
  // In the second row 10 + 1 macroblocks make 176 across and 6 + 1 make 112 down; 4:2:0 doubles
  // the crop {1, 3, 2, 4} to {2, 6, 4, 8}, which leaves 176 - 8 = 168 by 112 - 12 = 100. With
  // 4:2:2 only left and right double, so the height is 112 - 6 = 106.
  const Case cases[] = {
      {"1920x1080 4:2:0", 1, 119, 67, {0, 0, 0, 4}, {0, 0, 0, 8}, 1920, 1080},
      {"4:2:0 on every side", 1, 10, 6, {1, 3, 2, 4}, {2, 6, 4, 8}, 168, 100},
      {"4:2:2 halves only across", 2, 10, 6, {1, 3, 2, 4}, {2, 6, 2, 4}, 168, 106},
      {"4:4:4 in luma samples", 3, 10, 6, {1, 3, 2, 4}, {1, 3, 2, 4}, 172, 106},
      {"4:0:0 in luma samples", 0, 10, 6, {1, 0, 0, 1}, {1, 0, 0, 1}, 175, 111},
      {"the largest picture", 1, 1023, 1023, {0, 0, 0, 0}, {0, 0, 0, 0}, 16384, 16384},
  };
  for (const auto& c : cases) {
    SpsFields given;
    given.chroma_format_idc = c.chroma;
    given.pic_width_in_mbs_minus1 = c.width_mbs_minus1;
    given.pic_height_in_map_units_minus1 = c.height_mbs_minus1;
    given.crop = c.crop;
    const H264Sps sps = parse_ok(given);
    EXPECT_EQ(sps.chroma_format_idc, c.chroma) << c.what;
    // The order is left, right, top, bottom, as in the coded fields. The uneven values in the
    // middle rows make swapped sides show up.
    EXPECT_EQ((std::array<std::uint32_t, 4>{sps.crop_left, sps.crop_right, sps.crop_top, sps.crop_bottom}), c.luma)
        << c.what;
    EXPECT_EQ(sps.display_width(), c.width) << c.what;
    EXPECT_EQ(sps.display_height(), c.height) << c.what;
  }
}

TEST(H264Sps, DepthsAndBypass) {
  SpsFields given;
  // Profile 244 allows 4:4:4, more than 10 bits and the bypass flag. The two depths differ (8 + 6
  // and 8 + 2), so that taking one for the other is noticed.
  given.profile_idc = 244;
  given.chroma_format_idc = 3;
  given.bit_depth_luma_minus8 = 6;
  given.bit_depth_chroma_minus8 = 2;
  given.qpprime_y_zero_transform_bypass_flag = true;
  const H264Sps sps = parse_ok(given);
  EXPECT_EQ(sps.bit_depth_luma, 14);
  EXPECT_EQ(sps.bit_depth_chroma, 10);
  EXPECT_TRUE(sps.qpprime_y_zero_transform_bypass_flag);
}

TEST(H264Sps, EmulationPreventionInTheFirstBytes) {
  SpsFields given;
  // Profile and constraint bytes of zero put 00 00 right at the start of the payload, and the
  // level byte after them is where an inserted 03 has to be recognised.
  given.profile_idc = 0;
  given.constraint_flags = 0;
  given.level_idc = 100;
  given.seq_parameter_set_id = 7;
  given.max_num_ref_frames = 2;
  Bytes payload = testing::sps_payload(given);
  // Guards the layout the insertion relies on: the payload starts at profile_idc, with no NAL
  // header, and the builder has put no 03 before 0x64.
  ASSERT_EQ((Bytes{payload[0], payload[1], payload[2]}), (Bytes{0, 0, 0x64}));
  // A reader that kept this byte would take 3 as the level and find every later field eight bits
  // off.
  payload.insert(payload.begin() + 2, 0x03);  // 00 00 03 64
  auto sps = h264::parse_sps(payload);
  ASSERT_TRUE(sps.has_value()) << sps.error().text();
  EXPECT_EQ(sps->profile_idc, 0);
  EXPECT_EQ(sps->constraint_flags, 0);
  EXPECT_EQ(sps->level_idc, 100);
  EXPECT_EQ(sps->seq_parameter_set_id, 7u);
  EXPECT_EQ(sps->max_num_ref_frames, 2u);

  // A level of 0 right after 00 00: the zero run goes on into the reader, so a
  // 03 that follows is emulation prevention too.
  given.level_idc = 0;
  // The 1 bit ends the run of zeros, so only one 03 is expected near the start.
  given.seq_parameter_set_id = 0;  // ue 1: the next byte starts with a 1 bit
  Bytes zeros = testing::sps_payload(given);
  // Here the builder does the escaping: the three zero bytes of profile, constraints and level
  // come out as 00 00 03 00.
  ASSERT_EQ((Bytes{zeros[0], zeros[1], zeros[2], zeros[3]}), (Bytes{0, 0, 3, 0}));
  auto zero_level = h264::parse_sps(zeros);
  ASSERT_TRUE(zero_level.has_value()) << zero_level.error().text();
  EXPECT_EQ(zero_level->level_idc, 0);
  // A field well behind the removed byte, which comes out right only if the reader kept its place.
  EXPECT_EQ(zero_level->max_num_ref_frames, 2u);
}

TEST(H264Sps, PictureOrderCountTypes) {
  SpsFields one;
  // Type 1 is the one that carries signed offsets and a list of them, so the values mix signs and
  // sizes, up to a long code for -40000.
  one.pic_order_cnt_type = 1;
  one.delta_pic_order_always_zero_flag = true;
  one.offset_for_non_ref_pic = -5;
  one.offset_for_top_to_bottom_field = 7;
  one.offset_for_ref_frame = {1, -2, 300, -40000};
  const H264Sps sps = parse_ok(one);
  EXPECT_EQ(sps.pic_order_cnt_type, 1u);
  EXPECT_TRUE(sps.delta_pic_order_always_zero_flag);
  EXPECT_EQ(sps.offset_for_non_ref_pic, -5);
  EXPECT_EQ(sps.offset_for_top_to_bottom_field, 7);
  EXPECT_EQ(sps.offset_for_ref_frame, (std::vector<std::int32_t>{1, -2, 300, -40000}));
  EXPECT_EQ(sps.max_num_ref_frames, 1u);  // read after the list

  // 255 is the longest cycle the reader accepts; 256 is refused below.
  one.offset_for_ref_frame.assign(255, 3);
  EXPECT_EQ(parse_ok(one).offset_for_ref_frame.size(), 255u);

  SpsFields zero;
  // The largest lsb size: 12 + 4 = 16 bits.
  zero.log2_max_pic_order_cnt_lsb_minus4 = 12;
  EXPECT_EQ(parse_ok(zero).log2_max_pic_order_cnt_lsb, 16u);
}

// Zig-zag scan order of an n×n block, as (row, column) → raster index.
std::vector<std::size_t> zigzag(std::size_t n) {
  std::vector<std::size_t> order;
  // `s` is row + column, the number of the diagonal, from 0 to 2n - 2. Writing the test as s + 1 <
  // 2n keeps the unsigned numbers from going below zero.
  for (std::size_t s = 0; s + 1 < 2 * n; ++s) {
    // The first and last row that diagonal `s` touches inside the block. For n = 4 and s = 5 these
    // are rows 2 and 3; past the main diagonal the low end has to move up, or the column would be
    // outside the block.
    const std::size_t lo = s < n ? 0 : s - n + 1, hi = s < n ? s : n - 1;
    for (std::size_t k = 0; k <= hi - lo; ++k) {
      // Even diagonals run upwards from the highest row, odd ones downwards. For n = 4 this gives
      // 0, then 1, 4, then 8, 5, 2.
      const std::size_t row = s % 2 == 0 ? hi - k : lo + k;
      order.push_back(row * n + (s - row));
    }
  }
  return order;
}

// The matrices below are written by rows, while the reader keeps its lists in coded order, so
// expected defaults pass through here before a comparison. N has to be 16 or 64, since anything
// but 16 is taken as an 8×8 block.
template <std::size_t N>
std::array<std::uint8_t, N> scan(const std::array<std::uint8_t, N>& raster) {
  const auto order = zigzag(N == 16 ? 4 : 8);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = raster[order[i]];
  return out;
}

// The default matrices of the standard, row by row.
const std::array<std::uint8_t, 16> kIntra4 = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const std::array<std::uint8_t, 16> kInter4 = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const std::array<std::uint8_t, 64> kIntra8 = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const std::array<std::uint8_t, 64> kInter8 = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

// Writes a present list that gives `values` (in scan order), stopping early when
// the rest repeats the last value.
template <std::size_t N>
void write_list(BitWriter& w, const std::array<std::uint8_t, N>& values, std::size_t stop_after = N) {
  // The present flag of this list; an absent list is a single 0 bit, which the tests write
  // themselves.
  w.bit(true);
  // The standard starts the prediction at 8, so the first delta is relative to 8 and not to 0.
  int last = 8;
  // The loop takes one step more than `stop_after`, and that step writes a next value of 0, which
  // tells the reader to repeat the last one. With the default of N that step is never reached. For
  // the same reason `values` must not hold a 0 in its coded part.
  for (std::size_t j = 0; j < N && j <= stop_after; ++j) {
    const int next = j == stop_after ? 0 : values[j];
    int delta = next - last;
    // Deltas are coded in -128 to 127 and the reader adds them modulo 256. Going from 8 to 200 is
    // 192, written as -64; going from 254 to 1 is -253, written as 3.
    if (delta > 127) delta -= 256;
    if (delta < -128) delta += 256;
    testing::write_se(w, delta);
    last = next;
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> ramp(std::uint8_t first, std::uint8_t step) {
  std::array<std::uint8_t, N> a{};
  // The cast wraps modulo 256: with first 200 and step 3, entry 18 is 254 and entry 19 is 257 -
  // 256 = 1.
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + step * i);
  return a;
}

TEST(H264Sps, ScalingListsExplicitFallBackAndDefault) {
  const auto explicit0 = ramp<16>(4, 7);     // passes 255 on its way: deltas wrap
  const auto repeat4 = ramp<16>(30, 1);      // only the first 5 coded, then the last repeats
  const auto explicit7 = ramp<64>(200, 3);   // wraps past 255
  SpsFields given;
  // The callback must write one entry for each list the reader expects, eight here and twelve for
  // 4:4:4. One too few or too many would shift all the fields that follow.
  given.scaling = [&](BitWriter& w) {
    write_list(w, explicit0);     // 0: explicit
    w.bit(false);                 // 1: copies 0
    w.bit(true), w.ue(0);         // 2: delta 0 → next 8; then ...
    // Fifteen zero deltas keep the value at 8, so the list is coded in full yet flat, which
    // differs from both a copy and a default.
    for (int j = 1; j < 16; ++j) testing::write_se(w, 0);
    w.bit(false);                 // 3: default inter
    write_list(w, repeat4, 5);    // 4: five values, then the fifth repeats
    w.bit(true), testing::write_se(w, -8);  // 5: next = 0 at once: default inter
    w.bit(false);                 // 6: default 8×8 intra
    write_list(w, explicit7);     // 7: explicit
  };
  const H264Sps sps = parse_ok(given);
  EXPECT_TRUE(sps.seq_scaling_matrix_present_flag);
  EXPECT_EQ(sps.scaling_4x4[0], explicit0);
  EXPECT_EQ(sps.scaling_4x4[1], explicit0);
  EXPECT_EQ(sps.scaling_4x4[2], (std::array<std::uint8_t, 16>{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(sps.scaling_4x4[3], scan(kInter4));
  auto expect4 = repeat4;
  // Values 30 to 34 were coded, so entries 5 to 15 must all be 34 and not go on with the ramp.
  for (std::size_t j = 5; j < 16; ++j) expect4[j] = repeat4[4];
  EXPECT_EQ(sps.scaling_4x4[4], expect4);
  EXPECT_EQ(sps.scaling_4x4[5], scan(kInter4));
  EXPECT_EQ(sps.scaling_8x8[0], scan(kIntra8));
  EXPECT_EQ(sps.scaling_8x8[1], explicit7);
  EXPECT_EQ(parse_ok(given).max_num_ref_frames, 1u);  // the rest read in the right place
}

// With 4:4:4 there are six 8×8 lists, intra and inter taking turns for Y, Cb and Cr. An absent one
// copies the list two places back, of the same kind, and only the first of each kind falls back to
// the default.
TEST(H264Sps, ScalingListsOf444FallBackBetweenColours) {
  SpsFields given;
  given.profile_idc = 244;
  given.chroma_format_idc = 3;
  const auto intra_y = ramp<64>(10, 1);
  given.scaling = [&](BitWriter& w) {
    for (int i = 0; i < 6; ++i) w.bit(false);  // 4×4: defaults and copies
    write_list(w, intra_y);                    // 6: intra Y
    w.bit(false);                              // 7: default inter
    w.bit(false);                              // 8: intra Cb copies intra Y
    w.bit(false);                              // 9: inter Cb copies inter Y
    w.bit(true), testing::write_se(w, -8);     // 10: default intra
    w.bit(false);                              // 11: inter Cr copies inter Cb
  };
  const H264Sps sps = parse_ok(given);
  EXPECT_EQ(sps.scaling_4x4[0], scan(kIntra4));
  EXPECT_EQ(sps.scaling_4x4[2], scan(kIntra4));
  EXPECT_EQ(sps.scaling_4x4[4], scan(kInter4));
  EXPECT_EQ(sps.scaling_8x8[0], intra_y);
  EXPECT_EQ(sps.scaling_8x8[2], intra_y);
  // The list just before of this kind holds intra_y, so getting the default here shows that a
  // first delta of -8 selects it and does not copy.
  EXPECT_EQ(sps.scaling_8x8[4], scan(kIntra8));
  EXPECT_EQ(sps.scaling_8x8[1], scan(kInter8));
  EXPECT_EQ(sps.scaling_8x8[3], scan(kInter8));
  EXPECT_EQ(sps.scaling_8x8[5], scan(kInter8));
}

TEST(H264Sps, Vui) {
  SpsFields given;
  VuiFields vui;
  // 255 means the sample aspect ratio is written out as two extra numbers, which the reader must
  // step over.
  vui.aspect_ratio_idc = 255;
  vui.overscan_appropriate_flag = true;
  vui.signal = VuiFields::Signal{5, true, std::array<std::uint8_t, 3>{9, 16, 9}};
  vui.chroma_loc = std::array<std::uint32_t, 2>{4, 5};
  vui.timing = VuiFields::Timing{};
  vui.nal_hrd = testing::HrdFields{};
  // The second HRD has the full 32 entries, each of which must be passed over to reach the flags
  // behind it.
  vui.vcl_hrd = testing::HrdFields{.cpb_cnt_minus1 = 31};
  vui.low_delay_hrd_flag = true;
  vui.pic_struct_present_flag = true;
  // The restriction fields come last in the VUI, so right values here also show that everything
  // before them was read at its proper length. 16 is the largest count accepted.
  vui.restriction = testing::RestrictionFields{.max_num_reorder_frames = 16, .max_dec_frame_buffering = 16};
  given.vui = vui;
  const H264Sps sps = parse_ok(given);
  ASSERT_TRUE(sps.vui.has_value());
  // Whole records are compared, so any field not named here must still have its default value.
  EXPECT_EQ(*sps.vui, (H264Vui{.chroma_loc_info_present_flag = true,
                               .chroma_sample_loc_type_top_field = 4,
                               .video_signal_type_present_flag = true,
                               .video_full_range_flag = true,
                               .colour_description_present_flag = true,
                               .colour_primaries = 9,
                               .transfer_characteristics = 16,
                               .matrix_coefficients = 9,
                               .bitstream_restriction_flag = true,
                               .max_num_reorder_frames = 16,
                               .max_dec_frame_buffering = 16}));

  // An empty VUI: nothing present.
  given.vui = VuiFields{};
  // An optional without a value never equals a record, so this also checks that the VUI counts as
  // present.
  EXPECT_EQ(parse_ok(given).vui, H264Vui{});
}

TEST(H264Sps, Refusals) {
  struct Case {
    const char* what;
    std::function<void(SpsFields&)> change;
    std::string text;
  };
  const std::string range = "H.264 bitstream: syntax element out of range: ";
  // Turns a change to the VUI into a change to the SPS by adding an empty VUI first. `f` is
  // captured by value because the returned lambda outlives this call.
  auto vui = [](std::function<void(VuiFields&)> f) {
    return [f](SpsFields& s) {
      s.vui = VuiFields{};
      f(*s.vui);
    };
  };
  // Each row spoils an otherwise valid SPS. Several values lie one past what is accepted above,
  // such as 1024 after 1023 macroblocks. The crop rows remove exactly the default picture, (40 +
  // 40) × 2 = 160 across and (24 + 24) × 2 = 96 down, so leaving nothing is refused as well. An
  // offset of 8193 is reported as an offset, so its range is checked before the sum.
  const Case cases[] = {
      {"sps id", [](SpsFields& s) { s.seq_parameter_set_id = 32; }, range + "seq_parameter_set_id"},
      {"chroma format", [](SpsFields& s) { s.chroma_format_idc = 4; }, range + "chroma_format_idc"},
      {"separate planes", [](SpsFields& s) { s.chroma_format_idc = 3, s.separate_colour_plane_flag = true; },
       "H.264 stream not supported: separate_colour_plane_flag"},
      {"luma depth", [](SpsFields& s) { s.bit_depth_luma_minus8 = 7; }, range + "bit_depth_luma_minus8"},
      {"chroma depth", [](SpsFields& s) { s.bit_depth_chroma_minus8 = 7; }, range + "bit_depth_chroma_minus8"},
      {"delta scale", [](SpsFields& s) { s.scaling = [](BitWriter& w) { w.bit(true), testing::write_se(w, 128); }; },
       range + "delta_scale"},
      {"frame num", [](SpsFields& s) { s.log2_max_frame_num_minus4 = 13; }, range + "log2_max_frame_num_minus4"},
      {"poc type", [](SpsFields& s) { s.pic_order_cnt_type = 3; }, range + "pic_order_cnt_type"},
      {"poc lsb", [](SpsFields& s) { s.log2_max_pic_order_cnt_lsb_minus4 = 13; },
       range + "log2_max_pic_order_cnt_lsb_minus4"},
      {"poc cycle", [](SpsFields& s) { s.pic_order_cnt_type = 1, s.cycle_count = 256; },
       range + "num_ref_frames_in_pic_order_cnt_cycle"},
      {"reference frames", [](SpsFields& s) { s.max_num_ref_frames = 17; }, range + "max_num_ref_frames"},
      {"width", [](SpsFields& s) { s.pic_width_in_mbs_minus1 = 1024; }, range + "pic_width_in_mbs_minus1"},
      {"height", [](SpsFields& s) { s.pic_height_in_map_units_minus1 = 1024; },
       range + "pic_height_in_map_units_minus1"},
      {"interlaced", [](SpsFields& s) { s.frame_mbs_only_flag = false; },
       "H.264 stream not supported: interlaced coding (frame_mbs_only_flag = 0)"},
      {"crop offset", [](SpsFields& s) { s.crop = std::array<std::uint32_t, 4>{0, 8193, 0, 0}; },
       range + "frame_crop_offset"},
      {"crop width", [](SpsFields& s) { s.crop = std::array<std::uint32_t, 4>{40, 40, 0, 0}; },
       range + "frame cropping larger than the picture"},
      {"crop height", [](SpsFields& s) { s.crop = std::array<std::uint32_t, 4>{0, 0, 24, 24}; },
       range + "frame cropping larger than the picture"},
      {"chroma top", vui([](VuiFields& v) { v.chroma_loc = std::array<std::uint32_t, 2>{6, 0}; }),
       range + "chroma_sample_loc_type_top_field"},
      {"chroma bottom", vui([](VuiFields& v) { v.chroma_loc = std::array<std::uint32_t, 2>{0, 6}; }),
       range + "chroma_sample_loc_type_bottom_field"},
      {"cpb count", vui([](VuiFields& v) { v.nal_hrd = testing::HrdFields{.cpb_cnt_minus1 = 32}; }),
       range + "cpb_cnt_minus1"},
      {"reorder", vui([](VuiFields& v) { v.restriction = testing::RestrictionFields{.max_num_reorder_frames = 17}; }),
       range + "max_num_reorder_frames"},
      {"buffering", vui([](VuiFields& v) { v.restriction = testing::RestrictionFields{.max_dec_frame_buffering = 17}; }),
       range + "max_dec_frame_buffering"},
  };
  for (const auto& c : cases) {
    SpsFields given;
    c.change(given);
    auto sps = h264::parse_sps(testing::sps_payload(given));
    // Fatal, because error() below may only be called when there is no value.
    ASSERT_FALSE(sps.has_value()) << c.what;
    EXPECT_EQ(sps.error().text(), c.text) << c.what;
  }
}

TEST(H264Sps, TruncatedAnywhere) {
  // The last one has three bytes, but its 03 is emulation prevention, so only two remain and the
  // level is missing.
  for (const Bytes& tiny : {Bytes{}, Bytes{100}, Bytes{100, 0}, Bytes{0, 0, 3}}) {
    auto sps = h264::parse_sps(tiny);
    ASSERT_FALSE(sps.has_value());
    EXPECT_EQ(sps.error().text(), "H.264 bitstream: bitstream truncated");
  }
  // Every cut of a full SPS before its last VUI element fails as truncated.
  SpsFields given;
  given.vui = VuiFields{};
  given.vui->timing = VuiFields::Timing{};
  given.vui->nal_hrd = testing::HrdFields{};
  given.vui->restriction = testing::RestrictionFields{};
  testing::Positions at;
  const Bytes payload = testing::sps_payload(given, &at);
  // The uncut payload must parse, or the failures in the loop would prove nothing about the cuts.
  ASSERT_TRUE(h264::parse_sps(payload).has_value());
  // `at.end` counts bits, so it is rounded up to whole bytes: 81 bits would need 11.
  const std::size_t needed = (at.end + 7) / 8;
  for (std::size_t n = 0; n < needed; ++n) {
    auto sps = h264::parse_sps(std::span(payload).first(n));
    ASSERT_FALSE(sps.has_value()) << n;
    EXPECT_EQ(sps.error().bit, BitError::truncated()) << n;
  }
}

TEST(H264Sps, ColorOf) {
  struct Case {
    const char* what;
    std::optional<VuiFields> vui;
    StreamColor color;
  };
  // Without `colour` the signal type is present but has no colour description, so only the range
  // can be known.
  auto signal = [](bool full, std::optional<std::array<std::uint8_t, 3>> colour) {
    VuiFields v;
    v.signal = VuiFields::Signal{5, full, colour};
    return v;
  };
  // In the full records the first six numbers are pairs, a flag and a code, for primaries,
  // transfer and matrix. Code 2 means unspecified: its flag is 0 though the code is kept, so {2,
  // 16, 2} becomes 0, 2, 1, 16, 0, 2.
  const Case cases[] = {
      {"no VUI", std::nullopt, StreamColor{}},
      {"VUI without signal type or location", VuiFields{}, StreamColor{}},
      {"limited range, no colour", signal(false, std::nullopt),
       StreamColor{.range = StreamColor::kRangeLimited}},
      {"full range BT.709",
       signal(true, std::array<std::uint8_t, 3>{1, 1, 1}),
       StreamColor{1, 1, 1, 1, 1, 1, StreamColor::kRangeFull, StreamColor::kLocationUnknown}},
      {"unspecified is not named",
       signal(false, std::array<std::uint8_t, 3>{2, 16, 2}),
       StreamColor{0, 2, 1, 16, 0, 2, StreamColor::kRangeLimited, StreamColor::kLocationUnknown}},
  };
  for (const auto& c : cases) {
    SpsFields given;
    given.vui = c.vui;
    EXPECT_EQ(h264::color_of(parse_ok(given)), c.color) << c.what;
  }
  // Chroma location from the top field's type.
  const std::uint8_t location[6] = {0, 1, 2, 0, 1, 0};
  for (std::uint32_t type = 0; type < 6; ++type) {
    SpsFields given;
    given.vui = VuiFields{};
    // The bottom type always differs from the top one. For top 2 the answer must be 2, while the
    // bottom's 3 would give 0.
    given.vui->chroma_loc = std::array<std::uint32_t, 2>{type, 5 - type};
    EXPECT_EQ(h264::color_of(parse_ok(given)).chroma_location, location[type]) << type;
  }
}

}  // namespace
}  // namespace brindlet_player_decode
