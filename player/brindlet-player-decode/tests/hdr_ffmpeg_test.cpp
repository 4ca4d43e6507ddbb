// The HDR step against FFmpeg: streams made by libx264, libx265 and SVT-AV1 with
// mastering display and light level metadata are read here, and every value
// must equal what FFmpeg's trace_headers prints (for AV1, after the conversion
// into the record's units, which must give back what the encoder was told).
#include "brindlet_player_decode/hdr.hpp"
#include "support/ffmpeg_trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace brindlet_player_decode {
namespace {

using testing::by_name;
using testing::read_file;

// One run of the suite. The name also serves as file name and test name, and its ending "plain"
// tells the test to expect no metadata.
struct HdrFfmpegEncoding {
  const char* name;
  Codec codec;
  const char* encoder;
  const char* format;  // ffmpeg's raw format for the codec
  // Goes into a shell command as it is, so it must bring its own quotes.
  const char* args;
};

// GoogleTest finds this by its name and prints the parameter with it instead of dumping its bytes.
void PrintTo(const HdrFfmpegEncoding& e, std::ostream* os) { *os << e.name; }

// What every HDR stream below was told: BT.2020 primaries, D65, 1000 and
// 0.005 cd/m², light levels 1000 and 400.
const HdrMetadata kGiven{{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50}, {1000, 400}};

class HdrAgainstFfmpeg : public ::testing::TestWithParam<HdrFfmpegEncoding> {
 protected:
  void SetUp() override {
    const std::string probe =
        std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ") + GetParam().encoder;
    // The status of the pipe is that of grep, so it is nonzero both when ffmpeg is absent and when
    // it lacks the encoder. Skipping in SetUp keeps the test body from running.
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no ffmpeg with " << GetParam().encoder;
    dir_ = testing::make_temp_dir("hdr");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // TearDown runs after a skip too, when no directory was made and the path is still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path encode(const HdrFfmpegEncoding& e) {
    const auto file = dir_ / (std::string(e.name) + "." + e.format);
    const std::string command =
        "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=200x120:rate=25 -frames:v 2 "
        "-pix_fmt yuv420p10le -c:v " +
        std::string(e.encoder) + " " + e.args + " -f " + e.format + " '" + file.native() + "' 2>/dev/null";
    // Not fatal, as the function returns a path; the test stops later, when the file it reads is
    // empty.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  std::filesystem::path dir_;
};

TEST_P(HdrAgainstFfmpeg, ValuesAsFfmpegReadsThem) {
  const HdrFfmpegEncoding& enc = GetParam();
  const auto file = encode(enc);
  const auto stream = read_file(file);
  ASSERT_FALSE(stream.empty());
  std::optional<HdrMetadata> kept;
  // The whole file goes in as a single unit, so messages from both frames are gathered in one
  // step.
  hdr::step(enc.codec, stream, kept);
  const auto t = by_name(testing::trace_all(file));
  auto get = [&](const std::string& name) {
    auto it = t.find(name);
    EXPECT_NE(it, t.end()) << name;
    // A missing name has already failed the test; -1 merely lets the other comparisons go on.
    return it == t.end() ? -1 : it->second;
  };

  if (std::string(enc.name).ends_with("plain")) {
    EXPECT_FALSE(kept.has_value());
    return;
  }
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, kGiven);
  const MasteringDisplay& m = kept->mastering;
  if (enc.codec == Codec::av1) {
    // 0.16 chromaticities in the order red, green, blue; 24.8 and 18.14
    // luminances. Each converted value lies within half a unit of the exact one.
    const Chromaticity primaries[3] = {m.red, m.green, m.blue};
    for (int i = 0; i < 3; ++i) {
      const std::string n = "[" + std::to_string(i) + "]";
      // Red x 0.68 is stored as 44564 of 65536, and 44564 × 50000 / 65536 = 33999.6, which rounds
      // to 34000. Rounding to the nearest is never off by more than 0.5.
      EXPECT_NEAR(primaries[i].x, get("primary_chromaticity_x" + n) * 50000.0 / 65536, 0.5) << i;
      EXPECT_NEAR(primaries[i].y, get("primary_chromaticity_y" + n) * 50000.0 / 65536, 0.5) << i;
    }
    EXPECT_NEAR(m.white.x, get("white_point_chromaticity_x") * 50000.0 / 65536, 0.5);
    EXPECT_NEAR(m.white.y, get("white_point_chromaticity_y") * 50000.0 / 65536, 0.5);
    EXPECT_EQ(get("luminance_max"), 1000 * 256);
    // 0.005 × 16384 = 81.92, stored as 82. Back in the record's units that is 82 × 10000 / 16384 =
    // 50.05, so 50.
    EXPECT_EQ(get("luminance_min"), 82);
    EXPECT_EQ(kept->content_light.max_cll, get("max_cll"));
    EXPECT_EQ(kept->content_light.max_fall, get("max_fall"));
  } else {
    // SEI: green, blue, red.
    const Chromaticity primaries[3] = {m.green, m.blue, m.red};
    for (int i = 0; i < 3; ++i) {
      const std::string n = "[" + std::to_string(i) + "]";
      // The SEI uses the record's own units, so the values must be equal and no tolerance is
      // allowed.
      EXPECT_EQ(primaries[i].x, get("display_primaries_x" + n)) << i;
      EXPECT_EQ(primaries[i].y, get("display_primaries_y" + n)) << i;
    }
    EXPECT_EQ(m.white.x, get("white_point_x"));
    EXPECT_EQ(m.white.y, get("white_point_y"));
    EXPECT_EQ(m.max_luminance, get("max_display_mastering_luminance"));
    EXPECT_EQ(m.min_luminance, get("min_display_mastering_luminance"));
    EXPECT_EQ(kept->content_light.max_cll, get("max_content_light_level"));
    EXPECT_EQ(kept->content_light.max_fall, get("max_pic_average_light_level"));
  }
}

// Each encoder runs once with metadata and once without. The names become test names, so they must
// be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Encoders, HdrAgainstFfmpeg,
    ::testing::Values(
        HdrFfmpegEncoding{"x265", Codec::hevc, "libx265", "hevc",
                 "-x265-params 'log-level=error:"
                 "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):"
                 "max-cll=1000,400'"},
        HdrFfmpegEncoding{"x264", Codec::h264, "libx264", "h264",
                 "-x264-params 'mastering-display="
                 "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):cll=1000,400'"},
        HdrFfmpegEncoding{"svtav1", Codec::av1, "libsvtav1", "obu",
                 "-svtav1-params 'mastering-display=G(0.2650,0.6900)B(0.1500,0.0600)R(0.6800,0.3200)"
                 "WP(0.3127,0.3290)L(1000.0,0.005):content-light=1000,400'"},
        HdrFfmpegEncoding{"x265_plain", Codec::hevc, "libx265", "hevc", "-x265-params log-level=error"},
        HdrFfmpegEncoding{"x264_plain", Codec::h264, "libx264", "h264", ""},
        HdrFfmpegEncoding{"svtav1_plain", Codec::av1, "libsvtav1", "obu", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlet_player_decode
