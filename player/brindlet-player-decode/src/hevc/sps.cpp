// Reading the HEVC sequence parameter set, in the standard's syntax order up to
// and including the range extension. Every list is bounded before it grows: the
// SPS comes from the network.
#include "brindlet_player_decode/hevc.hpp"

#include "vui_color.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brindlet_player_decode {

// Turns the bytes of one HEVC SPS unit into an HevcSps, or into an HevcError at the first element
// that cannot be read, is out of range or is not supported. parse_sps drives a single BitReader
// forward through helper steps, which share its position, so each one must consume exactly its own
// syntax even when the values are dropped. Small macros declare the value read and return early on
// failure, so a half-filled result never reaches the caller. Some fields steer later reads, such
// as the sub-layer count, the chroma format and the POC LSB width. color_of then maps the parsed
// VUI to a StreamColor.
std::string HevcError::text() const {
  if (kind == Kind::unsupported) return fmt::format("HEVC stream not supported: {}", what);
  return fmt::format("HEVC bitstream: {}", bit.text());
}

namespace hevc {
namespace {

using Sps = std::expected<HevcSps, HevcError>;
using Step = std::expected<void, HevcError>;

// Wraps a reader error; the last field stays empty because text() prints the BitError for this
// kind.
HevcError bad(BitError e) { return HevcError{HevcError::Kind::bitstream, e, {}}; }
HevcError out_of_range(std::string_view element) { return bad(BitError::out_of_range(element)); }
// The callers here pass string literals, so the view stays valid after the parse has returned.
HevcError unsupported(std::string_view what) { return HevcError{HevcError::Kind::unsupported, {}, what}; }

// Reads into `var`, or returns the reader's error from the enclosing function.
#define HEVC_READ(var, expr)                                         \
  auto var##_read = (expr);                                          \
  if (!var##_read) return std::unexpected(bad(var##_read.error())); \
  const auto var = *var##_read

// Reads a ue(v) into `var`; above `max` is out of range with the element's name.
#define HEVC_UE_MAX(var, max)                                                       \
  HEVC_READ(var, r.ue());                                                           \
  if (var > (max)) return std::unexpected(out_of_range(#var))

// Reads and drops `n` bits (n up to 32).
#define HEVC_SKIP(n)                                                                        \
  do {                                                                                      \
    if (auto skipped = r.bits(n); !skipped) return std::unexpected(bad(skipped.error())); \
  } while (false)

// For steps that already return an HevcError: the error is passed on as it is, without going
// through bad().
#define HEVC_TRY(step)                                        \
  do {                                                        \
    if (auto done = (step); !done) return std::unexpected(done.error()); \
  } while (false)

// Bounds the reserve and the loop over the sets in parse_sps.
constexpr std::size_t kMaxShortTermSets = 64;
// Limits the negative and positive pictures of one set together, and also sizes the flag arrays in
// st_ref_pic_set.
constexpr std::size_t kMaxRpsPictures = 16;
constexpr std::size_t kMaxLongTermPictures = 32;
// Applied to width and height separately.
constexpr std::uint32_t kMaxLumaSamples = 16888;
// Compared with the coded value before 1 is added, so a single POC step is at most 32769 and the
// cast to a signed 32-bit integer cannot overflow.
constexpr std::uint32_t kMaxDeltaPoc = 32768;

// Table 7-6, in coded (up-right diagonal) order.
constexpr std::array<std::uint8_t, 64> kDefaultIntra = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
// Used for matrices 3 to 5, while the table above serves matrices 0 to 2. Both begin with 16, in
// line with the default DC value.
constexpr std::array<std::uint8_t, 64> kDefaultInter = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Builds the lists that apply when scaling is enabled but no list is sent. The smallest size is
// flat 16; the three larger sizes take the tables, with all six matrices filled even for 32×32,
// where only matrices 0 and 3 can be coded.
HevcScalingLists make_defaults() {
  HevcScalingLists s;
  for (auto& list : s.lists[0]) list.fill(16);
  for (unsigned size = 1; size < 4; ++size)
    for (unsigned m = 0; m < 6; ++m) s.lists[size][m] = m < 3 ? kDefaultIntra : kDefaultInter;
  for (auto& dc : s.dc) dc.fill(16);
  return s;
}

// The value 16 everywhere, which parse_sps stores when scaling lists are disabled, so that
// sps.scaling is filled either way.
HevcScalingLists flat_lists() {
  HevcScalingLists s;
  for (auto& size : s.lists)
    for (auto& list : size) list.fill(16);
  for (auto& dc : s.dc) dc.fill(16);
  return s;
}

// profile_tier_level(1, max_sub_layers_minus1): the general profile is kept, the
// sub-layers' are skipped.
Step profile_tier_level(BitReader& r, HevcSps& sps) {
  // For example 0x22 is 00 1 00010 in binary: profile space 0, tier flag 1, profile_idc 2.
  HEVC_READ(head, r.bits(8));  // profile space (2), tier (1), profile_idc (5)
  sps.general_profile_space = static_cast<std::uint8_t>(head >> 6);
  sps.general_tier_flag = (head >> 5 & 1u) != 0;
  sps.general_profile_idc = static_cast<std::uint8_t>(head & 0x1Fu);
  HEVC_READ(compatibility, r.bits(32));
  sps.general_profile_compatibility_flags = compatibility;
  // The constraint field is 48 bits wide and one read gives at most 32, so it is taken as 16 high
  // bits and 32 low bits and joined below.
  HEVC_READ(constraints_high, r.bits(16));
  HEVC_READ(constraints_low, r.bits(32));
  sps.general_constraint_flags = std::uint64_t{constraints_high} << 32 | constraints_low;
  HEVC_READ(level, r.bits(8));
  sps.general_level_idc = static_cast<std::uint8_t>(level);

  // At most 6, because parse_sps rejects 7 before calling this, so the arrays of 8 cannot be
  // overrun.
  const unsigned sub_layers = sps.max_sub_layers_minus1;
  bool profile_present[8] = {}, level_present[8] = {};
  // The presence flags of all sub-layers come before the first sub-layer's data, so they have to
  // be remembered for the second loop.
  for (unsigned i = 0; i < sub_layers; ++i) {
    HEVC_READ(profile, r.bit());
    HEVC_READ(level_flag, r.bit());
    profile_present[i] = profile;
    level_present[i] = level_flag;
  }
  // The padding fills the flag pairs up to eight and is absent when there are no sub-layers. With
  // 2 sub-layers, 6 pairs follow, making 16 bits in all.
  if (sub_layers > 0)
    for (unsigned i = sub_layers; i < 8; ++i) HEVC_SKIP(2);  // reserved_zero_2bits
  for (unsigned i = 0; i < sub_layers; ++i) {
    // 32 + 32 + 24 = 88 bits, the same length as the general profile fields above without the
    // level.
    if (profile_present[i]) {
      HEVC_SKIP(32);
      HEVC_SKIP(32);
      HEVC_SKIP(24);
    }
    if (level_present[i]) HEVC_SKIP(8);
  }
  return {};
}

// scaling_list_data(), with the 32×32 chroma lists of 4:4:4 derived from the
// 16×16 ones.
Step scaling_list_data(BitReader& r, HevcScalingLists& s, std::uint32_t chroma_format_idc) {
  // The caller passes `s` already filled with the defaults. Outside 4:4:4 the 32×32 chroma lists
  // are neither coded nor derived, so they keep what was there.
  const HevcScalingLists& defaults = default_scaling_lists();
  for (unsigned size = 0; size < 4; ++size) {
    // At 32×32 only matrices 0 and 3 are coded, and the reference delta then counts in steps of 3
    // as well.
    const unsigned step = size == 3 ? 3 : 1;
    // Gives 16 for size 0 and 64 for the others: larger blocks still code only 64 values, plus a
    // separate DC from size 2 on.
    const std::size_t coefficients = std::min<std::size_t>(64, std::size_t{16} << (2 * size));
    for (unsigned m = 0; m < 6; m += step) {
      HEVC_READ(scaling_list_pred_mode_flag, r.bit());
      if (!scaling_list_pred_mode_flag) {
        // The limit keeps the reference at matrix 0 or later. At 32×32 with m = 3 the delta may be
        // 0 or 1, and 1 gives ref = 3 - 1 * 3 = 0.
        HEVC_UE_MAX(scaling_list_pred_matrix_id_delta, m / step);
        if (scaling_list_pred_matrix_id_delta == 0) {
          s.lists[size][m] = defaults.lists[size][m];
          if (size > 1) s.dc[size - 2][m] = 16;
        } else {
          // Smaller than m, so that list of the same size has already been settled in this loop.
          const unsigned ref = m - scaling_list_pred_matrix_id_delta * step;
          s.lists[size][m] = s.lists[size][ref];
          // The DC belongs to the copied list and has to travel with it; dc has entries only for
          // sizes 2 and 3, hence the index size - 2.
          if (size > 1) s.dc[size - 2][m] = s.dc[size - 2][ref];
        }
        continue;
      }
      // Starting value of the running prediction; a coded DC replaces it below.
      std::int32_t next = 8;
      if (size > 1) {
        HEVC_READ(scaling_list_dc_coef_minus8, r.se());
        // With 8 added this allows a DC from 1 to 255, which fits the 8-bit field.
        if (scaling_list_dc_coef_minus8 < -7 || scaling_list_dc_coef_minus8 > 247)
          return std::unexpected(out_of_range("scaling_list_dc_coef_minus8"));
        next = scaling_list_dc_coef_minus8 + 8;
        s.dc[size - 2][m] = static_cast<std::uint8_t>(next);
      }
      for (std::size_t i = 0; i < coefficients; ++i) {
        HEVC_READ(scaling_list_delta_coef, r.se());
        if (scaling_list_delta_coef < -128 || scaling_list_delta_coef > 127)
          return std::unexpected(out_of_range("scaling_list_delta_coef"));
        // Each coefficient is coded as a difference from the one before, modulo 256. From 250 a
        // delta of 10 gives 516 % 256 = 4; from 3 a delta of -5 gives 254. Adding 256 first keeps
        // the left operand positive, since % on a negative number would give a negative result.
        next = (next + scaling_list_delta_coef + 256) % 256;
        s.lists[size][m][i] = static_cast<std::uint8_t>(next);
      }
    }
  }
  if (chroma_format_idc == 3) {
    // These are the matrices the 32×32 pass steps over. The copy has to wait until the loop is
    // done, when the 16×16 lists are final; dc[0] belongs to 16×16 and dc[1] to 32×32.
    for (unsigned m : {1u, 2u, 4u, 5u}) {
      s.lists[3][m] = s.lists[2][m];
      s.dc[1][m] = s.dc[0][m];
    }
  }
  return {};
}

// st_ref_pic_set(index) over the sets read so far.
Step st_ref_pic_set(BitReader& r, std::vector<HevcShortTermRps>& sets, std::size_t index) {
  using Picture = HevcShortTermRps::Picture;
  HevcShortTermRps rps;
  bool predicted = false;
  // The first set has no earlier one to predict from, so the flag is not in the bitstream and
  // reading it would shift everything after it.
  if (index > 0) {
    HEVC_READ(inter_ref_pic_set_prediction_flag, r.bit());
    predicted = inter_ref_pic_set_prediction_flag;
  }
  if (predicted) {
    // In the SPS the reference is always the set before this one.
    if (index - 1 >= sets.size()) return std::unexpected(out_of_range("RPS reference index"));
    const HevcShortTermRps& ref = sets[index - 1];
    // A sign of 1 means negative. The magnitude is at least 1, so delta_rps is never 0.
    HEVC_READ(delta_rps_sign, r.bit());
    HEVC_UE_MAX(abs_delta_rps_minus1, kMaxDeltaPoc);
    const std::int32_t delta_rps =
        (delta_rps_sign ? -1 : 1) * static_cast<std::int32_t>(abs_delta_rps_minus1 + 1);
    // One flag pair per picture of the reference (negatives, then positives) and
    // one for the reference picture itself; use_delta_flag is 1 when absent.
    const std::size_t count = ref.negative.size() + ref.positive.size() + 1;
    // One more than the largest set, since count includes the reference picture itself. Sets are
    // stored only with at most 16 pictures, which keeps j within the arrays.
    std::array<bool, kMaxRpsPictures + 1> used{}, use_delta{};
    for (std::size_t j = 0; j < count; ++j) {
      HEVC_READ(used_by_curr_pic_flag, r.bit());
      used[j] = used_by_curr_pic_flag;
      use_delta[j] = true;
      if (!used_by_curr_pic_flag) {
        HEVC_READ(use_delta_flag, r.bit());
        use_delta[j] = use_delta_flag;
      }
    }
    // Flags 0 to negatives - 1 belong to the negative pictures, the next ones to the positive
    // pictures, and index `all` to the reference picture. Example: negatives -1, -3, positive 2
    // and delta_rps -1, with all flags set, give negatives -1, -2, -4 and positive 1.
    const std::size_t negatives = ref.negative.size(), all = count - 1;
    // Equation 7-61: the new pictures before the current one, nearest first.
    for (std::size_t k = ref.positive.size(); k-- > 0;) {
      // Walking the positives from farthest to nearest yields the shifted values closest to 0
      // first. A result of exactly 0 is the current picture and goes into neither list.
      const std::int32_t d = ref.positive[k].delta_poc + delta_rps;
      if (d < 0 && use_delta[negatives + k]) rps.negative.push_back({d, used[negatives + k]});
    }
    if (delta_rps < 0 && use_delta[all]) rps.negative.push_back({delta_rps, used[all]});
    for (std::size_t k = 0; k < ref.negative.size(); ++k) {
      const std::int32_t d = ref.negative[k].delta_poc + delta_rps;
      if (d < 0 && use_delta[k]) rps.negative.push_back({d, used[k]});
    }
    // Equation 7-62: the pictures after it.
    for (std::size_t k = ref.negative.size(); k-- > 0;) {
      // Mirror image of the first pass: the farthest negatives are visited first, so those that
      // cross 0 come out in ascending order.
      const std::int32_t d = ref.negative[k].delta_poc + delta_rps;
      if (d > 0 && use_delta[k]) rps.positive.push_back({d, used[k]});
    }
    if (delta_rps > 0 && use_delta[all]) rps.positive.push_back({delta_rps, used[all]});
    for (std::size_t k = 0; k < ref.positive.size(); ++k) {
      const std::int32_t d = ref.positive[k].delta_poc + delta_rps;
      if (d > 0 && use_delta[negatives + k]) rps.positive.push_back({d, used[negatives + k]});
    }
    // A reference with 16 pictures can yield 17 here, because its own picture is added. Rejecting
    // that keeps the bound which the flag arrays rely on when the next set predicts from this one.
    if (rps.negative.size() + rps.positive.size() > kMaxRpsPictures)
      return std::unexpected(out_of_range("RPS larger than 16"));
  } else {
    HEVC_UE_MAX(num_negative_pics, kMaxRpsPictures);
    // The limit is what the negatives have left over, so both lists together stay within 16.
    HEVC_UE_MAX(num_positive_pics, kMaxRpsPictures - num_negative_pics);
    // Distances are coded from one picture to the next: delta_poc_s0_minus1 values 0 and 1 give -1
    // and then -3.
    std::int32_t poc = 0;
    for (std::uint32_t i = 0; i < num_negative_pics; ++i) {
      HEVC_UE_MAX(delta_poc_s0_minus1, kMaxDeltaPoc);
      HEVC_READ(used_by_curr_pic_s0_flag, r.bit());
      poc -= static_cast<std::int32_t>(delta_poc_s0_minus1 + 1);
      rps.negative.push_back(Picture{poc, used_by_curr_pic_s0_flag});
    }
    // The positive pictures count from the current picture again, not from the last negative one.
    poc = 0;
    for (std::uint32_t i = 0; i < num_positive_pics; ++i) {
      HEVC_UE_MAX(delta_poc_s1_minus1, kMaxDeltaPoc);
      HEVC_READ(used_by_curr_pic_s1_flag, r.bit());
      poc += static_cast<std::int32_t>(delta_poc_s1_minus1 + 1);
      rps.positive.push_back(Picture{poc, used_by_curr_pic_s1_flag});
    }
  }
  // Appended only once the whole set has been read, and after the last use of `ref`, since growing
  // the vector could invalidate that reference.
  sets.push_back(std::move(rps));
  return {};
}

// The CPBs of one sub-layer's NAL or VCL HRD: nothing is kept.
Step sub_layer_hrd_parameters(BitReader& r, std::uint32_t cpb_count, bool sub_pic) {
  for (std::uint32_t i = 0; i < cpb_count; ++i) {
    HEVC_READ(bit_rate_value_minus1, r.ue());
    HEVC_READ(cpb_size_value_minus1, r.ue());
    (void)bit_rate_value_minus1, (void)cpb_size_value_minus1;
    // These two values exist only with sub-picture parameters, so the caller's flag must match
    // what it read or the reader loses its place.
    if (sub_pic) {
      HEVC_READ(cpb_size_du_value_minus1, r.ue());
      HEVC_READ(bit_rate_du_value_minus1, r.ue());
      (void)cpb_size_du_value_minus1, (void)bit_rate_du_value_minus1;
    }
    HEVC_SKIP(1);  // cbr_flag
  }
  return {};
}

// hrd_parameters(1, max_sub_layers_minus1), read only to get past it.
Step hrd_parameters(BitReader& r, unsigned max_sub_layers_minus1) {
  HEVC_READ(nal_hrd_parameters_present_flag, r.bit());
  HEVC_READ(vcl_hrd_parameters_present_flag, r.bit());
  // Stays false when neither HRD kind is present, as the flag is then not coded.
  bool sub_pic = false;
  if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
    HEVC_READ(sub_pic_hrd_params_present_flag, r.bit());
    sub_pic = sub_pic_hrd_params_present_flag;
    if (sub_pic) HEVC_SKIP(8 + 5 + 1 + 5);  // tick divisor, delay lengths, timing SEI flag
    HEVC_SKIP(8);                           // bit_rate_scale, cpb_size_scale
    if (sub_pic) HEVC_SKIP(4);              // cpb_size_du_scale
    HEVC_SKIP(15);                          // three 5-bit delay lengths
  }
  // Inclusive bound: even a stream with a single sub-layer has one entry.
  for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
    HEVC_READ(fixed_pic_rate_general_flag, r.bit());
    // Taken as true when the general flag is set; the narrower flag is coded only when the general
    // one is 0.
    bool fixed_within_cvs = true;
    if (!fixed_pic_rate_general_flag) {
      HEVC_READ(fixed_pic_rate_within_cvs_flag, r.bit());
      fixed_within_cvs = fixed_pic_rate_within_cvs_flag;
    }
    bool low_delay = false;
    if (fixed_within_cvs) {
      HEVC_READ(elemental_duration_in_tc_minus1, r.ue());
      (void)elemental_duration_in_tc_minus1;
    } else {
      HEVC_READ(low_delay_hrd_flag, r.bit());
      low_delay = low_delay_hrd_flag;
    }
    // A low-delay sub-layer codes no count and has one CPB.
    std::uint32_t cpb_cnt = 1;
    if (!low_delay) {
      HEVC_UE_MAX(cpb_cnt_minus1, 31u);
      cpb_cnt = cpb_cnt_minus1 + 1;
    }
    // NAL parameters come before VCL ones, and both use the same CPB count.
    if (nal_hrd_parameters_present_flag) HEVC_TRY(sub_layer_hrd_parameters(r, cpb_cnt, sub_pic));
    if (vcl_hrd_parameters_present_flag) HEVC_TRY(sub_layer_hrd_parameters(r, cpb_cnt, sub_pic));
  }
  return {};
}

// Keeps the colour signalling and the top-field chroma location. Everything else is read only to
// move on, because the SPS extension flags come directly after the VUI and would be misread if a
// single bit were miscounted.
std::expected<HevcVui, HevcError> vui_parameters(BitReader& r, unsigned max_sub_layers_minus1) {
  HevcVui vui;
  HEVC_READ(aspect_ratio_info_present_flag, r.bit());
  if (aspect_ratio_info_present_flag) {
    HEVC_READ(aspect_ratio_idc, r.bits(8));
    // Only the value 255 is followed by an explicit ratio, two 16-bit numbers.
    if (aspect_ratio_idc == 255) HEVC_SKIP(32);  // sar_width, sar_height
  }
  HEVC_READ(overscan_info_present_flag, r.bit());
  if (overscan_info_present_flag) HEVC_SKIP(1);  // overscan_appropriate_flag
  HEVC_READ(video_signal_type_present_flag, r.bit());
  vui.video_signal_type_present_flag = video_signal_type_present_flag;
  if (video_signal_type_present_flag) {
    HEVC_SKIP(3);  // video_format
    HEVC_READ(video_full_range_flag, r.bit());
    vui.video_full_range_flag = video_full_range_flag;
    HEVC_READ(colour_description_present_flag, r.bit());
    vui.colour_description_present_flag = colour_description_present_flag;
    if (colour_description_present_flag) {
      // Three 8-bit codes in one read: 0x091009 gives primaries 9, transfer 16 and matrix 9. The
      // casts drop the higher bits.
      HEVC_READ(colour, r.bits(24));
      vui.colour_primaries = static_cast<std::uint8_t>(colour >> 16);
      vui.transfer_characteristics = static_cast<std::uint8_t>(colour >> 8);
      vui.matrix_coefficients = static_cast<std::uint8_t>(colour);
    }
  }
  HEVC_READ(chroma_loc_info_present_flag, r.bit());
  vui.chroma_loc_info_present_flag = chroma_loc_info_present_flag;
  if (chroma_loc_info_present_flag) {
    HEVC_UE_MAX(chroma_sample_loc_type_top_field, 5u);
    HEVC_UE_MAX(chroma_sample_loc_type_bottom_field, 5u);
    // The bottom-field value is checked against its range but not stored.
    vui.chroma_sample_loc_type_top_field = chroma_sample_loc_type_top_field;
  }
  HEVC_SKIP(3);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
  HEVC_READ(default_display_window_flag, r.bit());
  if (default_display_window_flag) {
    for (int i = 0; i < 4; ++i) {
      HEVC_READ(def_disp_win_offset, r.ue());
      (void)def_disp_win_offset;
    }
  }
  HEVC_READ(vui_timing_info_present_flag, r.bit());
  if (vui_timing_info_present_flag) {
    HEVC_SKIP(32);  // vui_num_units_in_tick
    HEVC_SKIP(32);  // vui_time_scale
    HEVC_READ(vui_poc_proportional_to_timing_flag, r.bit());
    if (vui_poc_proportional_to_timing_flag) {
      HEVC_READ(vui_num_ticks_poc_diff_one_minus1, r.ue());
      (void)vui_num_ticks_poc_diff_one_minus1;
    }
    HEVC_READ(vui_hrd_parameters_present_flag, r.bit());
    // The HRD loops once per sub-layer, which is why the count is handed down from the SPS.
    if (vui_hrd_parameters_present_flag) HEVC_TRY(hrd_parameters(r, max_sub_layers_minus1));
  }
  HEVC_READ(bitstream_restriction_flag, r.bit());
  if (bitstream_restriction_flag) {
    HEVC_SKIP(3);  // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
    for (int i = 0; i < 5; ++i) {  // min_spatial_segmentation_idc to log2_max_mv_length_vertical
      HEVC_READ(restriction, r.ue());
      (void)restriction;
    }
  }
  return vui;
}

}  // namespace

// Built on the first call and then shared; C++ makes that initialisation thread-safe, and the
// reference stays valid until the program shuts down.
const HevcScalingLists& default_scaling_lists() {
  static const HevcScalingLists lists = make_defaults();
  return lists;
}

// Expects the whole unit, with its 2-byte header and with emulation-prevention bytes still in
// place. The reads below follow the bitstream order and cannot be rearranged.
Sps parse_sps(std::span<const std::uint8_t> unit) {
  if (unit.size() < 2) return std::unexpected(bad(BitError::truncated()));
  // The reader starts after the 2-byte NAL header; the zero run the header ends
  // with carries on, so that an emulation-prevention byte right after it is
  // still recognised.
  const std::uint8_t zeros = unit[1] != 0 ? 0 : (unit[0] == 0 ? 2 : 1);
  BitReader r = BitReader::part_way(unit, 2, 0, zeros, true);
  HevcSps sps;

  HEVC_READ(first, r.bits(8));
  // The byte holds 4 bits of VPS id, 3 of sub-layer count and 1 nesting flag; 0x03 gives id 0,
  // count minus one 1 and nesting on.
  sps.sps_video_parameter_set_id = static_cast<std::uint8_t>(first >> 4);
  sps.max_sub_layers_minus1 = static_cast<std::uint8_t>(first >> 1 & 7u);
  sps.sps_temporal_id_nesting_flag = (first & 1u) != 0;
  // Has to come before profile_tier_level, which relies on the value being at most 6.
  if (sps.max_sub_layers_minus1 == 7) return std::unexpected(out_of_range("sps_max_sub_layers_minus1"));
  HEVC_TRY(profile_tier_level(r, sps));

  HEVC_UE_MAX(sps_seq_parameter_set_id, 15u);
  sps.sps_seq_parameter_set_id = sps_seq_parameter_set_id;
  HEVC_UE_MAX(chroma_format_idc, 3u);
  sps.chroma_format_idc = chroma_format_idc;
  if (chroma_format_idc == 3) {
    // This flag is present only for 4:4:4, so other formats must not read it.
    HEVC_READ(separate_colour_plane_flag, r.bit());
    if (separate_colour_plane_flag) return std::unexpected(unsupported("separate_colour_plane_flag"));
  }
  HEVC_UE_MAX(pic_width_in_luma_samples, kMaxLumaSamples);
  HEVC_UE_MAX(pic_height_in_luma_samples, kMaxLumaSamples);
  if (pic_width_in_luma_samples == 0 || pic_height_in_luma_samples == 0)
    return std::unexpected(out_of_range("picture size 0"));
  sps.pic_width_in_luma_samples = pic_width_in_luma_samples;
  sps.pic_height_in_luma_samples = pic_height_in_luma_samples;

  HEVC_READ(conformance_window_flag, r.bit());
  if (conformance_window_flag) {
    std::uint32_t offsets[4] = {};
    // Coded in the order left, right, top, bottom.
    for (auto& offset : offsets) {
      HEVC_READ(conf_win_offset, r.ue());
      // Keeps the sums below small: 8192 * 2 + 8192 * 2 = 32768, far from overflowing 32 bits.
      if (conf_win_offset > 8192) return std::unexpected(out_of_range("conf_win_offset"));
      offset = conf_win_offset;
    }
    // The offsets count chroma samples and are stored in luma samples. In 4:2:0 a bottom offset of
    // 4 on a height of 1088 becomes 8 and leaves 1080 rows.
    const std::uint32_t sub_width = chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
    const std::uint32_t sub_height = chroma_format_idc == 1 ? 2 : 1;
    sps.conf_win_left = offsets[0] * sub_width;
    sps.conf_win_right = offsets[1] * sub_width;
    sps.conf_win_top = offsets[2] * sub_height;
    sps.conf_win_bottom = offsets[3] * sub_height;
    // With >= at least one column and one row always remain visible.
    if (sps.conf_win_left + sps.conf_win_right >= sps.pic_width_in_luma_samples ||
        sps.conf_win_top + sps.conf_win_bottom >= sps.pic_height_in_luma_samples)
      return std::unexpected(out_of_range("conformance window larger than the picture"));
  }

  HEVC_UE_MAX(bit_depth_luma_minus8, 8u);
  HEVC_UE_MAX(bit_depth_chroma_minus8, 8u);
  sps.bit_depth_luma = static_cast<std::uint8_t>(bit_depth_luma_minus8 + 8);
  sps.bit_depth_chroma = static_cast<std::uint8_t>(bit_depth_chroma_minus8 + 8);
  // The stored width lies between 4 and 16 bits and later sets how many bits each long-term POC
  // LSB takes.
  HEVC_UE_MAX(log2_max_pic_order_cnt_lsb_minus4, 12u);
  sps.log2_max_pic_order_cnt_lsb = log2_max_pic_order_cnt_lsb_minus4 + 4;

  HEVC_READ(sps_sub_layer_ordering_info_present_flag, r.bit());
  // Without the flag a single entry is coded, for the highest sub-layer. With it there is one per
  // sub-layer, and each pass overwrites the last, so the highest one's values remain in both
  // cases. For max_sub_layers_minus1 = 2 that means one entry or three.
  for (unsigned i = sps_sub_layer_ordering_info_present_flag ? 0 : sps.max_sub_layers_minus1;
       i <= sps.max_sub_layers_minus1; ++i) {
    HEVC_UE_MAX(sps_max_dec_pic_buffering_minus1, 15u);
    HEVC_UE_MAX(sps_max_num_reorder_pics, 15u);
    HEVC_READ(sps_max_latency_increase_plus1, r.ue());
    sps.sps_max_dec_pic_buffering_minus1 = sps_max_dec_pic_buffering_minus1;
    sps.sps_max_num_reorder_pics = sps_max_num_reorder_pics;
    sps.sps_max_latency_increase_plus1 = sps_max_latency_increase_plus1;
  }

  HEVC_UE_MAX(log2_min_luma_coding_block_size_minus3, 3u);
  HEVC_UE_MAX(log2_diff_max_min_luma_coding_block_size, 3u);
  HEVC_UE_MAX(log2_min_luma_transform_block_size_minus2, 3u);
  HEVC_UE_MAX(log2_diff_max_min_luma_transform_block_size, 3u);
  HEVC_UE_MAX(max_transform_hierarchy_depth_inter, 4u);
  HEVC_UE_MAX(max_transform_hierarchy_depth_intra, 4u);
  sps.log2_min_luma_coding_block_size_minus3 = log2_min_luma_coding_block_size_minus3;
  sps.log2_diff_max_min_luma_coding_block_size = log2_diff_max_min_luma_coding_block_size;
  sps.log2_min_luma_transform_block_size_minus2 = log2_min_luma_transform_block_size_minus2;
  sps.log2_diff_max_min_luma_transform_block_size = log2_diff_max_min_luma_transform_block_size;
  sps.max_transform_hierarchy_depth_inter = max_transform_hierarchy_depth_inter;
  sps.max_transform_hierarchy_depth_intra = max_transform_hierarchy_depth_intra;

  HEVC_READ(scaling_list_enabled_flag, r.bit());
  sps.scaling_list_enabled_flag = scaling_list_enabled_flag;
  // Three outcomes: flat lists when disabled, the defaults when enabled without data, and
  // otherwise the defaults overwritten by the coded lists.
  sps.scaling = flat_lists();
  if (scaling_list_enabled_flag) {
    HEVC_READ(sps_scaling_list_data_present_flag, r.bit());
    sps.sps_scaling_list_data_present_flag = sps_scaling_list_data_present_flag;
    sps.scaling = default_scaling_lists();
    if (sps_scaling_list_data_present_flag) HEVC_TRY(scaling_list_data(r, sps.scaling, chroma_format_idc));
  }

  HEVC_READ(amp_enabled_flag, r.bit());
  HEVC_READ(sample_adaptive_offset_enabled_flag, r.bit());
  HEVC_READ(pcm_enabled_flag, r.bit());
  sps.amp_enabled_flag = amp_enabled_flag;
  sps.sample_adaptive_offset_enabled_flag = sample_adaptive_offset_enabled_flag;
  sps.pcm_enabled_flag = pcm_enabled_flag;
  if (pcm_enabled_flag) {
    HEVC_READ(pcm_depths, r.bits(8));
    // Each half of the byte holds a depth minus 1, so 0x77 means 8 bits for luma and 8 for chroma.
    sps.pcm_sample_bit_depth_luma = static_cast<std::uint8_t>((pcm_depths >> 4) + 1);
    sps.pcm_sample_bit_depth_chroma = static_cast<std::uint8_t>((pcm_depths & 0x0Fu) + 1);
    HEVC_UE_MAX(log2_min_pcm_luma_coding_block_size_minus3, 2u);
    HEVC_UE_MAX(log2_diff_max_min_pcm_luma_coding_block_size, 2u);
    HEVC_READ(pcm_loop_filter_disabled_flag, r.bit());
    sps.log2_min_pcm_luma_coding_block_size_minus3 = log2_min_pcm_luma_coding_block_size_minus3;
    sps.log2_diff_max_min_pcm_luma_coding_block_size = log2_diff_max_min_pcm_luma_coding_block_size;
    sps.pcm_loop_filter_disabled_flag = pcm_loop_filter_disabled_flag;
  }

  HEVC_UE_MAX(num_short_term_ref_pic_sets, kMaxShortTermSets);
  // The count has been checked against its maximum, so the bitstream cannot force a large
  // allocation here.
  sps.short_term_ref_pic_sets.reserve(num_short_term_ref_pic_sets);
  // Sets must be read in order, as set i may be predicted from set i - 1.
  for (std::uint32_t i = 0; i < num_short_term_ref_pic_sets; ++i)
    HEVC_TRY(st_ref_pic_set(r, sps.short_term_ref_pic_sets, i));

  HEVC_READ(long_term_ref_pics_present_flag, r.bit());
  sps.long_term_ref_pics_present_flag = long_term_ref_pics_present_flag;
  if (long_term_ref_pics_present_flag) {
    HEVC_UE_MAX(num_long_term_ref_pics_sps, kMaxLongTermPictures);
    sps.long_term_ref_pics.reserve(num_long_term_ref_pics_sps);
    for (std::uint32_t i = 0; i < num_long_term_ref_pics_sps; ++i) {
      // This field has no fixed length; its width comes from log2_max_pic_order_cnt_lsb, read
      // earlier.
      HEVC_READ(lt_ref_pic_poc_lsb_sps, r.bits(sps.log2_max_pic_order_cnt_lsb));
      HEVC_READ(used_by_curr_pic_lt_sps_flag, r.bit());
      sps.long_term_ref_pics.push_back({lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag});
    }
  }

  HEVC_READ(sps_temporal_mvp_enabled_flag, r.bit());
  HEVC_READ(strong_intra_smoothing_enabled_flag, r.bit());
  sps.sps_temporal_mvp_enabled_flag = sps_temporal_mvp_enabled_flag;
  sps.strong_intra_smoothing_enabled_flag = strong_intra_smoothing_enabled_flag;
  HEVC_READ(vui_parameters_present_flag, r.bit());
  if (vui_parameters_present_flag) {
    auto vui = vui_parameters(r, sps.max_sub_layers_minus1);
    if (!vui) return std::unexpected(vui.error());
    sps.vui = *vui;
  }

  HEVC_READ(sps_extension_present_flag, r.bit());
  if (sps_extension_present_flag) {
    HEVC_READ(extensions, r.bits(8));  // range, multilayer, 3D, screen content, sps_extension_4bits
    // The top bit is the range extension. Any other bit announces syntax that is not parsed here,
    // so the SPS is refused instead of returning a partial reading.
    if ((extensions & 0x7Fu) != 0) return std::unexpected(unsupported("SPS extension other than range extension"));
    sps.sps_range_extension_flag = (extensions & 0x80u) != 0;
    if (sps.sps_range_extension_flag) {
      HEVC_READ(flags, r.bits(9));
      // Numbers the flags in coded order, from the highest of the 9 bits: flags = 0x080 sets only
      // flag(1).
      auto flag = [&](unsigned i) { return (flags >> (8 - i) & 1u) != 0; };
      HevcRangeExtension& x = sps.range_extension;
      x.transform_skip_rotation_enabled_flag = flag(0);
      x.transform_skip_context_enabled_flag = flag(1);
      x.implicit_rdpcm_enabled_flag = flag(2);
      x.explicit_rdpcm_enabled_flag = flag(3);
      x.extended_precision_processing_flag = flag(4);
      x.intra_smoothing_disabled_flag = flag(5);
      x.high_precision_offsets_enabled_flag = flag(6);
      x.persistent_rice_adaptation_enabled_flag = flag(7);
      x.cabac_bypass_alignment_enabled_flag = flag(8);
    }
  }
  return sps;
}

#undef HEVC_TRY
#undef HEVC_SKIP
#undef HEVC_UE_MAX
#undef HEVC_READ

// Only the VUI decides the colour; no other SPS field is consulted.
StreamColor color_of(const HevcSps& sps) { return color_from_vui(sps.vui); }

}  // namespace hevc
}  // namespace brindlet_player_decode
