// The decoder's format step: which parameter sets count, when they are new, the
// streams it refuses and with what text, the format it reports, the codec
// configuration records it builds, and the colour and layout rules that follow.
#include "brindlet_player_decode/vt.hpp"

#include "brindlet_player_decode/av1.hpp"
#include "brindlet_player_decode/h264.hpp"
#include "brindlet_player_decode/hevc.hpp"
#include "support/ffmpeg_trace.hpp"
#include "support/hevc_builder.hpp"
#include "support/sps_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace brindlet_player_decode {
namespace {

using testing::Bytes;
using testing::HevcFields;
using testing::SpsFields;

// Puts a four-byte start code before each NAL and joins them in argument order into one Annex B
// unit. The NAL bytes go in unchanged, so a NAL passed here must not itself contain a start code.
Bytes vt_format_annexb(std::initializer_list<Bytes> nals) {
  Bytes unit;
  for (const auto& nal : nals) {
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  return unit;
}

// H264FormatAndAvcc spells out this set's length as the literal bytes 0, 4, so a PPS of another
// size needs that expectation changed too.
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

// Builds the form in which the step reports H.264 and HEVC parameter sets: a 32-bit big-endian
// length before each set, so four-byte kPps becomes 0, 0, 0, 4 and then its bytes. The order of
// the arguments is part of the value compared.
Bytes length_prefixed(std::initializer_list<Bytes> sets) {
  Bytes out;
  for (const auto& s : sets) {
    const auto n = static_cast<std::uint32_t>(s.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Three outcomes must be told apart: an error for a refused stream, an empty optional when nothing
// is new, and a NewFormat. An empty current stands for a decoder that holds no parameter sets yet;
// later calls pass the param_sets of an earlier result.
std::expected<std::optional<NewFormat>, DecodeError> step(Codec codec, const Bytes& unit, const Bytes& current = {}) {
  return vt::format_step(codec, unit, current);
}

// Returns "accepted" both for a new format and for a unit that changed nothing, so a case whose
// sets were merely ignored fails the text comparison instead of passing unnoticed.
std::string refusal(Codec codec, const Bytes& unit) {
  auto got = step(codec, unit);
  if (got) return "accepted";
  return got.error().text();
}

TEST(VtFormat, RefusalsAndTheirTexts) {
  SpsFields h422;
  h422.chroma_format_idc = 2;
  SpsFields h10;
  // The fields hold the depth minus 8, so 2 means 10 bits.
  h10.bit_depth_luma_minus8 = 2, h10.bit_depth_chroma_minus8 = 2;
  SpsFields h_bad;
  // H.264 allows 0 to 12 here, so 13 is the first value out of range.
  h_bad.log2_max_frame_num_minus4 = 13;
  HevcFields luma10_chroma8;
  // Luma becomes 10 bits while chroma stays at 8. Each depth is accepted on its own; it is the
  // mixture that must be refused.
  luma10_chroma8.bit_depth_luma_minus8 = 2;
  HevcFields hevc12;
  hevc12.bit_depth_luma_minus8 = 4, hevc12.bit_depth_chroma_minus8 = 4;
  HevcFields hevc422;
  hevc422.chroma_format_idc = 2;
  HevcFields hevc_bad;
  hevc_bad.extension_bits = 0x40;
  // A set that a record's 16-bit length cannot hold (what follows the VUI is
  // never read, so the SPS itself parses; it already says that nothing is
  // reordered, so the record would carry it as received).
  SpsFields no_reordering;
  no_reordering.vui = testing::VuiFields{};
  no_reordering.vui->restriction = testing::RestrictionFields{};
  Bytes huge_sps = testing::sps_nal(no_reordering);
  // 70000 bytes exceed the 65535 that a 16-bit length can express. The filler has no zero bytes,
  // so it cannot form a start code and split the NAL.
  huge_sps.insert(huge_sps.end(), 70000, 0x55);
  Bytes huge_hevc_pps = kHevcPps;
  huge_hevc_pps.insert(huge_hevc_pps.end(), 70000, 0x55);
  struct Case {
    Codec codec;
    Bytes unit;
    const char* text;
  };
  // Every H.264 and HEVC unit carries a complete group of sets, because an incomplete one would be
  // passed over without an error. The leading "bad bitstream: " or "unsupported stream: " comes
  // from the error's kind; what follows is its detail, nested from the parser that failed.
  const Case cases[] = {
      {Codec::h264, vt_format_annexb({huge_sps, kPps}), "bad bitstream: parameter set: larger than 65535 bytes"},
      {Codec::hevc, vt_format_annexb({kVps, testing::hevc_sps(HevcFields{}), huge_hevc_pps}),
       "bad bitstream: parameter set: larger than 65535 bytes"},
      {Codec::h264, vt_format_annexb({testing::sps_nal(h422), kPps}),
       "unsupported stream: H.264 chroma format other than 4:2:0 / 4:4:4"},
      {Codec::h264, vt_format_annexb({testing::sps_nal(h10), kPps}), "unsupported stream: H.264 above 8 bit"},
      {Codec::h264, vt_format_annexb({testing::sps_nal(h_bad), kPps}),
       "bad bitstream: parameter set: H.264 bitstream: syntax element out of range: log2_max_frame_num_minus4"},
      {Codec::h264, vt_format_annexb({{0x67, 0x64}, kPps}), "bad bitstream: parameter set: H.264 bitstream: bitstream truncated"},
      {Codec::hevc, vt_format_annexb({kVps, testing::hevc_sps(luma10_chroma8), kHevcPps}),
       "unsupported stream: HEVC bit depth other than 8 or 10"},
      {Codec::hevc, vt_format_annexb({kVps, testing::hevc_sps(hevc12), kHevcPps}),
       "unsupported stream: HEVC bit depth other than 8 or 10"},
      {Codec::hevc, vt_format_annexb({kVps, testing::hevc_sps(hevc422), kHevcPps}),
       "unsupported stream: HEVC chroma format other than 4:2:0 / 4:4:4"},
      {Codec::hevc, vt_format_annexb({kVps, testing::hevc_sps(hevc_bad), kHevcPps}),
       "bad bitstream: parameter set: HEVC stream not supported: SPS extension other than range extension"},
      {Codec::hevc, vt_format_annexb({kVps, {0x42, 0x01}, kHevcPps}),
       "bad bitstream: parameter set: HEVC bitstream: bitstream truncated"},
      {Codec::av1, {0x0A, 0x01, 0x60}, "bad bitstream: AV1 sequence header: syntax element out of range: seq_profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.codec, c.unit), c.text) << c.text;
}

TEST(VtFormat, WhichParameterSetsCount) {
  SpsFields small, large;
  // Width is (19 + 1) * 16 = 320 pixels. Only the width differs between the two sets, so the
  // reported width shows which one was used.
  large.pic_width_in_mbs_minus1 = 19;
  const Bytes sps_small = testing::sps_nal(small), sps_large = testing::sps_nal(large);

  // An SPS without a PPS changes nothing, even a different one.
  EXPECT_EQ(step(Codec::h264, vt_format_annexb({sps_large, kIdr})), std::nullopt);
  // Of two SPS the second counts.
  auto got = step(Codec::h264, vt_format_annexb({sps_small, kPps, sps_large, kIdr}));
  // Both layers are checked before the double dereference below: first that there is no error,
  // then that a format was returned.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->info.display_width, 320u);
  EXPECT_EQ((*got)->param_sets, length_prefixed({sps_large, kPps}));
  // The same sets again, in another order: nothing new.
  EXPECT_EQ(step(Codec::h264, vt_format_annexb({kPps, sps_large, kIdr}), (*got)->param_sets), std::nullopt);

  // HEVC needs all three, and compares them in the order VPS, SPS, PPS.
  const Bytes hevc_sps = testing::hevc_sps(HevcFields{});
  // The PPS is missing here and the VPS in the next call; either gap means no change, not an
  // error.
  EXPECT_EQ(step(Codec::hevc, vt_format_annexb({kVps, hevc_sps})), std::nullopt);
  EXPECT_EQ(step(Codec::hevc, vt_format_annexb({hevc_sps, kHevcPps})), std::nullopt);
  // The sets arrive in reverse, yet param_sets must come out as VPS, SPS, PPS. That fixed order is
  // what lets the next comparison ignore the order of arrival.
  auto hevc = step(Codec::hevc, vt_format_annexb({kHevcPps, hevc_sps, kVps}));
  ASSERT_TRUE(hevc && *hevc);
  EXPECT_EQ((*hevc)->param_sets, length_prefixed({kVps, hevc_sps, kHevcPps}));
  EXPECT_EQ(step(Codec::hevc, vt_format_annexb({kVps, hevc_sps, kHevcPps}), (*hevc)->param_sets), std::nullopt);

  // A refused set is not kept: the same unit is refused again.
  SpsFields h422;
  h422.chroma_format_idc = 2;
  const Bytes refused = vt_format_annexb({testing::sps_nal(h422), kPps});
  EXPECT_FALSE(step(Codec::h264, refused).has_value());
  EXPECT_FALSE(step(Codec::h264, refused).has_value());

  // AV1: the first sequence header before the walk ends or breaks.
  const Bytes no_header = {0x12, 0x00, 0x32, 0x01, 0x10};
  EXPECT_EQ(step(Codec::av1, no_header), std::nullopt);
  // The bytes after 0x80 are the header that RefusalsAndTheirTexts expects to be refused. Getting
  // no error here shows that the walk stopped at the malformed start and never reached them.
  EXPECT_EQ(step(Codec::av1, Bytes{0x80, 0x0A, 0x01, 0x60}), std::nullopt);  // malformed first
}

TEST(VtFormat, H264FormatAndAvcc) {
  SpsFields f;
  f.chroma_format_idc = 3;
  // Left, right, top and bottom. In 4:4:4 a crop unit is one sample, so 160 x 96 becomes 160 - (1
  // + 2) = 157 by 96 - (3 + 4) = 89.
  f.crop = {{1, 2, 3, 4}};
  f.vui = testing::VuiFields{};
  f.vui->signal = testing::VuiFields::Signal{5, true, std::array<std::uint8_t, 3>{1, 1, 1}};
  const Bytes sps = testing::sps_nal(f);
  auto got = step(Codec::h264, vt_format_annexb({sps, kPps, kIdr}));
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
  const NewFormat& n = **got;
  EXPECT_EQ(n.info, (FormatInfo{{1, 1, 1, 1, 1, 1, StreamColor::kRangeFull, StreamColor::kLocationUnknown},
                                0, 160 - 3, 96 - 7, true, Codec::h264, false}));
  // avcC carries the SPS rewritten for immediate output, not the received one.
  const auto rewritten = h264::sps_without_reordering(sps);
  ASSERT_TRUE(rewritten.has_value());
  // Version 1, then the profile, compatibility and level bytes; 0xFF gives four-byte NAL lengths
  // and 0xE1 one SPS. The high byte of the SPS length is fixed at 0, so this holds only while the
  // rewritten SPS is shorter than 256 bytes.
  Bytes expected = {1, 100, 0, 40, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(rewritten->size())};
  expected.insert(expected.end(), rewritten->begin(), rewritten->end());
  expected.insert(expected.end(), {1, 0, 4});
  expected.insert(expected.end(), kPps.begin(), kPps.end());
  expected.insert(expected.end(), {0xFF, 0xF8, 0xF8, 0});  // 4:4:4, 8 and 8 bits, no extensions
  EXPECT_EQ(n.extradata, expected);
  // param_sets keeps the SPS as received, unlike the record. Later units bring the received form
  // again, and comparing them with the rewritten one would report a new format each time.
  EXPECT_EQ(n.param_sets, length_prefixed({sps, kPps}));
}

TEST(VtFormat, HevcFormatAndHvcc) {
  HevcFields f;
  f.chroma_format_idc = 3;
  f.bit_depth_luma_minus8 = 2, f.bit_depth_chroma_minus8 = 2;
  // Two temporal sub-layers, which show up in the record as the layer count inside 0x17.
  f.max_sub_layers_minus1 = 1;
  f.sub_layer_present = {{false, false}};
  // Crops 8 rows at the bottom. With 4:4:4 units of one row, the reported height of 232 is 240 -
  // 8.
  f.conf_win = {{0, 0, 0, 8}};
  const Bytes sps = testing::hevc_sps(f);
  auto got = step(Codec::hevc, vt_format_annexb({kVps, sps, kHevcPps}));
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
  const NewFormat& n = **got;
  EXPECT_EQ(n.info, (FormatInfo{StreamColor{}, 0, 416, 232, true, Codec::hevc, true}));
  // The fixed 23 bytes of hvcC. Near the end, 0xFF is 0xFC | 3 for 4:4:4 and each 0xFA is 0xF8 | 2
  // for 10 bits. 0x17 packs two temporal layers, the nesting flag and four-byte NAL lengths; the
  // last 3 counts the arrays that follow.
  const Bytes head = {1, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 123,
                      0xF0, 0x00, 0xFC, 0xFF, 0xFA, 0xFA, 0x00, 0x00, 0x17, 3};
  // Fatal on purpose: the slices below take 23 bytes from the start and would run past a shorter
  // record.
  ASSERT_GT(n.extradata.size(), head.size());
  EXPECT_EQ(Bytes(n.extradata.begin(), n.extradata.begin() + 23), head);
  Bytes arrays;
  for (auto [type, nal] : {std::pair{32, kVps}, {33, sps}, {34, kHevcPps}}) {
    // The top bit marks the array as complete, so type 32 gives 0xA0. Then come a 16-bit count of
    // one and a 16-bit length whose high byte is fixed at 0, which limits these sets to 255 bytes.
    arrays.insert(arrays.end(), {static_cast<std::uint8_t>(0x80 | type), 0, 1, 0, static_cast<std::uint8_t>(nal.size())});
    arrays.insert(arrays.end(), nal.begin(), nal.end());
  }
  EXPECT_EQ(Bytes(n.extradata.begin() + 23, n.extradata.end()), arrays);
}

TEST(VtFormat, TheColourOfAPicture) {
  // Primaries, transfer and matrix are each a flag, saying whether the stream names the value,
  // followed by the value itself.
  const StreamColor named{1, 9, 1, 16, 1, 9, StreamColor::kRangeFull, 2};
  // Only the transfer, 18, is flagged as named. The 2 for primaries has flag 0 and must be ignored
  // in favour of the track's 1.
  const StreamColor partly{0, 2, 1, 18, 0, 0, StreamColor::kRangeLimited, StreamColor::kLocationUnknown};
  const TrackColor track{0, 1, 1, 1};
  struct Case {
    const char* what;
    Codec codec;
    StreamColor stream;
    EffectiveColor expected;
  };
  // Expected values run range, primaries, transfer, matrix, chroma location. In the last row the
  // stream says full range but the track's 0 wins, while the other AV1 values still come from the
  // stream.
  const Case cases[] = {
      {"the stream names all", Codec::hevc, named, {1, 9, 16, 9, 2}},
      {"what the stream does not name comes from the track", Codec::h264, partly, {0, 1, 18, 1, 0}},
      {"no VUI: the track's colour and range", Codec::hevc, StreamColor{}, {0, 1, 1, 1, 0}},
      {"AV1 takes the track's range", Codec::av1, named, {0, 9, 16, 9, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamColor::merge(c.codec, c.stream, track), c.expected) << c.what;
  EXPECT_TRUE(vt::full_range(Codec::h264, StreamColor{}, 3));  // the track's lowest bit
  EXPECT_FALSE(vt::full_range(Codec::h264, StreamColor{}, 2));
  // The stream itself says full range; for AV1 the track's 0 overrides it.
  EXPECT_FALSE(vt::full_range(Codec::av1, named, 0));
}

TEST(VtFormat, PixelFormats) {
  struct Case {
    bool yuv444, ten_bit, full;
    std::uint32_t format;
    const char* name;
  };
  // All eight combinations of the three flags. Each code is its four-character name packed with
  // the first character in the highest byte: 0x34323076 is '4', '2', '0', 'v'.
  const Case cases[] = {
      {false, false, false, 0x34323076, "420v"}, {false, false, true, 0x34323066, "420f"},
      {false, true, false, 0x78343230, "x420"},  {false, true, true, 0x78663230, "xf20"},
      {true, false, false, 0x34343476, "444v"},  {true, false, true, 0x34343466, "444f"},
      {true, true, false, 0x78343434, "x444"},   {true, true, true, 0x78663434, "xf44"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel_format::of(c.yuv444, c.ten_bit, c.full), c.format) << c.name;
    EXPECT_EQ(pixel_format::name(c.format), c.name);
  }
}

TEST(VtFormat, DecodeErrorTexts) {
  using K = DecodeError::Kind;
  EXPECT_EQ((DecodeError{K::NeedsKeyframe, "no parameter sets yet"}).text(),
            "decoder needs a keyframe: no parameter sets yet");
  EXPECT_EQ((DecodeError{K::BadBitstream, "x"}).text(), "bad bitstream: x");
  EXPECT_EQ((DecodeError{K::Unsupported, "x"}).text(), "unsupported stream: x");
  EXPECT_EQ((DecodeError{K::DeviceLost, "x"}).text(), "decoder device lost: x");
  // Other adds no prefix, so the detail must make sense by itself.
  EXPECT_EQ((DecodeError{K::Other, "x"}).text(), "x");
}

// AV1 streams of every layout libaom makes: the ones this decoder shows give
// their format and av1C, the others are refused with the text for them.
class Av1Format : public ::testing::Test {
 protected:
  // A missing encoder skips the tests instead of failing them. The directory is made only after
  // that check, so a skipped test leaves dir_ empty.
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libaom-av1") != 0)
      GTEST_SKIP() << "no ffmpeg with libaom-av1";
    dir_ = testing::make_temp_dir("vt-av1");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skip or a failed SetUp too, when there may be no directory
    // to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Encodes a single 200 x 120 frame and returns the file's bytes. The arguments are pasted
  // unquoted into a shell command, so one string can hold several options. Each call reuses the
  // same file, which -y lets ffmpeg overwrite.
  Bytes encode(const std::string& args) {
    const auto file = dir_ / "clip.obu";
    const std::string command =
        "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=200x120:rate=30 -frames:v 1 "
        "-c:v libaom-av1 -usage realtime -cpu-used 8 " + args + " -f obu '" + file.native() + "'";
    // Not an ASSERT, because GoogleTest's fatal checks need a function returning void. After a
    // failed encode the read below still runs.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testing::read_file(file);
  }
  std::filesystem::path dir_;
};

TEST_F(Av1Format, RefusedLayouts) {
  // The 12-bit clip is 4:2:0, so its depth alone causes the refusal; the other two are 8-bit and
  // fail on layout alone.
  for (const char* format : {"yuv422p", "gray", "yuv420p12le"}) {
    const std::string text = refusal(Codec::av1, encode(std::string("-pix_fmt ") + format));
    EXPECT_EQ(text, std::string(format) == "yuv420p12le" ? "unsupported stream: AV1 12-bit"
                                                          : "unsupported stream: AV1 4:2:2 / monochrome")
        << format;
  }
}

TEST_F(Av1Format, FormatAndAv1c) {
  // The colour options make the sequence header name its primaries, transfer and matrix, which the
  // flags set to 1 in the expected format depend on.
  const Bytes unit = encode("-pix_fmt yuv444p10le -color_range pc -color_primaries bt709 -color_trc bt709 "
                            "-colorspace bt709");
  auto got = step(Codec::av1, unit);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
  const NewFormat& n = **got;
  EXPECT_EQ(n.info, (FormatInfo{{1, 1, 1, 1, 1, 1, StreamColor::kRangeFull, StreamColor::kLocationUnknown},
                                0, 200, 120, true, Codec::av1, true}));
  // The encoder chooses the level, so the test reads it from the header instead of fixing a
  // number.
  auto header = av1::find_sequence_header(unit);
  ASSERT_TRUE(header && *header);
  const Av1SequenceHeader& h = **header;
  // For AV1, param_sets is the sequence header OBU alone, with no length prefix.
  EXPECT_EQ(n.param_sets, Bytes(h.obu.begin(), h.obu.end()));
  // 0x81 is the marker bit with version 1. Profile 1 sits in the top three bits of the second
  // byte, above the level, so level index 0 would give 0x20. In 0x40 only the high bit depth flag
  // is set: no 12-bit, monochrome or subsampling bits.
  Bytes av1c = {0x81, static_cast<std::uint8_t>(1 << 5 | h.seq_level_idx), 0x40, 0};  // profile 1, 10 bits, 4:4:4
  av1c.insert(av1c.end(), h.obu.begin(), h.obu.end());
  EXPECT_EQ(n.extradata, av1c);
  // A full-range header under a limited track gives limited pictures.
  EXPECT_FALSE(vt::full_range(Codec::av1, n.info.color, 0));
  EXPECT_EQ(pixel_format::of(n.info.yuv444, n.info.ten_bit, vt::full_range(Codec::av1, n.info.color, 0)),
            pixel_format::kx444);
  // The same header again is nothing new.
  EXPECT_EQ(step(Codec::av1, unit, n.param_sets), std::nullopt);
}

}  // namespace
}  // namespace brindlet_player_decode
