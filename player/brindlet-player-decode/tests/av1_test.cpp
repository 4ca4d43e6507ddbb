// The OBU walk and the AV1 sequence header reader on hand-built bytes.
#include "brindlet_player_decode/av1.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- OBU walk ----

struct Step {
  // The cases fill these fields by position: {2, 6, 4, 3} is an OBU of type 6 whose header is at
  // byte 2 and whose 3 payload bytes start at byte 4. The ids stay 0 when left out.
  std::size_t offset = 0;          // of the header byte
  std::uint8_t type = 0;
  std::size_t payload_offset = 0;  // in the slice
  std::size_t payload_size = 0;
  std::uint8_t temporal_id = 0;
  std::uint8_t spatial_id = 0;
};

struct WalkCase {
  const char* name;
  Bytes data;
  std::vector<Step> obus;                // found in order before the walk stops
  std::optional<std::size_t> malformed;  // offset of the malformed OBU that ends it
};

class ObuWalk : public ::testing::TestWithParam<WalkCase> {};

// Compares each OBU as it comes, then checks how the walk ended and, last, that no expected OBU
// was left over.
TEST_P(ObuWalk, FindsTheObusAndStopsWhereExpected) {
  const WalkCase& c = GetParam();
  ObuIter walk(c.data);
  std::size_t found = 0;
  for (;;) {
    auto next = walk.next();
    // The result has two layers: an error means a malformed OBU, and a value without an OBU means
    // the regular end of the data.
    if (!next) {
      ASSERT_TRUE(c.malformed.has_value()) << "unexpected malformed OBU at " << next.error().offset;
      EXPECT_EQ(next.error().offset, *c.malformed);
      EXPECT_TRUE(walk.finished());
      // The walk is over: nothing more comes, not even the same error again.
      auto after = walk.next();
      ASSERT_TRUE(after.has_value());
      EXPECT_FALSE(after->has_value());
      break;
    }
    if (!next->has_value()) {
      EXPECT_FALSE(c.malformed.has_value()) << "the walk ended without the malformed OBU";
      break;
    }
    // This has to be an ASSERT, since the index below would run past the expected list if the walk
    // found too many OBUs.
    ASSERT_LT(found, c.obus.size()) << "more OBUs than expected";
    const Obu& obu = **next;
    const Step& want = c.obus[found++];
    EXPECT_EQ(obu.offset, want.offset);
    EXPECT_EQ(obu.obu_type, want.type);
    // Comparing addresses shows that the payload is a view into the input at the right place,
    // which a comparison of contents would not.
    EXPECT_EQ(obu.payload.data() - c.data.data(), static_cast<std::ptrdiff_t>(want.payload_offset));
    EXPECT_EQ(obu.payload.size(), want.payload_size);
    EXPECT_EQ(obu.bytes.data() - c.data.data(), static_cast<std::ptrdiff_t>(want.offset));
    // bytes covers the header, the extension and size fields if there are any, and the payload.
    // For the frame in delimiter_then_frame that is 4 + 3 - 2 = 5 bytes.
    EXPECT_EQ(obu.bytes.size(), want.payload_offset + want.payload_size - want.offset);
    EXPECT_EQ(obu.temporal_id, want.temporal_id);
    EXPECT_EQ(obu.spatial_id, want.spatial_id);
  }
  EXPECT_EQ(found, c.obus.size());
}

// Header bytes: type t with the size field (0x02) and optionally the extension (0x04).
constexpr std::uint8_t sized(std::uint8_t type) { return static_cast<std::uint8_t>(type << 3 | 0x02); }

// A malformed OBU is reported at its header byte, not at the byte where reading failed, and valid
// data after it is not reached. In a leb128 size each byte gives seven bits, lowest first, and its
// top bit says that another follows: 0x82 and then empty groups spell 2. The eighth byte must
// therefore have a clear top bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObuWalk,
    ::testing::Values(
        WalkCase{"empty", {}, {}, std::nullopt},
        WalkCase{"delimiter_then_frame",
                 {sized(2), 0x00, sized(6), 0x03, 0xAA, 0xBB, 0xCC},
                 {{0, 2, 2, 0}, {2, 6, 4, 3}},
                 std::nullopt},
        WalkCase{"forbidden_bit_at_its_own_offset",
                 {sized(2), 0x00, static_cast<std::uint8_t>(0x80 | sized(6)), 0x01, 0xAA, sized(2), 0x00},
                 {{0, 2, 2, 0}},
                 2},
        WalkCase{"no_size_field_takes_the_rest", {sized(2), 0x00, 6 << 3, 0x11, 0x22, 0x33}, {{0, 2, 2, 0}, {2, 6, 3, 3}},
                 std::nullopt},
        WalkCase{"extension_byte_ids",
                 {static_cast<std::uint8_t>(sized(6) | 0x04), 0b101'10'000, 0x01, 0xEE},
                 {{0, 6, 3, 1, 5, 2}},
                 std::nullopt},
        WalkCase{"extension_byte_missing", {sized(2), 0x00, static_cast<std::uint8_t>(sized(6) | 0x04)}, {{0, 2, 2, 0}}, 2},
        // Eight bytes are allowed, even when they spell a small number.
        WalkCase{"leb128_of_eight_bytes",
                 {sized(6), 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xAA, 0xBB},
                 {{0, 6, 9, 2}},
                 std::nullopt},
        WalkCase{"leb128_needing_a_ninth_byte",
                 {sized(6), 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xAA},
                 {},
                 0},
        WalkCase{"leb128_running_out", {sized(2), 0x00, sized(6), 0x81}, {{0, 2, 2, 0}}, 2},
        WalkCase{"size_field_missing", {sized(6)}, {}, 0},
        WalkCase{"payload_past_the_slice", {sized(6), 0x04, 0xAA, 0xBB, 0xCC}, {}, 0},
        // 2^56 - 1: a size no slice can hold must not wrap around.
        WalkCase{"huge_leb128", {sized(6), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xAA}, {}, 0},
        WalkCase{"empty_payload_at_the_end", {sized(15), 0x00}, {{0, 15, 2, 0}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObuMalformed, Text) { EXPECT_EQ(ObuMalformed{17}.text(), "malformed AV1 OBU at byte 17"); }

// ---- sequence header ----

struct Color {
  // These are the values to write, not the values expected from the reader. What the syntax
  // derives instead of sending is left out of the bits.
  bool high_bitdepth = false;
  bool twelve_bit = false;  // written for profile 2 with high_bitdepth
  bool mono_chrome = false;  // written unless profile 1
  bool described = false;
  // 2 means unspecified. The three values reach the bits only when described is set.
  std::uint8_t primaries = 2, transfer = 2, matrix = 2;
  bool range = false;
  int ss_x = -1, ss_y = -1;  // written when >= 0
  int position = -1;         // written when >= 0
  bool separate_uv = false;
  // Turned off for monochrome, where the syntax has no such bit.
  bool write_separate_uv = true;
};

// Writes the fields in the order of the AV1 color_config syntax. It does not check that the
// optional ones belong to the profile, so each case must set the subsampling and position fields
// exactly where the syntax has them.
void write_color(BitWriter& w, int profile, const Color& c) {
  w.bit(c.high_bitdepth);
  // Without the high_bitdepth flag, or in another profile, twelve_bit is silently left out, as the
  // syntax has no place for it.
  if (profile == 2 && c.high_bitdepth) w.bit(c.twelve_bit);
  if (profile != 1) w.bit(c.mono_chrome);
  w.bit(c.described);
  if (c.described) {
    w.bits(c.primaries, 8);
    w.bits(c.transfer, 8);
    w.bits(c.matrix, 8);
  }
  // For this combination the range is implied and not sent. One extra bit here would shift the
  // fields that follow.
  const bool srgb = c.described && c.primaries == 1 && c.transfer == 13 && c.matrix == 0;
  if (!srgb) w.bit(c.range);
  if (c.ss_x >= 0) w.bit(c.ss_x != 0);
  if (c.ss_y >= 0) w.bit(c.ss_y != 0);
  if (c.position >= 0) w.bits(static_cast<std::uint32_t>(c.position), 2);
  if (c.write_separate_uv) w.bit(c.separate_uv);
}

// A full (not reduced) sequence header with one operating point unless asked.
struct Header {
  int profile = 0;
  // decoder_model needs timing as well: the model itself is written inside the timing block, but
  // the values per operating point depend on decoder_model alone.
  bool timing = false;
  bool decoder_model = false;
  bool initial_delay = false;
  std::vector<std::uint8_t> levels = {8};  // one per operating point
  // Read with the same index as levels, so there must be an entry for each level above 7.
  std::vector<bool> tiers = {true};
  std::uint32_t width = 1920, height = 1080;
  bool order_hint = true;
  // Profile 0 is 4:2:0, which carries a chroma position, so the default has to write one.
  Color color{.position = 0};
};

// Writes the fields in syntax order with fixed values for those the tests do not vary. Many fields
// exist only because of an earlier flag, so a change to one flag may call for other fields to be
// added or removed.
Bytes write_header(const Header& h) {
  BitWriter w;
  w.bits(static_cast<std::uint32_t>(h.profile), 3);
  w.bit(false);  // still_picture
  w.bit(false);  // reduced_still_picture_header
  w.bit(h.timing);
  if (h.timing) {
    w.bits(1001, 32);
    w.bits(60000, 32);
    w.bit(true);  // equal_picture_interval
    w.ue(0);      // num_ticks_per_picture_minus_1 as uvlc: same code as ue(v)
    w.bit(h.decoder_model);
    if (h.decoder_model) {
      // The length is stored minus one, so 19 here must match the 20-bit delays written for each
      // operating point below.
      w.bits(19, 5);  // buffer_delay_length_minus_1: 20-bit delays
      w.bits(1001, 32);
      w.bits(31, 5);
      w.bits(31, 5);
    }
  }
  w.bit(h.initial_delay);
  // The count is stored minus one, so levels must not be empty; a single operating point is
  // written as 0.
  w.bits(static_cast<std::uint32_t>(h.levels.size() - 1), 5);
  for (std::size_t i = 0; i < h.levels.size(); ++i) {
    w.bits(i == 0 ? 0 : 0x101, 12);
    w.bits(h.levels[i], 5);
    // The tier bit exists only above level 7. Levels 13, 5 and 9 therefore write two tier bits,
    // not three.
    if (h.levels[i] > 7) w.bit(h.tiers[i]);
    if (h.decoder_model) {
      w.bit(true);
      w.bits(0xABCDE, 20);
      w.bits(0x12345, 20);
      w.bit(false);
    }
    if (h.initial_delay) {
      // A flag says that the delay is present, and the four bits after it hold the delay minus
      // one.
      w.bit(true);
      w.bits(9, 4);
    }
  }
  // These two fields give the number of bits in the width and height, minus one: 15 makes each
  // size 16 bits long. The sizes are stored minus one too, so 1920 is written as 1919.
  w.bits(15, 4);
  w.bits(15, 4);
  w.bits(h.width - 1, 16);
  w.bits(h.height - 1, 16);
  w.bit(true);  // frame_id_numbers_present_flag
  // The two lengths for frame ids are there only because the flag before them is set.
  w.bits(5, 4);
  w.bits(2, 3);
  w.bits(0b111, 3);  // superblock, filter intra, intra edge
  w.bits(0b1111, 4);
  w.bit(h.order_hint);
  if (h.order_hint) w.bits(0b11, 2);
  // Because the choice is not left to each frame, the forced value follows as its own bit. The
  // integer_mv choice comes next only because that forced value is not 0.
  w.bit(false);  // seq_choose_screen_content_tools
  w.bit(true);   // seq_force_screen_content_tools
  w.bit(false);  // seq_choose_integer_mv
  w.bit(true);   // seq_force_integer_mv
  // The order hint length comes after the screen content fields, apart from the other order hint
  // bits, so order_hint has to be tested a second time.
  if (h.order_hint) w.bits(6, 3);
  w.bits(0b011, 3);
  write_color(w, h.profile, h.color);
  w.bit(false);  // film_grain_params_present
  while (!w.aligned()) w.bit(true);  // trailing bits
  return w.bytes();
}

// Three operating points with mixed levels, all with the optional blocks, check that the reader
// steps over each by the right number of bits. It keeps the level and tier of the first one only,
// and a wrong step would spoil the size and colour read afterwards.
TEST(Av1SequenceHeader, ReadsTheOperatingPointsTimingAndSize) {
  Header h;
  h.timing = h.decoder_model = h.initial_delay = true;
  h.levels = {13, 5, 9};
  h.tiers = {true, false, false};
  h.color = {.described = true, .primaries = 9, .transfer = 16, .matrix = 9, .range = true, .position = 2};
  const Bytes payload = write_header(h);
  auto s = av1::parse_sequence_header(payload);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->seq_profile, 0);
  EXPECT_FALSE(s->still_picture);
  EXPECT_FALSE(s->reduced_still_picture_header);
  EXPECT_EQ(s->seq_level_idx, 13);
  EXPECT_EQ(s->seq_tier, 1);
  EXPECT_EQ(s->max_frame_width, 1920u);
  EXPECT_EQ(s->max_frame_height, 1080u);
  // Depth and subsampling were not given as such: 8 bit follows from the clear high_bitdepth flag,
  // and 1 and 1 follow from profile 0.
  const Av1ColorConfig want{.bit_depth = 8,
                            .mono_chrome = false,
                            .color_description_present_flag = true,
                            .color_primaries = 9,
                            .transfer_characteristics = 16,
                            .matrix_coefficients = 9,
                            .color_range = 1,
                            .subsampling_x = 1,
                            .subsampling_y = 1,
                            .chroma_sample_position = 2,
                            .separate_uv_delta_q = false};
  EXPECT_EQ(s->color, want);
}

TEST(Av1SequenceHeader, EveryTruncationFails) {
  Header h;
  // With the optional blocks on, the cuts also fall inside the timing, decoder model and delay
  // fields.
  h.timing = h.decoder_model = h.initial_delay = true;
  const Bytes payload = write_header(h);
  // The whole header must parse first, or the loop below could pass on a header that is broken at
  // any length.
  ASSERT_TRUE(av1::parse_sequence_header(payload));
  // The padding only fills the last byte, so every shorter cut loses a field.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    auto s = av1::parse_sequence_header(std::span(payload).first(n));
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error(), BitError::truncated()) << n;
  }
}

TEST(Av1SequenceHeader, ProfileThreeIsOutOfRange) {
  // The top three bits hold profile 3. The spare bytes make sure that the value is refused for its
  // range and not because the data ran out.
  const Bytes payload = {0b011'0'0000, 0, 0, 0};
  auto s = av1::parse_sequence_header(payload);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "syntax element out of range: seq_profile");
}

TEST(Av1SequenceHeader, LevelSevenHasNoTierBit) {
  Header h;
  h.levels = {7};
  // The writer looks at tiers only above level 7, so this entry never reaches the bits.
  h.tiers = {false};
  auto s = av1::parse_sequence_header(write_header(h));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->seq_level_idx, 7);
  EXPECT_EQ(s->seq_tier, 0);
  EXPECT_EQ(s->max_frame_width, 1920u);  // read from the right place only without a tier bit
}

// The reduced form has one level and no timing, operating point list, frame ids or order hints.
// Level 12 is above 7, yet no tier bit follows it, so the tier must come out as 0.
TEST(Av1SequenceHeader, ReducedStillPictureHeader) {
  BitWriter w;
  w.bits(1, 3);   // profile 1
  w.bit(true);    // still_picture
  w.bit(true);    // reduced_still_picture_header
  w.bits(12, 5);  // seq_level_idx[0]
  // 9 and 8 mean field lengths of 10 and 9 bits, which is just what 639 and 479 need.
  w.bits(9, 4);
  w.bits(8, 4);
  w.bits(639, 10);
  w.bits(479, 9);
  w.bits(0b101, 3);  // superblock, filter intra, intra edge
  w.bits(0b000, 3);  // superres, cdef, restoration
  // Profile 1 has no monochrome bit, and its 4:4:4 layout is implied, so neither subsampling nor a
  // position is written. The high_bitdepth flag alone means 10 bit here.
  write_color(w, 1, {.high_bitdepth = true, .range = true, .separate_uv = true});
  w.bit(false);
  while (!w.aligned()) w.bit(false);
  auto s = av1::parse_sequence_header(w.bytes());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->still_picture);
  EXPECT_TRUE(s->reduced_still_picture_header);
  EXPECT_EQ(s->seq_level_idx, 12);
  EXPECT_EQ(s->seq_tier, 0);
  EXPECT_EQ(s->max_frame_width, 640u);
  EXPECT_EQ(s->max_frame_height, 480u);
  EXPECT_EQ(s->color.bit_depth, 10);
  EXPECT_EQ(s->color.subsampling_x, 0);
  EXPECT_TRUE(s->color.separate_uv_delta_q);
}

// color_config alone: each case writes exactly the bits the syntax has for it,
// followed by a marker; the reader must stop just before the marker.
struct ColorCase {
  const char* name;
  int profile;
  Color written;
  // Fields that a case leaves out keep the defaults of Av1ColorConfig and are compared like the
  // others.
  Av1ColorConfig want;
};

class ColorConfig : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorConfig, ReadsExactlyItsBits) {
  const ColorCase& c = GetParam();
  BitWriter w;
  write_color(w, c.profile, c.written);
  // The position is taken before the marker and the padding, so it is exactly the length of the
  // colour fields.
  const std::uint64_t end = w.size_bits();
  w.bits(0b1010, 4);
  while (!w.aligned()) w.bit(false);
  // The extra byte lets a reader that goes too far carry on, so that the fault shows as a wrong
  // position and not as truncated data.
  w.bits(0, 8);
  BitReader r(w.bytes());
  auto got = av1::color_config(r, static_cast<std::uint8_t>(c.profile));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, c.want);
  // The count and the marker check each other: the marker can be read correctly only if the reader
  // stopped on its first bit.
  EXPECT_EQ(r.consumed(), end);
  EXPECT_EQ(*r.bits(4), 0b1010u);
}

// Profile 2 sends subsampling only at 12 bit; at 8 and 10 bit it is 4:2:2 by rule. Even at 12 bit
// the second subsampling bit follows only when the first is 1, so the 4:4:4 case writes ss_x
// alone. In the sRGB case the reader must supply full range and 4:4:4 by itself, although range is
// left false in the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorConfig,
    ::testing::Values(
        ColorCase{"profile0_8bit_420", 0, {.position = 1},
                  {.bit_depth = 8, .chroma_sample_position = 1}},
        ColorCase{"profile0_10bit_full_range", 0, {.high_bitdepth = true, .range = true, .position = 3, .separate_uv = true},
                  {.bit_depth = 10, .color_range = 1, .chroma_sample_position = 3, .separate_uv_delta_q = true}},
        // Profile 1 has no mono_chrome bit: the next bit is the description flag.
        ColorCase{"profile1_444_no_mono_bit", 1, {.described = true, .primaries = 1, .transfer = 1, .matrix = 1},
                  {.bit_depth = 8, .color_description_present_flag = true, .color_primaries = 1,
                   .transfer_characteristics = 1, .matrix_coefficients = 1, .subsampling_x = 0, .subsampling_y = 0}},
        ColorCase{"profile2_12bit_420", 2, {.high_bitdepth = true, .twelve_bit = true, .ss_x = 1, .ss_y = 1, .position = 2},
                  {.bit_depth = 12, .chroma_sample_position = 2}},
        ColorCase{"profile2_12bit_422", 2, {.high_bitdepth = true, .twelve_bit = true, .ss_x = 1, .ss_y = 0},
                  {.bit_depth = 12, .subsampling_x = 1, .subsampling_y = 0}},
        ColorCase{"profile2_12bit_444", 2, {.high_bitdepth = true, .twelve_bit = true, .ss_x = 0},
                  {.bit_depth = 12, .subsampling_x = 0, .subsampling_y = 0}},
        ColorCase{"profile2_10bit_is_422", 2, {.high_bitdepth = true},
                  {.bit_depth = 10, .subsampling_x = 1, .subsampling_y = 0}},
        ColorCase{"profile2_8bit_is_422", 2, {}, {.bit_depth = 8, .subsampling_x = 1, .subsampling_y = 0}},
        ColorCase{"monochrome_has_no_chroma_fields", 0,
                  {.mono_chrome = true, .range = true, .write_separate_uv = false},
                  {.bit_depth = 8, .mono_chrome = true, .color_range = 1}},
        ColorCase{"srgb_reads_no_range", 1, {.described = true, .primaries = 1, .transfer = 13, .matrix = 0},
                  {.bit_depth = 8, .color_description_present_flag = true, .color_primaries = 1,
                   .transfer_characteristics = 13, .matrix_coefficients = 0, .color_range = 1, .subsampling_x = 0,
                   .subsampling_y = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- finding the sequence header in a temporal unit ----

Bytes obu(std::uint8_t type, const Bytes& payload) {
  // The size is written as a single leb128 byte, so payloads must stay below 128 bytes. From 128
  // on, the top bit would announce a further size byte.
  Bytes out = {sized(type), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Av1FindSequenceHeader, KeepsTheWholeObu) {
  Header h;
  const Bytes payload = write_header(h);
  ASSERT_LT(payload.size(), 128u);
  // A delimiter in front puts the header at a position other than 0, so the address check below
  // can tell its start from the start of the unit.
  Bytes unit = obu(kObuTemporalDelimiter, {});
  const std::size_t at = unit.size();
  const Bytes header = obu(kObuSequenceHeader, payload);
  unit.insert(unit.end(), header.begin(), header.end());
  const Bytes frame = obu(kObuFrame, {1, 2, 3});
  unit.insert(unit.end(), frame.begin(), frame.end());

  auto found = av1::find_sequence_header(unit);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(*found) << (*found).error().text();
  // The result must point into the unit at the header byte and cover the size byte as well, not
  // just the payload.
  EXPECT_EQ((**found).obu.data(), unit.data() + at);
  EXPECT_EQ((**found).obu.size(), header.size());
  EXPECT_EQ((**found).max_frame_width, 1920u);
}

TEST(Av1FindSequenceHeader, NoneBeforeAMalformedObu) {
  Header h;
  Bytes unit = obu(kObuTemporalDelimiter, {});
  unit.push_back(0x80);  // forbidden bit: the walk stops here
  const Bytes header = obu(kObuSequenceHeader, write_header(h));
  // A valid header follows the bad byte, so finding nothing proves that the search does not skip
  // ahead and start again.
  unit.insert(unit.end(), header.begin(), header.end());
  EXPECT_FALSE(av1::find_sequence_header(unit).has_value());
  // A unit that is well formed but has no sequence header gives the same empty result as one that
  // breaks before it.
  EXPECT_FALSE(av1::find_sequence_header(obu(kObuFrame, {1})).has_value());
}

TEST(Av1FindSequenceHeader, ABrokenHeaderIsAnError) {
  // The header is found, so the outer optional is set and the error sits inside it. Of the 16 zero
  // bits, 12 are used up to the operating point count, and the 4 that are left are too few for the
  // 12-bit field that follows.
  auto found = av1::find_sequence_header(obu(kObuSequenceHeader, {0x00, 0x00}));
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(*found);
  EXPECT_EQ(found->error(), BitError::truncated());
}

}  // namespace
}  // namespace brindlet_player_decode
