// Reading the AV1 sequence header OBU and its colour configuration, in the
// order the AV1 bitstream syntax gives them.
#include "brindlet_player_decode/av1.hpp"

namespace brindlet_player_decode {
namespace av1 {
namespace {

// Reads `n` bits into `var`, or returns the reader's error from the enclosing
// function.
#define AV1_READ(var, n)                                        \
  auto var##_read = r.bits(n);                                  \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  const std::uint32_t var = *var##_read

// Reads and drops `n` bits.
#define AV1_SKIP(n)                                                       \
  do {                                                                    \
    if (auto skipped = r.bits(n); !skipped) return std::unexpected(skipped.error()); \
  } while (false)

// H.273 code points; only when all three are met together does color_config take the sRGB branch.
constexpr std::uint8_t kPrimariesBt709 = 1;
constexpr std::uint8_t kTransferSrgb = 13;
constexpr std::uint8_t kMatrixIdentity = 0;

}  // namespace

// Reads the fields in stream order, so r must stand at the first bit of the colour configuration
// when this is called. Each field decides which bits follow it, and one read too many or too few
// shifts everything after it, film grain bit included. A failed read returns the reader's error at
// once and drops the partly filled result.
BitResult<Av1ColorConfig> color_config(BitReader& r, std::uint8_t seq_profile) {
  Av1ColorConfig c;
  AV1_READ(high_bitdepth, 1);
  // The second depth bit is in the stream only for profile 2 with the first one set: profile 0
  // with high_bitdepth 1 is 10 bits, profile 2 with both bits 1 is 12.
  if (seq_profile == 2 && high_bitdepth != 0) {
    AV1_READ(twelve_bit, 1);
    c.bit_depth = twelve_bit != 0 ? 12 : 10;
  } else {
    c.bit_depth = high_bitdepth != 0 ? 10 : 8;
  }
  // Profile 1 has no monochrome bit, so mono_chrome keeps its initial value there.
  if (seq_profile != 1) {
    AV1_READ(mono_chrome, 1);
    c.mono_chrome = mono_chrome != 0;
  }
  AV1_READ(described, 1);
  c.color_description_present_flag = described != 0;
  // Without a description the three codes keep their initial values, and the sRGB test below runs
  // on those.
  if (c.color_description_present_flag) {
    AV1_READ(primaries, 8);
    AV1_READ(transfer, 8);
    AV1_READ(matrix, 8);
    c.color_primaries = static_cast<std::uint8_t>(primaries);
    c.transfer_characteristics = static_cast<std::uint8_t>(transfer);
    c.matrix_coefficients = static_cast<std::uint8_t>(matrix);
  }
  if (c.mono_chrome) {
    AV1_READ(range, 1);
    c.color_range = static_cast<std::uint8_t>(range);
    c.subsampling_x = c.subsampling_y = 1;
    return c;  // no chroma: no siting, no separate UV delta
  }
  // The stream holds no range bit in this case; reading one would take the separate_uv_delta_q bit
  // instead.
  if (c.color_primaries == kPrimariesBt709 && c.transfer_characteristics == kTransferSrgb &&
      c.matrix_coefficients == kMatrixIdentity) {
    // sRGB: full range and no subsampling, by definition.
    c.color_range = 1;
    c.subsampling_x = c.subsampling_y = 0;
  } else {
    AV1_READ(range, 1);
    c.color_range = static_cast<std::uint8_t>(range);
    if (seq_profile == 0) {
      c.subsampling_x = c.subsampling_y = 1;
    } else if (seq_profile == 1) {
      c.subsampling_x = c.subsampling_y = 0;
    } else if (c.bit_depth == 12) {
      // Subsampling is spelled out only for profile 2 at 12 bits: ss_x 0 is 4:4:4 with no second
      // bit, 1 then 0 is 4:2:2, 1 then 1 is 4:2:0.
      AV1_READ(ss_x, 1);
      c.subsampling_x = static_cast<std::uint8_t>(ss_x);
      c.subsampling_y = 0;
      if (ss_x != 0) {
        AV1_READ(ss_y, 1);
        c.subsampling_y = static_cast<std::uint8_t>(ss_y);
      }
    } else {
      // Profile 2 at 8 or 10 bits is 4:2:2, with no bit to say so.
      c.subsampling_x = 1;
      c.subsampling_y = 0;
    }
    // The siting field is present only when chroma is halved both ways.
    if (c.subsampling_x != 0 && c.subsampling_y != 0) {
      AV1_READ(position, 2);
      c.chroma_sample_position = static_cast<std::uint8_t>(position);
    }
  }
  AV1_READ(separate_uv_delta_q, 1);
  c.separate_uv_delta_q = separate_uv_delta_q != 0;
  return c;
}

// Takes the OBU's payload, without its header and size field. Many fields are read only to bring
// the reader to the picture size and the colour configuration, so each skip has to match the
// syntax as exactly as the reads that are kept.
BitResult<Av1SequenceHeader> parse_sequence_header(std::span<const std::uint8_t> payload) {
  // AV1 has no emulation prevention bytes: 00 00 03 in the payload is plain data and must not lose
  // its 03.
  BitReader r(payload, /*unescape=*/false);
  Av1SequenceHeader h;
  AV1_READ(profile, 3);
  // Three bits can hold up to 7. Refusing 3 to 7 here lets the last branches of color_config take
  // any profile other than 0 and 1 as 2.
  if (profile > 2) return std::unexpected(BitError::out_of_range("seq_profile"));
  h.seq_profile = static_cast<std::uint8_t>(profile);
  AV1_READ(still, 1);
  AV1_READ(reduced, 1);
  h.still_picture = still != 0;
  h.reduced_still_picture_header = reduced != 0;

  // The reduced form has one level and no timing, operating points or tier bit, so seq_tier keeps
  // its initial value.
  if (h.reduced_still_picture_header) {
    AV1_READ(level, 5);
    h.seq_level_idx = static_cast<std::uint8_t>(level);
  } else {
    AV1_READ(timing_info_present, 1);
    // These two outlive the timing block because the operating point loop needs them: they decide
    // whether each point has delay fields and how wide those are, 1 to 32 bits.
    bool decoder_model_info_present = false;
    unsigned buffer_delay_length = 0;
    if (timing_info_present != 0) {
      AV1_SKIP(32);  // num_units_in_display_tick
      AV1_SKIP(32);  // time_scale
      AV1_READ(equal_picture_interval, 1);
      if (equal_picture_interval != 0) {
        // The value is dropped, but its code has no fixed length, so it must be decoded to find
        // where it ends.
        if (auto ticks = r.uvlc(); !ticks) return std::unexpected(ticks.error());
      }
      AV1_READ(model_present, 1);
      decoder_model_info_present = model_present != 0;
      if (decoder_model_info_present) {
        AV1_READ(buffer_delay_length_minus_1, 5);
        buffer_delay_length = buffer_delay_length_minus_1 + 1;
        AV1_SKIP(32);  // num_units_in_decoding_tick
        AV1_SKIP(5);   // buffer_removal_time_length_minus_1
        AV1_SKIP(5);   // frame_presentation_time_length_minus_1
      }
    }
    AV1_READ(initial_display_delay_present, 1);
    AV1_READ(operating_points_cnt_minus_1, 5);
    // The count is stored less one, so there are 1 to 32 points. Each must be walked to reach the
    // picture size, though only the first one's level and tier are kept.
    for (std::uint32_t i = 0; i <= operating_points_cnt_minus_1; ++i) {
      AV1_SKIP(12);  // operating_point_idc
      AV1_READ(level, 5);
      std::uint32_t tier = 0;
      // A tier bit follows only level indices above 7; the others are tier 0.
      if (level > 7) {
        AV1_READ(tier_bit, 1);
        tier = tier_bit;
      }
      if (i == 0) {
        h.seq_level_idx = static_cast<std::uint8_t>(level);
        h.seq_tier = static_cast<std::uint8_t>(tier);
      }
      if (decoder_model_info_present) {
        AV1_READ(model_for_op, 1);
        if (model_for_op != 0) {
          AV1_SKIP(buffer_delay_length);  // decoder_buffer_delay
          AV1_SKIP(buffer_delay_length);  // encoder_buffer_delay
          AV1_SKIP(1);                    // low_delay_mode_flag
        }
      }
      if (initial_display_delay_present != 0) {
        AV1_READ(delay_for_op, 1);
        if (delay_for_op != 0) AV1_SKIP(4);  // initial_display_delay_minus_1
      }
    }
  }

  AV1_READ(frame_width_bits_minus_1, 4);
  AV1_READ(frame_height_bits_minus_1, 4);
  // The width of each size field is itself coded: frame_width_bits_minus_1 of 8 means a 9-bit
  // field, and 511 in it gives a width of 512.
  AV1_READ(max_frame_width_minus_1, frame_width_bits_minus_1 + 1);
  AV1_READ(max_frame_height_minus_1, frame_height_bits_minus_1 + 1);
  h.max_frame_width = max_frame_width_minus_1 + 1;
  h.max_frame_height = max_frame_height_minus_1 + 1;
  if (!h.reduced_still_picture_header) {
    AV1_READ(frame_id_numbers_present, 1);
    if (frame_id_numbers_present != 0) {
      AV1_SKIP(4);  // delta_frame_id_length_minus_2
      AV1_SKIP(3);  // additional_frame_id_length_minus_1
    }
  }
  AV1_SKIP(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!h.reduced_still_picture_header) {
    AV1_SKIP(4);  // enable_interintra_compound, enable_masked_compound, enable_warped_motion, enable_dual_filter
    AV1_READ(enable_order_hint, 1);
    if (enable_order_hint != 0) AV1_SKIP(2);  // enable_jnt_comp, enable_ref_frame_mvs
    AV1_READ(seq_choose_screen_content_tools, 1);
    std::uint32_t screen_content_tools = 2;  // "select": may be on in any frame
    if (seq_choose_screen_content_tools == 0) {
      AV1_READ(seq_force_screen_content_tools, 1);
      screen_content_tools = seq_force_screen_content_tools;
    }
    // When the tools are forced off (0), the integer motion vector bits are absent; both 1 and 2
    // bring them.
    if (screen_content_tools > 0) {
      AV1_READ(seq_choose_integer_mv, 1);
      if (seq_choose_integer_mv == 0) AV1_SKIP(1);  // seq_force_integer_mv
    }
    // Tested again because the hint's length comes after the screen content fields, not next to
    // its flag.
    if (enable_order_hint != 0) AV1_SKIP(3);  // order_hint_bits_minus_1
  }
  AV1_SKIP(3);  // enable_superres, enable_cdef, enable_restoration
  auto color = color_config(r, h.seq_profile);
  if (!color) return std::unexpected(color.error());
  h.color = *color;
  // The value is not kept, but reading it makes a payload that ends just before this bit fail.
  AV1_SKIP(1);  // film_grain_params_present
  return h;
}

// Gives none when the unit ends, or its framing breaks, before a sequence header is found; an
// error when the first one found does not parse; else that header. Later ones are not looked at.
std::optional<BitResult<Av1SequenceHeader>> find_sequence_header(std::span<const std::uint8_t> unit) {
  ObuIter walk(unit);
  for (;;) {
    auto obu = walk.next();
    if (!obu || !*obu) return std::nullopt;
    if ((*obu)->obu_type != kObuSequenceHeader) continue;
    auto header = parse_sequence_header((*obu)->payload);
    // The parser sees only the payload, so the whole OBU with its header and size field is
    // attached here.
    if (header) header->obu = (*obu)->bytes;
    return header;
  }
}

#undef AV1_READ
#undef AV1_SKIP

}  // namespace av1
}  // namespace brindlet_player_decode
