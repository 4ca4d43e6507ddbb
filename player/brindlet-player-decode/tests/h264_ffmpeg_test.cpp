// The SPS reader and the rewrite against FFmpeg: streams made by libx264 in many
// shapes are read here and by FFmpeg's trace_headers filter, and every field the
// reader keeps must equal what FFmpeg prints. The rewritten SPS spliced into a
// stream must change nothing but the bitstream restriction, and decode to the
// same pictures.
#include "brindlet_player_decode/h264.hpp"
#include "support/ffmpeg_trace.hpp"

#include <brindlet_media/annexb.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace annexb = brindlet_media::annexb;

using testing::by_name;
using testing::Element;
using testing::read_file;
using testing::run;
using testing::write_file;

// Gives the elements FFmpeg prints under its SPS heading, with their names, values and bit
// positions. The tests take these as the reference for the parser and for the rewrite.
std::vector<Element> trace_sps(const std::filesystem::path& file) {
  return testing::trace_section(file, "Sequence Parameter Set");
}

// Every NAL unit of a raw stream.
std::vector<Bytes> nal_units(const Bytes& stream) {
  std::vector<Bytes> out;
  // The units are copied into vectors of their own, so the result does not depend on the stream
  // staying alive.
  annexb::Nals nals(stream);
  while (auto nal = nals.next()) out.emplace_back(nal->begin(), nal->end());
  return out;
}

// The low five bits of the first byte are the NAL unit type, and 7 is an SPS. The unit is returned
// as a copy with its header byte, so a caller may pass a temporary stream.
std::optional<Bytes> first_sps(const Bytes& stream) {
  for (auto& nal : nal_units(stream))
    if ((nal[0] & 0x1F) == 7) return nal;
  return std::nullopt;
}

// One libx264 run. The name also becomes the file name and the end of the test's name, so it must
// be unique in its list and use only characters GoogleTest accepts there.
struct H264FfmpegEncoding {
  const char* name;
  const char* size;
  const char* args;
};

// GoogleTest finds this by its name and argument type and prints the short name in place of the
// struct's raw bytes.
void PrintTo(const H264FfmpegEncoding& e, std::ostream* os) { *os << e.name; }

// Serves the parameterised tests through two aliases, which give each its own suite name and list
// of encodings, and also a plain TEST_F that takes no parameter.
class FfmpegStreams : public ::testing::TestWithParam<H264FfmpegEncoding> {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running. dir_ is still empty then, which is why
    // TearDown looks before it removes anything.
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0)
      GTEST_SKIP() << "no ffmpeg with libx264";
    dir_ = testing::make_temp_dir("h264-sps");
    ASSERT_FALSE(dir_.empty());
    // A custom quantiser matrix for the cqm case (libx264 writes it in the PPS).
    std::ofstream(dir_ / "cqm.txt") << "INTRA4X4_LUMA =\n7,13,20,28,13,20,28,32,20,28,32,37,28,32,37,43\n"
                                       "INTER4X4_LUMA =\n10,14,20,24,14,20,24,27,20,24,27,30,24,27,30,40\n";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Encodes a generated test picture sequence, so no sample files are needed. A failed command is
  // recorded but does not stop the test; the caller's own assertions on the SPS do that.
  std::filesystem::path encode(const H264FfmpegEncoding& e, int frames) {
    const auto file = dir_ / (std::string(e.name) + ".h264");
    std::string args = e.args;
    // The temporary folder is not known when the parameter list is built, so arguments carry @DIR@
    // (five characters) and every occurrence is filled in here.
    for (std::size_t at; (at = args.find("@DIR@")) != std::string::npos;) args.replace(at, 5, dir_.native());
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc=size=" +
                                std::string(e.size) + ":rate=25 -frames:v " + std::to_string(frames) +
                                " -c:v libx264 " + args + " -f h264 '" + file.native() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  std::filesystem::path dir_;
};

using SpsAgainstFfmpeg = FfmpegStreams;

TEST_P(SpsAgainstFfmpeg, EveryKeptFieldAsFfmpegReadsIt) {
  const auto file = encode(GetParam(), 2);
  const Bytes stream = read_file(file);
  const auto nal = first_sps(stream);
  ASSERT_TRUE(nal.has_value());
  // parse_sps takes the bytes after the NAL header, so the first byte is left out.
  auto parsed = h264::parse_sps(std::span(*nal).subspan(1));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const H264Sps& sps = *parsed;
  const auto elements = trace_sps(file);
  ASSERT_FALSE(elements.empty());
  const auto t = by_name(elements);
  // The second argument is the value to use when FFmpeg prints no such element. Elements that must
  // be there get -1, which no valid field equals, so their absence fails the test. Optional ones
  // get the value the standard infers, such as chroma format 1 (4:2:0) or a depth of 8.
  auto get = [&](const std::string& name, std::int64_t absent) {
    auto it = t.find(name);
    return it == t.end() ? absent : it->second;
  };

  EXPECT_EQ(sps.profile_idc, get("profile_idc", -1));
  // The parser keeps the flags as the one byte they fill in the stream, with set0 in the top bit
  // and the two reserved bits lowest. A stream with only constraint_set1_flag gives 0x40.
  const std::int64_t constraints = get("constraint_set0_flag", 0) << 7 | get("constraint_set1_flag", 0) << 6 |
                                   get("constraint_set2_flag", 0) << 5 | get("constraint_set3_flag", 0) << 4 |
                                   get("constraint_set4_flag", 0) << 3 | get("constraint_set5_flag", 0) << 2 |
                                   get("reserved_zero_2bits", 0);
  EXPECT_EQ(sps.constraint_flags, constraints);
  EXPECT_EQ(sps.level_idc, get("level_idc", -1));
  EXPECT_EQ(sps.seq_parameter_set_id, get("seq_parameter_set_id", -1));
  EXPECT_EQ(sps.chroma_format_idc, get("chroma_format_idc", 1));
  EXPECT_EQ(sps.bit_depth_luma, get("bit_depth_luma_minus8", 0) + 8);
  EXPECT_EQ(sps.bit_depth_chroma, get("bit_depth_chroma_minus8", 0) + 8);
  EXPECT_EQ(sps.qpprime_y_zero_transform_bypass_flag, get("qpprime_y_zero_transform_bypass_flag", 0));
  EXPECT_EQ(sps.seq_scaling_matrix_present_flag, get("seq_scaling_matrix_present_flag", 0));
  EXPECT_EQ(sps.log2_max_frame_num, get("log2_max_frame_num_minus4", -1) + 4);
  EXPECT_EQ(sps.pic_order_cnt_type, get("pic_order_cnt_type", -1));
  // The lsb length is coded only for order count type 0; for the other types FFmpeg prints nothing
  // to compare with.
  if (sps.pic_order_cnt_type == 0) {
    EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb, get("log2_max_pic_order_cnt_lsb_minus4", -1) + 4);
  }
  EXPECT_EQ(sps.max_num_ref_frames, get("max_num_ref_frames", -1));
  // FFmpeg prints this element under a shorter name than the field has here, so the two strings
  // differ on purpose.
  EXPECT_EQ(sps.gaps_in_frame_num_value_allowed_flag, get("gaps_in_frame_num_allowed_flag", -1));
  EXPECT_EQ(sps.pic_width_in_mbs, get("pic_width_in_mbs_minus1", -1) + 1);
  EXPECT_EQ(sps.pic_height_in_map_units, get("pic_height_in_map_units_minus1", -1) + 1);
  EXPECT_EQ(sps.frame_mbs_only_flag, get("frame_mbs_only_flag", -1));
  EXPECT_EQ(sps.direct_8x8_inference_flag, get("direct_8x8_inference_flag", -1));
  // The stream counts cropping in chroma steps and the parser keeps luma samples. Across, the step
  // is 1 for 4:4:4 and 2 otherwise; down, it is 2 only for 4:2:0. An offset of 4 rows in 4:2:0 is
  // thus 8 rows. This holds for frame-only streams, as field coding would double the step down.
  const std::int64_t unit_x = sps.chroma_format_idc == 3 ? 1 : 2, unit_y = sps.chroma_format_idc == 1 ? 2 : 1;
  EXPECT_EQ(sps.crop_left, get("frame_crop_left_offset", 0) * unit_x);
  EXPECT_EQ(sps.crop_right, get("frame_crop_right_offset", 0) * unit_x);
  EXPECT_EQ(sps.crop_top, get("frame_crop_top_offset", 0) * unit_y);
  EXPECT_EQ(sps.crop_bottom, get("frame_crop_bottom_offset", 0) * unit_y);
  // trace_headers counts from the NAL header byte.
  for (const auto& e : elements) {
    // The name map gives values only, so the position is looked up in the list. The parser began
    // after the header byte, so its count is 8 bits lower than FFmpeg's.
    if (e.name == "vui_parameters_present_flag") {
      EXPECT_EQ(sps.vui_position + 8, e.position);
    }
  }

  // The picture size after cropping, as ffprobe reports the stream.
  EXPECT_EQ(std::to_string(sps.display_width()) + "," + std::to_string(sps.display_height()) + "\n",
            testing::probed_size(file));

  // An assertion, not an expectation: the two sides must agree on whether there is a VUI before
  // its fields are compared.
  ASSERT_EQ(sps.vui.has_value(), get("vui_parameters_present_flag", 0) == 1);
  if (sps.vui) {
    const H264Vui& v = *sps.vui;
    testing::expect_vui_colour(v, get);
    EXPECT_EQ(v.bitstream_restriction_flag, get("bitstream_restriction_flag", 0));
    EXPECT_EQ(v.max_num_reorder_frames, get("max_num_reorder_frames", 0));
    EXPECT_EQ(v.max_dec_frame_buffering, get("max_dec_frame_buffering", 0));
  }

  // What each case is there for, so that a change of libx264 cannot quietly
  // take it away.
  const std::string name = GetParam().name;
  if (name == "colour") {
    EXPECT_TRUE(sps.vui && sps.vui->colour_description_present_flag && sps.vui->chroma_loc_info_present_flag);
    // The whole colour value is compared, so a field lost between the VUI and color_of shows up
    // here. The full range comes from "-color_range pc" in the arguments.
    EXPECT_EQ(h264::color_of(sps), (StreamColor{1, 1, 1, 1, 1, 1, StreamColor::kRangeFull, 1}));
  }
  if (name == "cbr") {
    EXPECT_EQ(get("nal_hrd_parameters_present_flag", 0), 1);
  }
  if (name == "baseline") {
    EXPECT_EQ(sps.pic_order_cnt_type, 2u);
  }
  if (name == "hd") {
    // Macroblocks are 16 rows high, so 1080 rows are coded as 68 * 16 = 1088 and the last 8 are
    // cropped.
    EXPECT_EQ(sps.crop_bottom, 8u);
  }
}

// The list varies profile, chroma format, bit depth, colour, HRD and scaling matrices, so that
// optional parts of the SPS are both present and absent. Sizes such as 170x104 are no multiple of
// 16 and so need cropping.
INSTANTIATE_TEST_SUITE_P(
    Libx264, SpsAgainstFfmpeg,
    ::testing::Values(H264FfmpegEncoding{"baseline", "170x104", "-profile:v baseline -pix_fmt yuv420p"},
                      H264FfmpegEncoding{"main", "170x104", "-profile:v main -pix_fmt yuv420p"},
                      H264FfmpegEncoding{"high", "170x104", "-pix_fmt yuv420p"},
                      H264FfmpegEncoding{"hd", "1920x1080", "-pix_fmt yuv420p -preset veryfast"},
                      H264FfmpegEncoding{"high444", "170x104", "-pix_fmt yuv444p"},
                      H264FfmpegEncoding{"high10", "170x104", "-pix_fmt yuv420p10le"},
                      H264FfmpegEncoding{"high422", "170x106", "-pix_fmt yuv422p"},
                      H264FfmpegEncoding{"colour", "170x104",
                               "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                               "-color_range pc -x264-params chromaloc=1"},
                      H264FfmpegEncoding{"cbr", "170x104",
                               "-pix_fmt yuv420p -b:v 300k -maxrate 300k -bufsize 300k -x264-params nal-hrd=cbr"},
                      H264FfmpegEncoding{"cqm", "170x104", "-pix_fmt yuv420p -x264-params cqmfile=@DIR@/cqm.txt"},
                      H264FfmpegEncoding{"intra444", "170x104", "-pix_fmt yuv444p -x264-params keyint=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stream with every SPS replaced by its rewrite (other NAL units as they were).
Bytes splice(const Bytes& stream, const Bytes& sps) {
  Bytes out;
  for (const Bytes& nal : nal_units(stream)) {
    // Each unit gets a four-byte start code whatever it had before. The bit positions compared
    // later count from the NAL header, so this does not move them.
    out.insert(out.end(), {0, 0, 0, 1});
    const Bytes& unit = (nal[0] & 0x1F) == 7 ? sps : nal;
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

using RewriteAgainstFfmpeg = FfmpegStreams;

// The rewrite is checked in two ways: element by element with FFmpeg's trace, and by decoding both
// streams and comparing a hash of every picture.
TEST_P(RewriteAgainstFfmpeg, OnlyTheRestrictionChangesAndPicturesStayTheSame) {
  const auto file = encode(GetParam(), 12);
  const Bytes stream = read_file(file);
  const auto nal = first_sps(stream);
  ASSERT_TRUE(nal.has_value());
  const auto received = h264::parse_sps(std::span(*nal).subspan(1));
  ASSERT_TRUE(received.has_value());
  // Unlike parse_sps, this takes the whole NAL unit with its header byte. What it returns is a
  // whole unit too, which splice can put in place of the old one.
  auto rewritten = h264::sps_without_reordering(*nal);
  ASSERT_TRUE(rewritten.has_value());
  const auto spliced = dir_ / "spliced.h264";
  write_file(spliced, splice(stream, *rewritten));

  const auto before = trace_sps(file);
  const auto after = trace_sps(spliced);
  // Finds where the restriction begins. The result is compared with the end of the list it came
  // from, and both are asserted before they are used as range ends below.
  auto restriction = [](const std::vector<Element>& list) {
    return std::find_if(list.begin(), list.end(),
                        [](const Element& e) { return e.name == "bitstream_restriction_flag"; });
  };
  ASSERT_NE(restriction(before), before.end());
  ASSERT_NE(restriction(after), after.end());
  // Everything before the restriction: the same elements at the same bits.
  EXPECT_EQ(std::vector<Element>(after.begin(), restriction(after)),
            std::vector<Element>(before.begin(), restriction(before)));
  const auto was = by_name(before), now = by_name(after);
  if (std::string(GetParam().name).ends_with("cbr")) {
    EXPECT_EQ(was.at("nal_hrd_parameters_present_flag"), 1);  // timing and HRD were there to keep
  }
  EXPECT_EQ(now.at("bitstream_restriction_flag"), 1);
  EXPECT_EQ(now.at("max_num_reorder_frames"), 0);
  // The buffer size becomes the number of reference frames but at least 1: 0 reference frames give
  // 1, and 4 give 4.
  EXPECT_EQ(now.at("max_dec_frame_buffering"), std::max<std::int64_t>(was.at("max_num_ref_frames"), 1));
  // A restriction that was there before has other limits that must survive. If there was none,
  // there are no old values to compare.
  if (was.at("bitstream_restriction_flag") == 1) {
    for (const char* kept : {"motion_vectors_over_pic_boundaries_flag", "max_bytes_per_pic_denom",
                             "max_bits_per_mb_denom", "log2_max_mv_length_horizontal", "log2_max_mv_length_vertical"})
      EXPECT_EQ(now.at(kept), was.at(kept)) << kept;
  }

  const std::string md5 = "ffmpeg -hide_banner -nostdin -v error -i '";
  const std::string original = run(md5 + file.native() + "' -f framemd5 -");
  // Two failed runs would both print nothing and so compare equal. Counting the lines that are not
  // '#' headers proves that the 12 encoded pictures were really decoded.
  std::size_t pictures = 0;  // the pictures really were decoded
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) pictures += !line.empty() && line[0] != '#';
  EXPECT_EQ(pictures, 12u);
  EXPECT_EQ(run(md5 + spliced.native() + "' -f framemd5 -"), original);
}

// With keyint=1 each picture is coded on its own, so decoding order is output order and announcing
// no reordering cannot change what is shown. The cases differ in chroma format, depth, HRD and
// colour, which the rewrite has to carry over.
INSTANTIATE_TEST_SUITE_P(
    Libx264, RewriteAgainstFfmpeg,
    ::testing::Values(H264FfmpegEncoding{"intra444", "170x104", "-pix_fmt yuv444p -x264-params keyint=1"},
                      H264FfmpegEncoding{"intra10_cbr", "170x104",
                               "-pix_fmt yuv420p10le -b:v 300k -maxrate 300k -bufsize 300k "
                               "-x264-params keyint=1:nal-hrd=cbr"},
                      H264FfmpegEncoding{"intra422_colour", "170x104",
                               "-pix_fmt yuv422p -colorspace bt709 -color_primaries bt709 -color_trc bt709 "
                               "-x264-params keyint=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// libx264 without B-frames already says what the rewrite would: nothing to do.
TEST_F(FfmpegStreams, PlainStreamWithoutBFramesIsLeftAlone) {
  // This is a TEST_F, so there is no parameter and GetParam must not be called; the encoding is
  // given directly.
  const auto file = encode(H264FfmpegEncoding{"plain", "170x104", "-pix_fmt yuv420p -bf 0"}, 2);
  const auto nal = first_sps(read_file(file));
  ASSERT_TRUE(nal.has_value());
  const auto t = by_name(trace_sps(file));
  // These two assertions establish the premise from FFmpeg's reading: no reordering, and a buffer
  // no larger than the reference frames. Only then does an empty result mean that nothing needed
  // rewriting.
  ASSERT_EQ(t.at("max_num_reorder_frames"), 0);
  ASSERT_EQ(t.at("max_dec_frame_buffering"), t.at("max_num_ref_frames"));
  EXPECT_FALSE(h264::sps_without_reordering(*nal).has_value());
}

}  // namespace
}  // namespace brindlet_player_decode
