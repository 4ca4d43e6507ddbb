// The OBU walk and the sequence header reader against FFmpeg: streams made by
// libaom in every chroma format and bit depth it takes are walked here and by
// FFmpeg's trace_headers filter; the OBUs must be the same, and every field the
// reader keeps must equal what FFmpeg prints.
#include "brindlet_player_decode/av1.hpp"
#include "support/ffmpeg_trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <unistd.h>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::by_name;
using testing::read_file;
using testing::run;

struct Encoding {
  const char* name;
  const char* args;  // pixel format and colour options for ffmpeg
  // What the pixel format means, independent of both readers.
  std::uint8_t bit_depth;
  std::uint8_t subsampling_x;
  std::uint8_t subsampling_y;
  const char* size = "200x120";  // and 60 pictures a second
};

void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

// (obu_type, obu_size) of every OBU FFmpeg finds in the packets, in order (the
// codec's extradata, traced first, is left out).
std::vector<std::pair<int, std::size_t>> traced_obus(const std::filesystem::path& file) {
  const std::string text =
      run("ffmpeg -hide_banner -nostdin -i '" + file.native() + "' -c copy -bsf:v trace_headers -f null - 2>&1");
  static const std::regex type(R"(\] \d+ +obu_type +[01]+ = (\d+)$)");
  static const std::regex size(R"(\] \d+ +obu_size += (\d+)$)");
  std::vector<std::pair<int, std::size_t>> out;
  bool in_packets = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find("] Packet: ") != std::string::npos) in_packets = true;
    if (!in_packets) continue;
    std::smatch m;
    if (std::regex_search(line, m, type)) out.emplace_back(std::stoi(m[1]), 0);
    if (std::regex_search(line, m, size) && !out.empty()) out.back().second = std::stoull(m[1]);
  }
  return out;
}

class Av1AgainstFfmpeg : public ::testing::TestWithParam<Encoding> {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libaom-av1") != 0)
      GTEST_SKIP() << "no ffmpeg with libaom-av1";
    dir_ = testing::make_temp_dir("av1-seq");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path encode(const Encoding& e) {
    const auto file = dir_ / (std::string(e.name) + ".obu");
    const std::string command =
        "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::string(e.size) +
        ":rate=60 -frames:v 3 -c:v libaom-av1 -usage realtime -cpu-used 8 " +
        std::string(e.args) + " -f obu '" + file.native() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  std::filesystem::path dir_;
};

TEST_P(Av1AgainstFfmpeg, WalkAndSequenceHeaderAsFfmpegReadsThem) {
  const Encoding& enc = GetParam();
  const auto file = encode(enc);
  const Bytes stream = read_file(file);
  ASSERT_FALSE(stream.empty());

  // The walk over the whole file finds the OBUs FFmpeg finds, with their sizes.
  std::vector<std::pair<int, std::size_t>> walked;
  ObuIter walk(stream);
  for (;;) {
    auto obu = walk.next();
    ASSERT_TRUE(obu) << obu.error().text();
    if (!*obu) break;
    walked.emplace_back((*obu)->obu_type, (*obu)->payload.size());
  }
  EXPECT_EQ(walked, traced_obus(file));

  auto found = av1::find_sequence_header(stream);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(*found) << found->error().text();
  const Av1SequenceHeader& h = **found;
  ASSERT_FALSE(h.obu.empty());
  EXPECT_EQ(h.obu[0] >> 3 & 0x0F, kObuSequenceHeader);

  const auto t = by_name(testing::trace_section(file, "Sequence Header"));
  ASSERT_FALSE(t.empty());
  auto get = [&](const std::string& name, std::int64_t absent) {
    auto it = t.find(name);
    return it == t.end() ? absent : it->second;
  };
  EXPECT_EQ(h.seq_profile, get("seq_profile", -1));
  EXPECT_EQ(h.still_picture, get("still_picture", -1));
  EXPECT_EQ(h.reduced_still_picture_header, get("reduced_still_picture_header", -1));
  EXPECT_EQ(h.seq_level_idx, get("seq_level_idx[0]", -1));
  EXPECT_EQ(h.seq_tier, get("seq_tier[0]", 0));
  EXPECT_EQ(h.max_frame_width, get("max_frame_width_minus_1", -1) + 1);
  EXPECT_EQ(h.max_frame_height, get("max_frame_height_minus_1", -1) + 1);

  const Av1ColorConfig& c = h.color;
  const std::int64_t depth = get("high_bitdepth", -1) == 0 ? 8 : get("twelve_bit", 0) == 1 ? 12 : 10;
  EXPECT_EQ(c.bit_depth, depth);
  EXPECT_EQ(c.bit_depth, enc.bit_depth);
  EXPECT_EQ(c.mono_chrome, get("mono_chrome", 0));
  EXPECT_EQ(c.color_description_present_flag, get("color_description_present_flag", -1));
  EXPECT_EQ(c.color_primaries, get("color_primaries", 2));
  EXPECT_EQ(c.transfer_characteristics, get("transfer_characteristics", 2));
  EXPECT_EQ(c.matrix_coefficients, get("matrix_coefficients", 2));
  const bool srgb = c.color_primaries == 1 && c.transfer_characteristics == 13 && c.matrix_coefficients == 0;
  EXPECT_EQ(c.color_range, get("color_range", srgb ? 1 : -1));
  EXPECT_EQ(c.subsampling_x, get("subsampling_x", enc.subsampling_x));
  EXPECT_EQ(c.subsampling_y, get("subsampling_y", enc.subsampling_y));
  EXPECT_EQ(c.subsampling_x, enc.subsampling_x);
  EXPECT_EQ(c.subsampling_y, enc.subsampling_y);
  EXPECT_EQ(c.chroma_sample_position, get("chroma_sample_position", 0));
  EXPECT_EQ(c.separate_uv_delta_q, get("separate_uv_delta_q", 0));
}

INSTANTIATE_TEST_SUITE_P(
    Libaom, Av1AgainstFfmpeg,
    ::testing::Values(
        Encoding{"420_8bit_bt709", "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709", 8, 1, 1},
        Encoding{"420_10bit_pq_full_range",
                 "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                 "-color_range pc",
                 10, 1, 1},
        Encoding{"444_8bit", "-pix_fmt yuv444p", 8, 0, 0},
        Encoding{"444_10bit", "-pix_fmt yuv444p10le", 10, 0, 0},
        Encoding{"422_8bit", "-pix_fmt yuv422p", 8, 1, 0},
        Encoding{"422_10bit", "-pix_fmt yuv422p10le", 10, 1, 0},
        Encoding{"420_12bit", "-pix_fmt yuv420p12le", 12, 1, 1},
        Encoding{"422_12bit", "-pix_fmt yuv422p12le", 12, 1, 0},
        Encoding{"444_12bit", "-pix_fmt yuv444p12le", 12, 0, 0},
        Encoding{"monochrome", "-pix_fmt gray", 8, 1, 1},
        Encoding{"monochrome_10bit", "-pix_fmt gray10le", 10, 1, 1},
        Encoding{"srgb", "-pix_fmt gbrp", 8, 0, 0},
        // Timing info with the decoder model and initial display delays per
        // operating point, then timing info alone.
        Encoding{"timing_decoder_model", "-pix_fmt yuv420p -aom-params timing-info=model", 8, 1, 1},
        Encoding{"timing_constant", "-pix_fmt yuv420p10le -aom-params timing-info=constant", 10, 1, 1},
        // 1080p60 is above level 4.0 (index 8): the tier bit is present.
        Encoding{"1080p60_level_with_tier", "-pix_fmt yuv420p", 8, 1, 1, "1920x1080"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlet_player_decode
