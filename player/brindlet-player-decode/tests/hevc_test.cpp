// The HEVC SPS reader: what it keeps, the conformance window, the scaling lists
// with their prediction, short-term sets with inter prediction, the VUI and its
// HRD, the extensions, every bound it enforces, and the colour it gives.
#include "brindlet_player_decode/hevc.hpp"
#include "support/hevc_builder.hpp"
#include "support/sps_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace brindlet_player_decode {
namespace {

using testing::Bytes;
using testing::HevcFields;
using testing::hevc_sps;
using testing::write_se;

// The builder returns a whole NAL unit with its escape bytes in place, so each test also runs the
// reader's unescaping.
std::expected<HevcSps, HevcError> parse(const HevcFields& f) { return hevc::parse_sps(hevc_sps(f)); }

// For tests that expect success. A refusal is reported with the reader's own message and a default
// HevcSps is returned, so the test goes on to its comparisons instead of reading a value that is
// not there.
HevcSps hevc_parse_ok(const HevcFields& f) {
  auto sps = parse(f);
  EXPECT_TRUE(sps.has_value()) << (sps ? "" : sps.error().text());
  return sps.value_or(HevcSps{});
}

// A short-term set written explicitly: negative then positive deltas (the
// coded minus-one values) with their used flags.
struct ExplicitSet {
  // Each delta counts from the picture before it, not from the current one: negative {0, 1} means
  // -1 and then -1 - 2 = -3.
  std::vector<std::pair<std::uint32_t, bool>> negative, positive;
  // Lets a test announce more pictures than it writes, for a reader that must refuse at the count.
  std::optional<std::uint32_t> num_positive;  // written instead of positive.size()
};
void write_explicit(BitWriter& w, const ExplicitSet& s, bool with_prediction_flag) {
  // The first set of an SPS has nothing to be predicted from and carries no such flag, so it is
  // written with false here.
  if (with_prediction_flag) w.bit(false);
  w.ue(static_cast<std::uint32_t>(s.negative.size()));
  w.ue(s.num_positive.value_or(static_cast<std::uint32_t>(s.positive.size())));
  for (auto [d, used] : s.negative) w.ue(d), w.bit(used);
  for (auto [d, used] : s.positive) w.ue(d), w.bit(used);
}
// A predicted set: sign, abs_delta_rps_minus1 and (used, use_delta) per flag.
void write_predicted(BitWriter& w, bool sign, std::uint32_t abs_minus1,
                     const std::vector<std::pair<bool, bool>>& flags) {
  w.bit(true);
  // A set sign makes the delta negative: true with 0 is -1, false with 2 is +3.
  w.bit(sign);
  w.ue(abs_minus1);
  // There must be one pair for each picture of the set before, negative ones first, and one more
  // for that reference itself. One pair too few or too many shifts all that follows.
  for (auto [used, use_delta] : flags) {
    w.bit(used);
    // use_delta is coded only for an unused picture and is otherwise taken as true, so the second
    // half of a {true, x} pair has no effect. {false, false} is what drops a picture.
    if (!used) w.bit(use_delta);
  }
}

std::function<void(BitWriter&)> vui_with(std::function<void(BitWriter&)> signal_and_location,
                                         std::function<void(BitWriter&)> timing = {}) {
  // Captures by copy, since the returned function runs later, inside hevc_sps. The first callback
  // has to write everything from the signal type flag through the chroma location. The optional
  // second one starts right after the timing flag and has to write the HRD flag too.
  return [=](BitWriter& w) {
    // The value 255 is what makes the two 16-bit numbers follow; other aspect ratio codes have
    // none.
    w.bit(true), w.bits(255, 8), w.bits(4, 16), w.bits(3, 16);  // aspect ratio 4:3 as a SAR
    w.bit(true), w.bit(true);                                    // overscan appropriate
    signal_and_location(w);
    w.bits(0, 3);                                  // neutral chroma, field seq, frame-field info
    w.bit(true), w.ue(1), w.ue(2), w.ue(3), w.ue(4);  // default display window
    w.bit(static_cast<bool>(timing));
    if (timing) timing(w);
    // Coded last in the VUI, so a reader that lost its place earlier misreads these values or what
    // comes after them.
    w.bit(true), w.bits(0b011, 3);
    for (std::uint32_t v : {0u, 2u, 1u, 15u, 15u}) w.ue(v);  // bitstream restriction
  };
}

// Nearly every field gets a value of its own, often at the edge of its range, so that a swapped,
// skipped or wrongly sized element shows up in the comparisons further on.
TEST(HevcSps, KeepsWhatTheDecoderNeeds) {
  HevcFields f;
  f.vps_id = 3;
  f.max_sub_layers_minus1 = 2;
  f.nesting = false;
  f.profile_idc = 2;
  // One pair for each sub-layer below the highest, here two. Nothing of them is compared, but they
  // have to be skipped exactly for the SPS id and all after it to be right.
  f.sub_layer_present = {{true, true}, {false, true}};
  f.sps_id = 15;
  f.ordering_info_present = true;
  f.ordering = {{1, 0, 0}, {2, 1, 0}, {5, 3, 7}};
  f.bit_depth_luma_minus8 = 2, f.bit_depth_chroma_minus8 = 2;
  // 12 + 4 = 16 bits, the most allowed; the refusal test tries 13. It also sets the width of the
  // long-term entries below.
  f.log2_poc_lsb_minus4 = 12;
  // In coded order. The smallest coding block is 16, the largest 64, and transform blocks run from
  // 4 to 32. The inter depth of 4 is the most these sizes permit, 6 - 2 in log2 terms.
  f.block_sizes = {1, 2, 0, 3, 4, 2};
  // Both depths are coded minus one, so 7 and 6 are read as 8 and 7 bits. The 2 is a log2 size
  // minus 3, a PCM block of 32, and the 0 after it makes that the largest as well.
  f.pcm = {7, 6, 2, 0, 1};
  // 65535 needs all 16 bits of the picture order count field, so a reader using a fixed or shorter
  // width fails here.
  f.long_term = {{{65535, true}, {12, false}}};
  f.tmvp = false;
  f.vui = vui_with([](BitWriter& w) {
    w.bit(true), w.bits(5, 3), w.bit(true);  // signal type, full range
    w.bit(true), w.bits(9, 8), w.bits(16, 8), w.bits(9, 8);
    w.bit(true), w.ue(2), w.ue(5);  // chroma location
  });
  const Bytes nal = hevc_sps(f);
  // The zero-heavy profile bits are escaped, and the reader removes that again.
  const std::array<std::uint8_t, 3> escape = {0, 0, 3};
  EXPECT_NE(std::search(nal.begin(), nal.end(), escape.begin(), escape.end()), nal.end());
  auto got = hevc::parse_sps(nal);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const HevcSps& sps = *got;
  EXPECT_EQ(sps.sps_video_parameter_set_id, 3);
  EXPECT_EQ(sps.max_sub_layers_minus1, 2);
  EXPECT_FALSE(sps.sps_temporal_id_nesting_flag);
  EXPECT_EQ(sps.general_profile_idc, 2);
  // Bits 30 and 29, which are compatibility flags 1 and 2, counting from the top bit as flag 0.
  EXPECT_EQ(sps.general_profile_compatibility_flags, 0x60000000u);
  // Of the 48 bits only the first and the fourth are set, progressive source and frame-only.
  EXPECT_EQ(sps.general_constraint_flags, std::uint64_t{0x9000} << 32);
  EXPECT_EQ(sps.general_level_idc, 123);
  EXPECT_EQ(sps.sps_seq_parameter_set_id, 15u);
  EXPECT_EQ(sps.chroma_format_idc, 1u);
  EXPECT_EQ(sps.pic_width_in_luma_samples, 416u);
  EXPECT_EQ(sps.pic_height_in_luma_samples, 240u);
  EXPECT_EQ(sps.bit_depth_luma, 10);
  EXPECT_EQ(sps.bit_depth_chroma, 10);
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb, 16u);
  // The highest sub-layer's ordering is kept.
  EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, 5u);
  EXPECT_EQ(sps.sps_max_num_reorder_pics, 3u);
  EXPECT_EQ(sps.sps_max_latency_increase_plus1, 7u);
  EXPECT_EQ(sps.log2_min_luma_coding_block_size_minus3, 1u);
  EXPECT_EQ(sps.log2_diff_max_min_luma_coding_block_size, 2u);
  EXPECT_EQ(sps.log2_diff_max_min_luma_transform_block_size, 3u);
  EXPECT_EQ(sps.max_transform_hierarchy_depth_inter, 4u);
  EXPECT_EQ(sps.max_transform_hierarchy_depth_intra, 2u);
  EXPECT_FALSE(sps.scaling_list_enabled_flag);
  EXPECT_EQ(sps.scaling.lists[3][0][63], 16);  // flat without scaling lists
  EXPECT_TRUE(sps.pcm_enabled_flag);
  EXPECT_EQ(sps.pcm_sample_bit_depth_luma, 8);
  EXPECT_EQ(sps.pcm_sample_bit_depth_chroma, 7);
  EXPECT_EQ(sps.log2_min_pcm_luma_coding_block_size_minus3, 2u);
  EXPECT_TRUE(sps.pcm_loop_filter_disabled_flag);
  EXPECT_TRUE(sps.long_term_ref_pics_present_flag);
  EXPECT_EQ(sps.long_term_ref_pics, (std::vector<HevcSps::LongTermPicture>{{65535, true}, {12, false}}));
  EXPECT_FALSE(sps.sps_temporal_mvp_enabled_flag);
  EXPECT_TRUE(sps.strong_intra_smoothing_enabled_flag);
  ASSERT_TRUE(sps.vui.has_value());
  // Of the two chroma locations written, the first, 2, is kept; the 5 for the bottom field is read
  // and range-checked but not stored.
  EXPECT_EQ(*sps.vui, (HevcVui{true, 2, true, true, true, 9, 16, 9}));
  EXPECT_FALSE(sps.sps_range_extension_flag);
  EXPECT_EQ(hevc::color_of(sps), (StreamColor{1, 9, 1, 16, 1, 9, StreamColor::kRangeFull, 2}));
}

// Checks that the coded offsets are scaled by chroma format and then taken off the coded size.
TEST(HevcSps, ConformanceWindowInLumaSamples) {
  struct Case {
    const char* what;
    std::uint32_t chroma, width, height;
    // Both arrays run left, right, top, bottom. In the 4:2:2 case {1, 2, 3, 4} becomes {2, 4, 3,
    // 4}, and the display size is 64 - 2 - 4 = 58 by 64 - 3 - 4 = 57. The largest picture, 16888,
    // is the accepted side of a bound whose other side, 16889, is in the refusal test.
    std::array<std::uint32_t, 4> coded, luma;
    std::uint32_t display_width, display_height;
  };
  const Case cases[] = {
      {"1920x1088 with 4 at the bottom in 4:2:0", 1, 1920, 1088, {0, 0, 0, 4}, {0, 0, 0, 8}, 1920, 1080},
      {"4:2:2 halves only across", 2, 64, 64, {1, 2, 3, 4}, {2, 4, 3, 4}, 58, 57},
      {"4:4:4 in luma samples", 3, 64, 64, {1, 2, 3, 4}, {1, 2, 3, 4}, 61, 57},
      {"4:0:0 in luma samples", 0, 64, 64, {1, 0, 0, 1}, {1, 0, 0, 1}, 63, 63},
      {"the largest picture", 1, 16888, 16888, {0, 0, 0, 0}, {0, 0, 0, 0}, 16888, 16888},
  };
  for (const auto& c : cases) {
    HevcFields f;
    f.chroma_format_idc = c.chroma, f.width = c.width, f.height = c.height, f.conf_win = c.coded;
    const HevcSps sps = hevc_parse_ok(f);
    EXPECT_EQ((std::array{sps.conf_win_left, sps.conf_win_right, sps.conf_win_top, sps.conf_win_bottom}), c.luma)
        << c.what;
    EXPECT_EQ(sps.display_width(), c.display_width) << c.what;
    EXPECT_EQ(sps.display_height(), c.display_height) << c.what;
  }
}

TEST(HevcSps, RangeExtensionAloneIsAcceptedWithItsFlags) {
  HevcFields f;
  f.chroma_format_idc = 3;
  // The eight bits that follow the extension present flag, with the range extension in the top
  // one.
  f.extension_bits = 0x80;
  // The nine flags are coded from the left digit on, and the pattern is not the same read
  // backwards, so a reversed order fails.
  f.range_flags = 0b101100101;
  const HevcSps sps = hevc_parse_ok(f);
  EXPECT_TRUE(sps.sps_range_extension_flag);
  const HevcRangeExtension& x = sps.range_extension;
  EXPECT_EQ((std::array{x.transform_skip_rotation_enabled_flag, x.transform_skip_context_enabled_flag,
                        x.implicit_rdpcm_enabled_flag, x.explicit_rdpcm_enabled_flag,
                        x.extended_precision_processing_flag, x.intra_smoothing_disabled_flag,
                        x.high_precision_offsets_enabled_flag, x.persistent_rice_adaptation_enabled_flag,
                        x.cabac_bypass_alignment_enabled_flag}),
            (std::array{true, false, true, true, false, false, true, false, true}));
  // An extension flag of zero bits reads nothing more.
  f.extension_bits = 0x00;
  EXPECT_EQ(hevc_parse_ok(f).range_extension, HevcRangeExtension{});
}

TEST(HevcSps, ShortTermSetsExplicitAndPredicted) {
  HevcFields f;
  f.num_short_term_sets = 3;
  // A predicted set moves each picture of the set before by deltaRps and may add that reference
  // itself, at deltaRps. Both predicted sets refer to a set of three pictures and so need four
  // flag pairs. Set 2 builds on a set that was itself predicted, which means the reader must store
  // results in the right order to get it right.
  f.short_term_sets = [](BitWriter& w) {
    // Set 0: -1, -3 before and +2 after.
    write_explicit(w, {{{0, true}, {1, true}}, {{1, true}}, {}}, false);
    // Set 1 from set 0 with deltaRps -1; flags for -1, -3, +2 and the reference
    // picture itself: -3 is dropped, +2 kept but unused.
    write_predicted(w, true, 0, {{true, true}, {false, false}, {false, true}, {true, true}});
    // Set 2 from set 1 with deltaRps +3: -1 → +2, -2 → +1, +1 → +4, and +3 itself.
    write_predicted(w, false, 2, {{true, true}, {true, true}, {true, true}, {false, true}});
  };
  const HevcSps sps = hevc_parse_ok(f);
  using P = HevcShortTermRps::Picture;
  ASSERT_EQ(sps.short_term_ref_pic_sets.size(), 3u);
  EXPECT_EQ(sps.short_term_ref_pic_sets[0], (HevcShortTermRps{{P{-1, true}, P{-3, true}}, {P{2, true}}}));
  // -1 moves to -2, -3 is dropped, +2 moves to +1 but stays unused, and the reference itself lands
  // at -1. Negative pictures are listed nearest first, so the -1 that came last in the flags now
  // leads.
  EXPECT_EQ(sps.short_term_ref_pic_sets[1], (HevcShortTermRps{{P{-1, true}, P{-2, true}}, {P{1, false}}}));
  // With +3 even the negative pictures cross to the positive side, which leaves the first list
  // empty. The positive one is sorted by distance, not by flag order.
  EXPECT_EQ(sps.short_term_ref_pic_sets[2],
            (HevcShortTermRps{{}, {P{1, true}, P{2, true}, P{3, false}, P{4, true}}}));
}

TEST(HevcSps, ScalingListsWithPredictionDcAndTheChromaOf444) {
  // Explicit lists count up from their start by 1 per coefficient.
  auto rising = [](BitWriter& w, std::size_t n, std::int32_t start_delta) {
    // The first delta is added to 8, or to the DC value where one is coded: a start of 2 gives 10,
    // and the last of 16 coefficients is 10 + 15 = 25.
    write_se(w, start_delta);
    for (std::size_t i = 1; i < n; ++i) write_se(w, 1);
  };
  HevcFields f;
  f.chroma_format_idc = 3;
  f.scaling_list_enabled = true;
  // In each entry a first bit of true means an explicit list. False is followed by a number
  // telling how far back to copy from, with 0 for the default list.
  f.scaling_list_data = [&](BitWriter& w) {
    for (unsigned size = 0; size < 4; ++size) {
      // 32×32 codes matrices 0 and 3 only, in 4:4:4 as well. Writing six would shift all that
      // follows.
      for (unsigned m = 0; m < 6; m += size == 3 ? 3 : 1) {
        if (size == 0 && m == 0) {
          w.bit(true), rising(w, 16, 2);  // 10, 11, ...
        } else if (size == 0 && m == 1) {
          w.bit(false), w.ue(1);  // a copy of matrix 0
        } else if (size == 2 && m == 1) {
          w.bit(true), write_se(w, 30), rising(w, 64, -10);  // DC 38, then 28, 29, ...
        } else if (size == 2 && m == 2) {
          w.bit(false), w.ue(1);  // a copy of matrix 1 with its DC
        } else if (size == 3 && m == 3) {
          w.bit(false), w.ue(1);  // 32×32 steps by 3: a copy of matrix 0
        } else {
          w.bit(false), w.ue(0);  // the default list
        }
      }
    }
  };
  const HevcSps sps = hevc_parse_ok(f);
  EXPECT_TRUE(sps.sps_scaling_list_data_present_flag);
  const auto& l = sps.scaling.lists;
  EXPECT_EQ(l[0][0][0], 10);
  EXPECT_EQ(l[0][0][15], 25);
  EXPECT_EQ(l[0][1], l[0][0]);
  EXPECT_EQ(l[0][2], hevc::default_scaling_lists().lists[0][2]);
  EXPECT_EQ(l[2][1][0], 28);
  // 28 + 63 steps of 1. The start of 28 is 38 - 10, so it is right only if the first delta was
  // added to the DC value.
  EXPECT_EQ(l[2][1][63], 91);
  EXPECT_EQ(sps.scaling.dc[0][1], 38);
  EXPECT_EQ(l[2][2], l[2][1]);
  EXPECT_EQ(sps.scaling.dc[0][2], 38);
  EXPECT_EQ(l[3][0], hevc::default_scaling_lists().lists[3][0]);
  // Matrix 3 has an inter list as its own default, so equality with the intra list of matrix 0
  // shows a real copy and not a fall back to the default.
  EXPECT_EQ(l[3][3], l[3][0]);
  // 4:4:4 takes its 32×32 chroma lists from the 16×16 ones.
  for (unsigned m : {1u, 2u, 4u, 5u}) {
    EXPECT_EQ(l[3][m], l[2][m]) << m;
    EXPECT_EQ(sps.scaling.dc[1][m], sps.scaling.dc[0][m]) << m;
  }
  // The value went through two steps: copied from matrix 1 to matrix 2 at 16×16, then from there
  // to 32×32.
  EXPECT_EQ(sps.scaling.dc[1][2], 38);

  // Enabled without data: the default lists.
  HevcFields defaults;
  defaults.scaling_list_enabled = true;
  EXPECT_EQ(hevc_parse_ok(defaults).scaling, hevc::default_scaling_lists());
}

TEST(HevcSps, DefaultScalingLists) {
  const HevcScalingLists& d = hevc::default_scaling_lists();
  // A 4×4 list uses only the first 16 of its 64 entries, and nothing is asked of the rest.
  for (unsigned m = 0; m < 6; ++m)
    EXPECT_TRUE(std::all_of(d.lists[0][m].begin(), d.lists[0][m].begin() + 16, [](auto v) { return v == 16; }));
  // Single entries stand for the whole lists. The last one, 115 for intra and 91 for inter, is
  // enough to tell the two apart if matrices 0 to 2 and 3 to 5 were swapped.
  for (unsigned size = 1; size < 4; ++size) {
    EXPECT_EQ(d.lists[size][0][10], 17);
    EXPECT_EQ(d.lists[size][2][63], 115);  // intra
    EXPECT_EQ(d.lists[size][3][21], 20);
    EXPECT_EQ(d.lists[size][5][63], 91);  // inter
  }
  for (const auto& dc : d.dc) EXPECT_EQ(dc, (std::array<std::uint8_t, 6>{16, 16, 16, 16, 16, 16}));
}

// Nothing of the HRD is kept, so the proof that it was skipped bit for bit is in the range
// extension coded behind it. The two sub-layers take different branches of the syntax.
TEST(HevcSps, VuiWithHrdOfEverySubLayerIsSkipped) {
  HevcFields f;
  f.max_sub_layers_minus1 = 1;
  f.sub_layer_present = {{false, false}};
  f.ordering = {{3, 1, 0}};
  f.vui = vui_with(
      [](BitWriter& w) {
        w.bit(true), w.bits(5, 3), w.bit(false), w.bit(false);  // limited range, no colour description
        w.bit(false);
      },
      [](BitWriter& w) {
        w.bits(1001, 32), w.bits(60000, 32);
        w.bit(true), w.ue(0);  // POC proportional to timing
        w.bit(true);           // HRD parameters
        // With both kinds present, each sub-layer below carries its CPB entries twice, which is
        // what the hrd loops write.
        w.bit(true), w.bit(true);  // NAL and VCL HRD
        w.bit(true), w.bits(0x12345, 19);  // sub-picture parameters
        // The four bits in the middle are coded only because sub-picture parameters are on. The
        // HRD in the cpb_cnt_minus1 refusal has them off and leaves the bits out.
        w.bits(0x45, 8), w.bits(3, 4), w.bits(0x7FFF, 15);
        // Sub-layer 0: not fixed, low delay, so no cpb_cnt (one CPB).
        w.bit(false), w.bit(false), w.bit(true);
        // One CPB entry is four numbers and a flag. The third and fourth number are again there
        // only for sub-picture parameters.
        for (int hrd = 0; hrd < 2; ++hrd) w.ue(100), w.ue(200), w.ue(3), w.ue(4), w.bit(true);
        // Sub-layer 1: fixed rate, two CPBs.
        w.bit(true), w.ue(0), w.ue(1);
        for (int hrd = 0; hrd < 2; ++hrd)
          for (int cpb = 0; cpb < 2; ++cpb) w.ue(5), w.ue(6), w.ue(7), w.ue(8), w.bit(false);
      });
  f.extension_bits = 0x80;
  // All nine flags are set and the last is checked below. Had the HRD been misread by some bits,
  // the reader would be expected to miss it or to fail before it.
  f.range_flags = 0x1FF;
  const HevcSps sps = hevc_parse_ok(f);
  ASSERT_TRUE(sps.vui.has_value());
  // Without a colour description the three codes take 2, which stands for unspecified, and
  // color_of below gives such codes as not present.
  EXPECT_EQ(*sps.vui, (HevcVui{false, 0, true, false, false, 2, 2, 2}));
  // What follows the HRD still lands where it should.
  EXPECT_TRUE(sps.range_extension.cabac_bypass_alignment_enabled_flag);
  EXPECT_EQ(hevc::color_of(sps), (StreamColor{0, 0, 0, 0, 0, 0, StreamColor::kRangeLimited, 0xFF}));
}

TEST(HevcSps, ColourOfTheVui) {
  HevcFields f;
  EXPECT_EQ(hevc::color_of(hevc_parse_ok(f)), StreamColor{});
  // Indexed by the coded type. Types 0 to 2 keep their number, while 3 gives 0, 4 gives 1 and 5
  // gives 0.
  const std::uint8_t location[6] = {0, 1, 2, 0, 1, 0};
  for (std::uint32_t type = 0; type < 6; ++type) {
    f.vui = vui_with([&](BitWriter& w) {
      w.bit(false);
      w.bit(true), w.ue(type), w.ue(0);
    });
    EXPECT_EQ(hevc::color_of(hevc_parse_ok(f)).chroma_location, location[type]) << type;
  }
}

// Each case spoils one thing in fields that otherwise parse. The full text is compared, so a
// refusal for another reason, or one that confuses an invalid stream with an unsupported one,
// fails too.
TEST(HevcSps, RefusalsNameTheElement) {
  struct Case {
    const char* text;
    std::function<void(HevcFields&)> change;
  };
  auto too_many_negative = [](BitWriter& w) { write_explicit(w, {std::vector<std::pair<std::uint32_t, bool>>(17, {0, true}), {}, {}}, false); };
  // The window {100, 108} is worth 200 + 216 = 416 luma samples, the whole default width, so a
  // picture with nothing left is refused as well. 8193 is caught by the bound on the offset
  // itself, before the picture size matters. Of the extension bits, 0x90 shows that a range
  // extension does not excuse another one beside it.
  const Case cases[] = {
      {"HEVC bitstream: syntax element out of range: sps_max_sub_layers_minus1",
       [](HevcFields& f) { f.max_sub_layers_minus1 = 7; }},
      {"HEVC bitstream: syntax element out of range: sps_seq_parameter_set_id", [](HevcFields& f) { f.sps_id = 16; }},
      {"HEVC bitstream: syntax element out of range: chroma_format_idc", [](HevcFields& f) { f.chroma_format_idc = 4; }},
      {"HEVC stream not supported: separate_colour_plane_flag",
       [](HevcFields& f) { f.chroma_format_idc = 3, f.separate_colour_plane_flag = true; }},
      {"HEVC bitstream: syntax element out of range: pic_width_in_luma_samples", [](HevcFields& f) { f.width = 16889; }},
      {"HEVC bitstream: syntax element out of range: pic_height_in_luma_samples",
       [](HevcFields& f) { f.height = 16889; }},
      {"HEVC bitstream: syntax element out of range: picture size 0", [](HevcFields& f) { f.height = 0; }},
      {"HEVC bitstream: syntax element out of range: conf_win_offset",
       [](HevcFields& f) { f.conf_win = {0, 0, 0, 8193}; }},
      {"HEVC bitstream: syntax element out of range: conformance window larger than the picture",
       [](HevcFields& f) { f.conf_win = {100, 108, 0, 0}; }},
      {"HEVC bitstream: syntax element out of range: bit_depth_luma_minus8",
       [](HevcFields& f) { f.bit_depth_luma_minus8 = 9; }},
      {"HEVC bitstream: syntax element out of range: bit_depth_chroma_minus8",
       [](HevcFields& f) { f.bit_depth_chroma_minus8 = 9; }},
      {"HEVC bitstream: syntax element out of range: log2_max_pic_order_cnt_lsb_minus4",
       [](HevcFields& f) { f.log2_poc_lsb_minus4 = 13; }},
      {"HEVC bitstream: syntax element out of range: sps_max_dec_pic_buffering_minus1",
       [](HevcFields& f) { f.ordering = {{16, 0, 0}}; }},
      {"HEVC bitstream: syntax element out of range: sps_max_num_reorder_pics",
       [](HevcFields& f) { f.ordering = {{15, 16, 0}}; }},
      {"HEVC bitstream: syntax element out of range: log2_diff_max_min_luma_coding_block_size",
       [](HevcFields& f) { f.block_sizes[1] = 4; }},
      {"HEVC bitstream: syntax element out of range: max_transform_hierarchy_depth_intra",
       [](HevcFields& f) { f.block_sizes[5] = 5; }},
      {"HEVC bitstream: syntax element out of range: log2_diff_max_min_pcm_luma_coding_block_size",
       [](HevcFields& f) { f.pcm = {7, 7, 0, 3, 0}; }},
      {"HEVC bitstream: syntax element out of range: scaling_list_delta_coef",
       [](HevcFields& f) {
         f.scaling_list_enabled = true;
         f.scaling_list_data = [](BitWriter& w) { w.bit(true), write_se(w, -129); };
       }},
      {"HEVC bitstream: syntax element out of range: scaling_list_dc_coef_minus8",
       [](HevcFields& f) {
         f.scaling_list_enabled = true;
         f.scaling_list_data = [](BitWriter& w) {
           // These twelve lists have no DC value, so the next entry is the first that can carry
           // one. Its 248 would make a DC of 256, one more than 8 bits hold.
           for (int i = 0; i < 12; ++i) w.bit(false), w.ue(0);  // 4×4 and 8×8 default
           w.bit(true), write_se(w, 248);
         };
       }},
      {"HEVC bitstream: syntax element out of range: scaling_list_pred_matrix_id_delta",
       [](HevcFields& f) {
         f.scaling_list_enabled = true;
         f.scaling_list_data = [](BitWriter& w) {
           // Six lists for each of three sizes and then the first 32×32 one make 19. One step back
           // at 32×32 covers three matrices, so from matrix 3 a 2 would point before matrix 0.
           for (int i = 0; i < 19; ++i) w.bit(false), w.ue(0);  // up to 32×32 matrix 0
           w.bit(false), w.ue(2);                               // 32×32 matrix 3 can refer back only 1
         };
       }},
      {"HEVC bitstream: syntax element out of range: num_short_term_ref_pic_sets",
       [](HevcFields& f) { f.num_short_term_sets = 65; }},
      {"HEVC bitstream: syntax element out of range: num_negative_pics",
       [&](HevcFields& f) { f.num_short_term_sets = 1, f.short_term_sets = too_many_negative; }},
      {"HEVC bitstream: syntax element out of range: num_positive_pics",
       [](HevcFields& f) {
         f.num_short_term_sets = 1;
         f.short_term_sets = [](BitWriter& w) {
           // 10 negative and 7 announced positive pictures make 17, so the bound is on the sum
           // with the negative ones. None of the 7 is written, as the refusal comes at the count.
           write_explicit(w, {std::vector<std::pair<std::uint32_t, bool>>(10, {0, true}), {}, 7}, false);
         };
       }},
      {"HEVC bitstream: syntax element out of range: delta_poc_s0_minus1",
       [](HevcFields& f) {
         f.num_short_term_sets = 1;
         f.short_term_sets = [](BitWriter& w) { write_explicit(w, {{{32769, true}}, {}, {}}, false); };
       }},
      {"HEVC bitstream: syntax element out of range: abs_delta_rps_minus1",
       [](HevcFields& f) {
         f.num_short_term_sets = 2;
         f.short_term_sets = [](BitWriter& w) {
           write_explicit(w, {{{0, true}}, {}, {}}, false);
           write_predicted(w, false, 32769, {{true, true}, {true, true}});
         };
       }},
      {"HEVC bitstream: syntax element out of range: RPS larger than 16",
       [](HevcFields& f) {
         f.num_short_term_sets = 2;
         f.short_term_sets = [](BitWriter& w) {
           write_explicit(w, {std::vector<std::pair<std::uint32_t, bool>>(16, {0, true}), {}, {}}, false);
           // Set 0 holds -1 to -16. Moved by -1 they become -2 to -17, and the reference itself
           // adds -1, which makes 17 pictures although each flag is valid on its own.
           write_predicted(w, true, 0, std::vector<std::pair<bool, bool>>(17, {true, true}));
         };
       }},
      {"HEVC bitstream: syntax element out of range: num_long_term_ref_pics_sps",
       [](HevcFields& f) {
         f.long_term = std::vector<std::pair<std::uint32_t, bool>>{};
         // The count is given apart from the empty list, so 33 is announced with no entries behind
         // it.
         f.long_term_count = 33;
       }},
      {"HEVC bitstream: syntax element out of range: chroma_sample_loc_type_bottom_field",
       [](HevcFields& f) {
         f.vui = vui_with([](BitWriter& w) { w.bit(false), w.bit(true), w.ue(5), w.ue(6); });
       }},
      {"HEVC bitstream: syntax element out of range: cpb_cnt_minus1",
       [](HevcFields& f) {
         f.vui = vui_with([](BitWriter& w) { w.bit(false), w.bit(false); },
                          [](BitWriter& w) {
                            w.bits(1, 32), w.bits(25, 32), w.bit(false);
                            w.bit(true), w.bit(true), w.bit(false), w.bit(false), w.bits(0, 8), w.bits(0, 15);
                            // A fixed rate, its duration, and a count of 32, which would mean 33
                            // CPBs.
                            w.bit(true), w.ue(0), w.ue(32);
                          });
       }},
      {"HEVC stream not supported: SPS extension other than range extension",
       [](HevcFields& f) { f.extension_bits = 0x40; }},  // multilayer
      {"HEVC stream not supported: SPS extension other than range extension",
       [](HevcFields& f) { f.extension_bits = 0x90; }},  // range and screen content
      {"HEVC stream not supported: SPS extension other than range extension",
       [](HevcFields& f) { f.extension_bits = 0x01; }},  // sps_extension_4bits
  };
  for (const auto& c : cases) {
    // Fresh for each case, so no change carries over into the next.
    HevcFields f;
    c.change(f);
    auto got = parse(f);
    // Fatal because error() may only be called on a result that holds no value.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// The fields are chosen so that cuts fall inside many parts of the syntax: the sub-layer data, a
// short-term set, the VUI and the range extension.
TEST(HevcSps, EveryCutIsTruncatedNeverARead) {
  HevcFields f;
  f.max_sub_layers_minus1 = 1;
  f.sub_layer_present = {{true, true}};
  f.ordering_info_present = true;
  f.ordering = {{1, 0, 0}, {2, 0, 0}};
  f.num_short_term_sets = 1;
  f.short_term_sets = [](BitWriter& w) { write_explicit(w, {{{0, true}}, {{0, false}}, {}}, false); };
  f.vui = vui_with([](BitWriter& w) { w.bit(false), w.bit(false); });
  f.extension_bits = 0x80;
  const Bytes nal = hevc_sps(f);
  // The whole unit has to parse first, or the cuts could fail for a reason that has nothing to do
  // with their length.
  ASSERT_TRUE(hevc::parse_sps(nal).has_value());
  // Every shorter unit runs out somewhere (only a last byte that holds nothing
  // but the stop bit can go). Each cut is a copy of its own, so that a read past
  // it is caught by the sanitizers.
  for (std::size_t size = 0; size < nal.size(); ++size) {
    const Bytes cut(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(size));
    auto got = hevc::parse_sps(cut);
    // Accepts success in one case only: a single byte is missing and it was 0x80, the stop bit
    // with no data before it.
    if (got && size + 1 == nal.size() && nal.back() == 0x80) continue;
    ASSERT_FALSE(got.has_value()) << size;
    // The text must name truncation at each length. A reader that took missing bits as zeros would
    // return a value or blame some element's range instead.
    EXPECT_EQ(got.error().text(), "HEVC bitstream: bitstream truncated") << size;
  }
}

}  // namespace
}  // namespace brindlet_player_decode
