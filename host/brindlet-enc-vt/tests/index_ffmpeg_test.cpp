// The index agrees with ffprobe on small files encoded by ffmpeg (libx264, libx265):
// the number of access units and their key flags.
#include <brindlet_enc_vt/annexb.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace brindlet_enc_vt {
namespace {

// Returns what the command printed to standard output. A pipe that cannot open gives empty text
// and the exit status is dropped, so a failed ffprobe shows up as too few flags in the caller's
// count check.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// ffprobe's key flag of every frame it decodes, in output order.
std::vector<bool> probe_keys(const std::filesystem::path& file) {
  const std::string text = run("ffprobe -v error -count_frames -show_frames -show_entries frame=key_frame -of csv=p=0 '" +
                               file.native() + "'");
  std::vector<bool> keys;
  // With the section name switched off, each frame prints a bare 0 or 1. Separators are skipped,
  // so "1\n0\n0\n" gives true, false, false.
  for (char c : text)
    if (c == '0' || c == '1') keys.push_back(c == '1');
  return keys;
}

struct Encoding {
  const char* name;
  const char* args;   // encoder and its options
  bool same_order;    // no reordering: output order is file order
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// raw bytes.
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

class IndexAgainstFfprobe : public ::testing::TestWithParam<Encoding> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before dir_ is set, and TearDown still runs, hence its check for
    // an empty path.
    if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    char tmpl[] = "/tmp/annexb-ffmpeg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_P(IndexAgainstFfprobe, SameUnitsAndKeys) {
  const Encoding& e = GetParam();
  const auto file = dir_ / e.name;
  // The muxer follows the file's extension: .h264 picks h264, while .h265, .hevc and .265 fall
  // through to hevc.
  const std::string command = std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x96:rate=25 "
                                          "-frames:v 40 -pix_fmt yuv420p ") + e.args + " -f " +
                              (file.extension() == ".h264" ? "h264" : "hevc") + " '" + file.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const std::vector<bool> probed = probe_keys(file);
  ASSERT_EQ(probed.size(), 40u);
  auto index = build_index(file, 25);
  ASSERT_TRUE(index.has_value()) << index.error();
  // One unit per picture, not per slice: the case with slices=4 must still index 40 units.
  ASSERT_EQ(index->units.size(), probed.size());
  std::vector<bool> ours;
  for (const auto& unit : index->units) ours.push_back(unit.key);
  // With B-frames ffprobe lists frames in output order but the index follows the file, so flags
  // cannot be matched by position. The number of key units must agree, and the file must start
  // with one.
  if (e.same_order) {
    EXPECT_EQ(ours, probed);
  } else {
    EXPECT_EQ(std::count(ours.begin(), ours.end(), true), std::count(probed.begin(), probed.end(), true));
    EXPECT_TRUE(ours.front());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, IndexAgainstFfprobe,
    ::testing::Values(
        Encoding{"plain.h264", "-c:v libx264 -g 12 -bf 0", true},
        Encoding{"bframes.h264", "-c:v libx264 -g 12 -bf 2", false},
        Encoding{"slices.h264", "-c:v libx264 -g 12 -bf 0 -x264-params slices=4:aud=1", true},
        Encoding{"plain.h265", "-c:v libx265 -x265-params keyint=12:bframes=0:log-level=error", true},
        Encoding{"bframes.hevc", "-c:v libx265 -x265-params keyint=12:min-keyint=12:bframes=3:log-level=error", false},
        Encoding{"slices.265", "-c:v libx265 -x265-params keyint=12:bframes=0:slices=3:aud=1:log-level=error", true}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, so "plain.h264"
      // becomes "plain_h264".
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '.') c = '_';
      return n;
    });

}  // namespace
}  // namespace brindlet_enc_vt
