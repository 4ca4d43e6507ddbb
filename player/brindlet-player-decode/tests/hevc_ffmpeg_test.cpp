// The HEVC SPS reader against FFmpeg: streams made by libx265 in every chroma
// format and depth it takes, with HRD, sub-layers, conformance windows and
// scaling lists, are read here and by FFmpeg's trace_headers filter; every field
// the reader keeps must equal what FFmpeg prints, and the scaling lists must be
// the ones given to the encoder.
#include "brindlet_player_decode/hevc.hpp"
#include "support/ffmpeg_trace.hpp"

#include <brindlet_media/annexb.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace hevc_ffmpeg_annexb = brindlet_media::annexb;
using testing::by_name;
using testing::read_file;
using testing::run;

// Walks the Annex B units in order and returns the first one of type 33, the SPS. The result is a
// copy because the test passes in a temporary stream that is gone once the call's statement ends.
// A stream without an SPS gives nullopt, which the test turns into a fatal failure before any
// parsing.
std::optional<Bytes> hevc_ffmpeg_first_sps(const Bytes& stream) {
  hevc_ffmpeg_annexb::Nals nals(stream);
  while (auto nal = nals.next())
    if (hevc_ffmpeg_annexb::nal_type(hevc_ffmpeg_annexb::NalSyntax::hevc, *nal) == 33) return Bytes(nal->begin(), nal->end());
  return std::nullopt;
}

struct HevcFfmpegEncoding {
  // Does three jobs: the suffix of the test name, the name of the encoded file, and the key that
  // picks the extra checks at the end of the test. Renaming a case drops its extra check without
  // any failure. gtest accepts only letters, digits and underscores here, and no duplicates.
  const char* name;
  const char* size;
  const char* args;  // pixel format, colour and libx265 options
};

// gtest finds this by argument lookup and uses it to show the parameter in failures; without it
// the struct would be printed as raw bytes.
void PrintTo(const HevcFfmpegEncoding& e, std::ostream* os) { *os << e.name; }

// A scaling list file for libx265: every list in raster order, each different,
// with DC values for 16×16 and 32×32.
struct ScalingFile {
  // [sizeId][matrixId] in raster order (4×4: 16 values, larger: 64), and DC.
  std::array<std::array<std::array<int, 64>, 6>, 4> raster{};
  // Filled for all four sizes to keep the indexing equal to raster, although write() puts out only
  // the rows for 16×16 and 32×32.
  std::array<std::array<int, 6>, 4> dc{};

  ScalingFile() {
    for (unsigned size = 0; size < 4; ++size)
      for (unsigned m = 0; m < 6; ++m) {
        const unsigned n = size == 0 ? 4 : 8;
        // Columns rise by 2 and rows by 1, 2 or 3 depending on m % 3, so lists with m % 3 of 0 or
        // 2 are not symmetric and a transposed scan shows up in them. In the 4×4 list of matrix 0,
        // raster position 1 holds 10 but position 4 holds 9. The largest value is 8 + 9 + 5 + 14 +
        // 21 = 57, well inside 8 bits.
        for (unsigned i = 0; i < n * n; ++i)
          raster[size][m][i] = static_cast<int>(8 + 3 * size + m + (i % n) * 2 + (i / n) * (1 + m % 3));
        // Differs from the first coefficient of the same list by 4 + size, so a reader that mixes
        // up the DC value and coefficient 0 is caught: 16×16 matrix 1 has DC 21 and starts at 15.
        dc[size][m] = static_cast<int>(12 + 4 * size + m);
      }
  }

  void write(const std::filesystem::path& path) const {
    // The three tables together turn [size][m] into the key libx265 looks for: size 2 and m 1 give
    // INTRA16X16_CHROMAU. Their order has to stay that of matrixId, intra before inter and luma,
    // U, V within each, because the test later compares by the same indices.
    static const char* sizes[] = {"4X4", "8X8", "16X16", "32X32"};
    static const char* kinds[] = {"INTRA", "INTRA", "INTRA", "INTER", "INTER", "INTER"};
    static const char* planes[] = {"LUMA", "CHROMAU", "CHROMAV", "LUMA", "CHROMAU", "CHROMAV"};
    std::ofstream out(path);
    for (unsigned size = 0; size < 4; ++size)
      for (unsigned m = 0; m < 6; ++m) {
        const std::string name = std::string(kinds[m]) + sizes[size] + "_" + planes[m];
        out << name << " =\n";
        const unsigned count = size == 0 ? 16 : 64;
        for (unsigned i = 0; i < count; ++i) out << raster[size][m][i] << (i + 1 < count ? "," : "\n");
        // The smaller sizes have no DC value of their own, so the extra key follows only from
        // 16×16 up.
        if (size > 1) out << name << "_DC =\n" << dc[size][m] << "\n";
      }
  }
};

// The up-right diagonal scan of an n×n block, as raster positions.
std::vector<unsigned> diagonal_scan(unsigned n) {
  std::vector<unsigned> scan;
  // Each pass of the outer loop walks one diagonal from its lower left end to its upper right. For
  // n = 4 the result begins 0, 4, 1, 8, 5, 2, 12, 9, 6, 3, 13.
  int x = 0, y = 0;
  while (scan.size() < n * n) {
    while (y >= 0) {
      // Past the middle the diagonals start and end outside the block. Those positions are walked
      // but not stored: the fifth one for n = 4 starts at x 0, y 4 and keeps only 13, 10 and 7.
      if (x < static_cast<int>(n) && y < static_cast<int>(n)) scan.push_back(static_cast<unsigned>(y) * n + x);
      --y, ++x;
    }
    // After the inner loop x is one more than the row the diagonal began in, which is just the row
    // the next one starts from.
    y = x, x = 0;
  }
  return scan;
}

// Each case gets a fresh fixture with a directory of its own, holding the scaling file and the
// encoded stream. scaling_ is both what goes into that file and what the parsed lists are compared
// with afterwards, so it must not change in between.
class HevcAgainstFfmpeg : public ::testing::TestWithParam<HevcFfmpegEncoding> {
 protected:
  void SetUp() override {
    // The pipeline's status is that of grep, so a missing ffmpeg and one built without libx265
    // both end in a skip. The skip leaves SetUp before dir_ is set, and gtest still calls
    // TearDown.
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265") != 0)
      GTEST_SKIP() << "no ffmpeg with libx265";
    dir_ = testing::make_temp_dir("hevc-sps");
    ASSERT_FALSE(dir_.empty());
    // Written for every case, though only those with @DIR@ in their arguments have the encoder
    // read it.
    scaling_.write(dir_ / "scaling.txt");
  }
  void TearDown() override {
    // dir_ is still empty after a skip or a failed directory, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Encodes two frames of a generated picture and returns the path of the raw stream. The
  // arguments go into the shell line as they stand, so a case with parentheses in them has to
  // bring its own quotes. A failed encode is only an EXPECT, since gtest's fatal assertions need a
  // void function; the caller stops when it finds no SPS.
  std::filesystem::path encode(const HevcFfmpegEncoding& e) {
    const auto file = dir_ / (std::string(e.name) + ".hevc");
    std::string args = e.args;
    // The 5 is the length of the mark @DIR@. The loop repeats until no mark is left, so it relies
    // on the directory's path not containing one.
    for (std::size_t at; (at = args.find("@DIR@")) != std::string::npos;) args.replace(at, 5, dir_.native());
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=" +
                                std::string(e.size) + ":rate=25 -frames:v 2 -c:v libx265 " + args +
                                " -f hevc '" + file.native() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  std::filesystem::path dir_;
  ScalingFile scaling_;
};

// The same file goes two ways, its first SPS through parse_sps and the whole file through FFmpeg's
// trace, and the two are then compared by syntax element name.
TEST_P(HevcAgainstFfmpeg, EveryKeptFieldAsFfmpegReadsIt) {
  const HevcFfmpegEncoding& enc = GetParam();
  const auto file = encode(enc);
  const auto nal = hevc_ffmpeg_first_sps(read_file(file));
  ASSERT_TRUE(nal.has_value());
  auto parsed = hevc::parse_sps(*nal);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const HevcSps& sps = *parsed;
  const auto t = by_name(testing::trace_section(file, "Sequence Parameter Set"));
  ASSERT_FALSE(t.empty());
  // The second argument is what the comparison sees when the trace lacks the element. Elements
  // that every SPS codes get -1, which no field can equal, so a misspelt name fails. Elements
  // coded only under a condition get 0, the value they have when left out.
  auto get = [&](const std::string& name, std::int64_t absent) {
    auto it = t.find(name);
    return it == t.end() ? absent : it->second;
  };

  EXPECT_EQ(sps.sps_video_parameter_set_id, get("sps_video_parameter_set_id", -1));
  EXPECT_EQ(sps.max_sub_layers_minus1, get("sps_max_sub_layers_minus1", -1));
  EXPECT_EQ(sps.sps_temporal_id_nesting_flag, get("sps_temporal_id_nesting_flag", -1));
  EXPECT_EQ(sps.general_profile_space, get("general_profile_space", -1));
  EXPECT_EQ(sps.general_tier_flag, get("general_tier_flag", -1));
  EXPECT_EQ(sps.general_profile_idc, get("general_profile_idc", -1));
  // Flag j sits at bit 31 - j, the order in which the flags are coded: flags 1 and 2 alone give
  // 0x60000000.
  std::uint32_t compatibility = 0;
  for (int j = 0; j < 32; ++j)
    compatibility |= static_cast<std::uint32_t>(get("general_profile_compatibility_flag[" + std::to_string(j) + "]", 0))
                     << (31 - j);
  EXPECT_EQ(sps.general_profile_compatibility_flags, compatibility);
  // The field holds 48 bits, and the shift leaves the four coded first. Progressive source and
  // frame-only alone give 0b1001. The other 44 bits are not compared.
  EXPECT_EQ(sps.general_constraint_flags >> 44, static_cast<std::uint64_t>(get("general_progressive_source_flag", 0) << 3 |
                                                                             get("general_interlaced_source_flag", 0) << 2 |
                                                                             get("general_non_packed_constraint_flag", 0) << 1 |
                                                                             get("general_frame_only_constraint_flag", 0)));
  EXPECT_EQ(sps.general_level_idc, get("general_level_idc", -1));
  EXPECT_EQ(sps.sps_seq_parameter_set_id, get("sps_seq_parameter_set_id", -1));
  EXPECT_EQ(sps.chroma_format_idc, get("chroma_format_idc", -1));
  EXPECT_EQ(sps.pic_width_in_luma_samples, get("pic_width_in_luma_samples", -1));
  EXPECT_EQ(sps.pic_height_in_luma_samples, get("pic_height_in_luma_samples", -1));
  // The window is coded in chroma sample units but kept in luma samples. 4:2:0 doubles both
  // directions, 4:2:2 only the horizontal one, and 4:0:0 and 4:4:4 neither.
  const std::int64_t sub_width = sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2 ? 2 : 1;
  const std::int64_t sub_height = sps.chroma_format_idc == 1 ? 2 : 1;
  EXPECT_EQ(sps.conf_win_left, get("conf_win_left_offset", 0) * sub_width);
  EXPECT_EQ(sps.conf_win_right, get("conf_win_right_offset", 0) * sub_width);
  EXPECT_EQ(sps.conf_win_top, get("conf_win_top_offset", 0) * sub_height);
  EXPECT_EQ(sps.conf_win_bottom, get("conf_win_bottom_offset", 0) * sub_height);
  // A missing element would come out as 7 here, and as 3 for the picture order count below, which
  // are values the fields cannot have.
  EXPECT_EQ(sps.bit_depth_luma, get("bit_depth_luma_minus8", -1) + 8);
  EXPECT_EQ(sps.bit_depth_chroma, get("bit_depth_chroma_minus8", -1) + 8);
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb, get("log2_max_pic_order_cnt_lsb_minus4", -1) + 4);
  // The reader keeps one set of ordering values, that of the highest sub-layer. That entry is
  // coded whether or not the lower ones are, so the index is valid in both forms.
  const std::string highest = "[" + std::to_string(sps.max_sub_layers_minus1) + "]";
  EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, get("sps_max_dec_pic_buffering_minus1" + highest, -1));
  EXPECT_EQ(sps.sps_max_num_reorder_pics, get("sps_max_num_reorder_pics" + highest, -1));
  EXPECT_EQ(sps.sps_max_latency_increase_plus1, get("sps_max_latency_increase_plus1" + highest, -1));
  const std::map<std::string, std::uint32_t> sizes = {
      {"log2_min_luma_coding_block_size_minus3", sps.log2_min_luma_coding_block_size_minus3},
      {"log2_diff_max_min_luma_coding_block_size", sps.log2_diff_max_min_luma_coding_block_size},
      {"log2_min_luma_transform_block_size_minus2", sps.log2_min_luma_transform_block_size_minus2},
      {"log2_diff_max_min_luma_transform_block_size", sps.log2_diff_max_min_luma_transform_block_size},
      {"max_transform_hierarchy_depth_inter", sps.max_transform_hierarchy_depth_inter},
      {"max_transform_hierarchy_depth_intra", sps.max_transform_hierarchy_depth_intra}};
  for (const auto& [name, ours] : sizes) EXPECT_EQ(ours, get(name, -1)) << name;
  EXPECT_EQ(sps.scaling_list_enabled_flag, get("scaling_list_enabled_flag", -1));
  EXPECT_EQ(sps.sps_scaling_list_data_present_flag, get("sps_scaling_list_data_present_flag", 0));
  EXPECT_EQ(sps.amp_enabled_flag, get("amp_enabled_flag", -1));
  EXPECT_EQ(sps.sample_adaptive_offset_enabled_flag, get("sample_adaptive_offset_enabled_flag", -1));
  EXPECT_EQ(sps.pcm_enabled_flag, get("pcm_enabled_flag", -1));
  EXPECT_EQ(sps.short_term_ref_pic_sets.size(), get("num_short_term_ref_pic_sets", -1));
  EXPECT_EQ(sps.long_term_ref_pics_present_flag, get("long_term_ref_pics_present_flag", -1));
  EXPECT_EQ(sps.long_term_ref_pics.size(), get("num_long_term_ref_pics_sps", 0));
  EXPECT_EQ(sps.sps_temporal_mvp_enabled_flag, get("sps_temporal_mvp_enabled_flag", -1));
  EXPECT_EQ(sps.strong_intra_smoothing_enabled_flag, get("strong_intra_smoothing_enabled_flag", -1));
  // Fatal, as the colour check after it makes sense only when both sides agree that there is a
  // VUI.
  ASSERT_EQ(sps.vui.has_value(), get("vui_parameters_present_flag", -1) == 1);
  if (sps.vui) testing::expect_vui_colour(*sps.vui, get);
  EXPECT_EQ(sps.sps_range_extension_flag, get("sps_range_extension_flag", 0));
  const HevcRangeExtension& x = sps.range_extension;
  EXPECT_EQ(x.transform_skip_rotation_enabled_flag, get("transform_skip_rotation_enabled_flag", 0));
  EXPECT_EQ(x.transform_skip_context_enabled_flag, get("transform_skip_context_enabled_flag", 0));
  EXPECT_EQ(x.implicit_rdpcm_enabled_flag, get("implicit_rdpcm_enabled_flag", 0));
  EXPECT_EQ(x.explicit_rdpcm_enabled_flag, get("explicit_rdpcm_enabled_flag", 0));
  EXPECT_EQ(x.extended_precision_processing_flag, get("extended_precision_processing_flag", 0));
  EXPECT_EQ(x.intra_smoothing_disabled_flag, get("intra_smoothing_disabled_flag", 0));
  EXPECT_EQ(x.high_precision_offsets_enabled_flag, get("high_precision_offsets_enabled_flag", 0));
  EXPECT_EQ(x.persistent_rice_adaptation_enabled_flag, get("persistent_rice_adaptation_enabled_flag", 0));
  EXPECT_EQ(x.cabac_bypass_alignment_enabled_flag, get("cabac_bypass_alignment_enabled_flag", 0));

  // The picture size after the window, as ffprobe reports the stream.
  EXPECT_EQ(std::to_string(sps.display_width()) + "," + std::to_string(sps.display_height()) + "\n",
            testing::probed_size(file));

  // What each case is there for, so that a change of libx265 cannot quietly take
  // it away.
  const std::string name = enc.name;
  if (name == "hd") {
    // 1088 - 1080 = 8 luma samples, coded as an offset of 4 in 4:2:0.
    EXPECT_EQ(sps.conf_win_bottom, 8u);
  }
  if (name == "hrd") {
    // The reader keeps nothing of the HRD, so its presence can only be seen in the trace. That it
    // was skipped by the right number of bits shows in the fields coded after it.
    EXPECT_EQ(get("vui_hrd_parameters_present_flag", 0), 1);
  }
  if (name == "sub_layers") {
    EXPECT_GT(sps.max_sub_layers_minus1, 0);
  }
  if (name == "scaling_default") {
    EXPECT_EQ(sps.scaling, hevc::default_scaling_lists());
  }
  if (name.starts_with("scaling_file")) {
    ASSERT_TRUE(sps.sps_scaling_list_data_present_flag);
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
      // The reader keeps coefficients in coded, diagonal order while the file is in raster order.
      // Coefficient 1 of a 4×4 list is therefore compared with raster position 4, not 1.
      const auto scan = diagonal_scan(size_id == 0 ? 4 : 8);
      for (unsigned m = 0; m < 6; ++m) {
        // 32×32 codes only the luma lists; 4:4:4 takes its chroma from 16×16.
        const bool derived = size_id == 3 && m % 3 != 0;
        if (derived && sps.chroma_format_idc != 3) continue;
        // In 4:4:4 the expected 32×32 chroma list is the file's 16×16 one of the same matrix. For
        // matrix 1 that starts at 15, while the file's own 32×32 entry starts at 18, so the two
        // cannot be confused.
        const unsigned from = derived ? 2 : size_id;
        for (unsigned i = 0; i < scan.size(); ++i) {
          ASSERT_EQ(sps.scaling.lists[size_id][m][i], scaling_.raster[from][m][scan[i]])
              << "size " << size_id << " matrix " << m << " coefficient " << i;
        }
        if (size_id > 1) {
          // The parsed DC table has rows for 16×16 and 32×32 only, hence the - 2; the one in
          // ScalingFile is indexed by the full size.
          EXPECT_EQ(sps.scaling.dc[size_id - 2][m], scaling_.dc[from][m]) << size_id << " " << m;
        }
      }
    }
  }
  if (name == "hdr10") {
    // The codes for primaries, transfer and matrix each follow a 1 that marks them as given. 0xFF
    // stands for a stream that states no chroma location.
    EXPECT_EQ(hevc::color_of(sps), (StreamColor{1, 9, 1, 16, 1, 9, StreamColor::kRangeLimited, 0xFF}));
  }
  if (name == "full_range_chroma_location") {
    EXPECT_EQ(hevc::color_of(sps), (StreamColor{1, 1, 1, 1, 1, 1, StreamColor::kRangeFull, 2}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libx265, HevcAgainstFfmpeg,
    ::testing::Values(
        HevcFfmpegEncoding{"main", "200x120", "-pix_fmt yuv420p -x265-params log-level=error"},
        HevcFfmpegEncoding{"main10", "200x120", "-pix_fmt yuv420p10le -x265-params log-level=error"},
        HevcFfmpegEncoding{"main444_8", "200x120", "-pix_fmt yuv444p -x265-params log-level=error"},
        HevcFfmpegEncoding{"main444_10", "200x120", "-pix_fmt yuv444p10le -x265-params log-level=error"},
        HevcFfmpegEncoding{"main422_10", "200x120", "-pix_fmt yuv422p10le -x265-params log-level=error"},
        HevcFfmpegEncoding{"monochrome", "200x120", "-pix_fmt gray -x265-params log-level=error"},
        // A window on the right and at the bottom, then 1080 coded as 1088.
        HevcFfmpegEncoding{"odd_size", "202x122", "-pix_fmt yuv420p -x265-params log-level=error"},
        HevcFfmpegEncoding{"hd", "1920x1080", "-pix_fmt yuv420p -preset ultrafast -x265-params log-level=error"},
        HevcFfmpegEncoding{"hrd", "200x120",
                 "-pix_fmt yuv420p -x265-params log-level=error:hrd=1:vbv-maxrate=500:vbv-bufsize=500"},
        HevcFfmpegEncoding{"sub_layers", "200x120", "-pix_fmt yuv420p -x265-params log-level=error:temporal-layers=1"},
        HevcFfmpegEncoding{"scaling_default", "200x120", "-pix_fmt yuv420p -x265-params log-level=error:scaling-list=default"},
        HevcFfmpegEncoding{"scaling_file_420", "200x120",
                 "-pix_fmt yuv420p -x265-params log-level=error:scaling-list=@DIR@/scaling.txt"},
        HevcFfmpegEncoding{"scaling_file_444", "200x120",
                 "-pix_fmt yuv444p10le -x265-params log-level=error:scaling-list=@DIR@/scaling.txt"},
        HevcFfmpegEncoding{"hdr10", "200x120",
                 "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                 "-x265-params 'log-level=error:hdr10=1:"
                 "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):"
                 "max-cll=1000,400'"},
        HevcFfmpegEncoding{"full_range_chroma_location", "200x120",
                 "-pix_fmt yuv420p -color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                 "-x265-params log-level=error:chromaloc=2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlet_player_decode
