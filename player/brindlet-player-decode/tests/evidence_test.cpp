// Decoded-picture evidence: file sizes and lines per layout, the count, the
// folder and file modes, failures, and each file against ffmpeg's framemd5.
#include "brindlet_player_decode/evidence.hpp"
#include "brindlet_player_decode/probe.hpp"

#include "support/ffmpeg_trace.hpp"
#include "support/units.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brindlet_player_decode {
namespace {

namespace fs = std::filesystem;

// Binary mode and a whole-buffer copy keep zero bytes. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops the newline, so a file ending in one gives no extra empty line and the vector's
// size is the number of records.
std::vector<std::string> lines_of(const fs::path& p) {
  std::istringstream in(slurp(p));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds a picture in plain memory, so these tests need no decoder. The samples are patterns with
// a different step for each plane (7, 3 and 5), so swapped or shifted planes change the bytes.
// They wrap at the sample range: in 8 bits, luma sample 40 is 280 % 256 = 24.
DecodedFrame frame_of(std::uint32_t w, std::uint32_t h, bool yuv444, bool ten_bit) {
  auto p = std::make_shared<MemoryPicture>();
  p->width = w;
  p->height = h;
  p->yuv444 = yuv444;
  p->bit_depth = ten_bit ? 10 : 8;
  // Subsampled chroma rounds up, so an odd size keeps its last column and row: a width of 1921
  // gives 961 chroma samples and a height of 3 gives 2 rows.
  const std::size_t cw = yuv444 ? w : (w + 1) / 2, ch = yuv444 ? h : (h + 1) / 2;
  const std::uint16_t top = ten_bit ? 1024 : 256;
  p->y.resize(std::size_t{w} * h);
  p->cb.resize(cw * ch);
  p->cr.resize(cw * ch);
  for (std::size_t i = 0; i < p->y.size(); ++i) p->y[i] = static_cast<std::uint16_t>(i * 7 % top);
  for (std::size_t i = 0; i < p->cb.size(); ++i) p->cb[i] = static_cast<std::uint16_t>(i * 3 % top);
  for (std::size_t i = 0; i < p->cr.size(); ++i) p->cr[i] = static_cast<std::uint16_t>(i * 5 % top);
  DecodedFrame f;
  f.image.memory = std::move(p);
  f.display_width = w;
  f.display_height = h;
  f.buffer_width = w;
  f.buffer_height = h;
  f.yuv444 = yuv444;
  f.ten_bit = ten_bit;
  return f;
}

// Each test works in its own temporary folder. The tests open evidence in a folder below it, and
// decoded() is the place where the files of a run opened at "run" are expected.
class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("evidence");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path decoded() const { return dir_ / "run" / "decoded"; }
  fs::path dir_;
};

// The sizes are luma plus two chroma planes, doubled for ten bits. 1280x720 in 4:2:0 gives 921,600
// + 2 * 230,400 = 1,382,400 bytes, and 64x64 ten-bit 4:4:4 gives 3 * 4,096 * 2 = 24,576.
TEST_F(Evidence, FileSizesAndLinesByLayout) {
  struct Case {
    std::uint32_t w, h;
    bool yuv444, ten_bit;
    std::uintmax_t bytes;
    std::string chroma;
    int depth;
  };
  const Case cases[] = {
      {1280, 720, false, false, 1'382'400, "Yuv420", 8},
      {64, 64, true, true, 24'576, "Yuv444", 10},
      {1921, 3, false, false, 1921 * 3 + 2 * 961 * 2, "Yuv420", 8},  // chroma rows of 961, 2 rows
      {1921, 2, false, true, (1921 * 2 + 2 * 961) * 2, "Yuv420", 10},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty place, so its picture is number 000000 and frames.jsonl holds
    // its line alone.
    fs::remove_all(dir_ / "run");
    auto evidence = DecodedEvidence::open(dir_ / "run", 1);
    ASSERT_TRUE(evidence.has_value()) << evidence.error().text();
    auto written = evidence->write(frame_of(c.w, c.h, c.yuv444, c.ten_bit), {123456, 77, true}, 999);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(fs::file_size(decoded() / "000000.yuv"), c.bytes) << c.w << "x" << c.h;
    // The whole line is compared as text, so key order and spacing count too. The doubled braces
    // are fmt's way of writing one literal brace.
    EXPECT_EQ(lines_of(decoded() / "frames.jsonl"),
              std::vector<std::string>{fmt::format(
                  R"({{"chroma":"{}","depth":{},"encode_us":123456,"encoded_bytes":999,"file":"000000.yuv","frame":77,"height":{},"keyframe":true,"width":{}}})",
                  c.chroma, c.depth, c.h, c.w)});
  }
}

TEST_F(Evidence, TenBitSamplesAreLittleEndianWords) {
  auto evidence = DecodedEvidence::open(dir_ / "run", 1);
  ASSERT_TRUE(evidence.has_value());
  auto frame = frame_of(2, 2, false, true);
  // frame_of hands the picture over through a pointer to const. The cast is allowed because
  // make_shared created the object itself as non-const.
  auto& p = const_cast<MemoryPicture&>(*frame.image.memory);
  p.y = {0x3ff, 0x102, 0, 1};
  p.cb = {0x200};
  p.cr = {0x001};
  ASSERT_TRUE(evidence->write(frame, {}, 0).has_value());
  // The low byte comes first: 0x3ff is ff 03 and 0x102 is 02 01. Four luma, one Cb and one Cr
  // sample make 12 bytes, and the length is given because the text holds zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(slurp(decoded() / "000000.yuv"), std::string("\xff\x03\x02\x01\x00\x00\x01\x00\x00\x02\x01\x00", 12));
}

// A picture larger than its display size (cropped rows and columns) gives the
// file of what the read-back copies.
TEST_F(Evidence, CroppedPicturesWriteTheReadBackSamples) {
  for (const bool ten_bit : {false, true}) {
    for (const bool yuv444 : {false, true}) {
      fs::remove_all(dir_ / "run");
      auto evidence = DecodedEvidence::open(dir_ / "run", 1);
      ASSERT_TRUE(evidence.has_value());
      // The 10x6 picture is shown as 9x5. In 4:2:0 its chroma is 5x3 for either size, so only luma
      // loses samples; in 4:4:4 all three planes are cropped.
      auto frame = frame_of(10, 6, yuv444, ten_bit);
      frame.display_width = 9;
      frame.display_height = 5;
      ASSERT_TRUE(evidence->write(frame, {}, 0).has_value());
      auto planes = read_back_planes(frame.image, yuv444, ten_bit, 9, 5);
      ASSERT_TRUE(planes.has_value());
      std::string expected;
      // Rebuilds the file from read_back_planes: luma, Cb, Cr with no padding, one byte a sample
      // in 8 bits and low byte then high byte in 10 bits.
      for (const auto* plane : {&planes->luma, &planes->cb, &planes->cr})
        for (std::uint16_t v : *plane) {
          expected += static_cast<char>(v & 0xff);
          if (ten_bit) expected += static_cast<char>(v >> 8);
        }
      EXPECT_EQ(slurp(decoded() / "000000.yuv"), expected) << ten_bit << yuv444;
    }
  }
}

TEST_F(Evidence, WritesOnlyTheCountedPictures) {
  auto evidence = DecodedEvidence::open(dir_ / "run", 3);
  ASSERT_TRUE(evidence.has_value());
  // Five pictures are offered against a count of three. The last two writes must still report
  // success, so a caller can go on offering pictures without checking remaining() first.
  for (std::uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(evidence->write(frame_of(16, 16, false, false), {i, i, i == 0}, 10).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(decoded())) names.push_back(e.path().filename());
  // directory_iterator gives entries in no set order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000000.yuv", "000001.yuv", "000002.yuv", "frames.jsonl"}));
  EXPECT_EQ(lines_of(decoded() / "frames.jsonl").size(), 3u);
  EXPECT_EQ(evidence->remaining(), 0u);
  EXPECT_EQ(evidence->index(), 3u);
}

TEST_F(Evidence, NoCountStillMakesTheFolderAndAnEmptyFile) {
  // File modes depend on the process umask, so it is set to 022 for the open and put back at once,
  // before an assertion can leave the test. With it, a folder asked for as 0777 becomes 0755 and a
  // file asked for as 0666 becomes 0644.
  const mode_t old = ::umask(022);
  auto evidence = DecodedEvidence::open(dir_ / "a" / "b", 0);
  ::umask(old);
  ASSERT_TRUE(evidence.has_value());
  const fs::path folder = dir_ / "a" / "b" / "decoded";
  EXPECT_EQ(fs::file_size(folder / "frames.jsonl"), 0u);
  EXPECT_TRUE(evidence->write(frame_of(16, 16, false, false), {}, 0).has_value());  // nothing left to write
  EXPECT_EQ(fs::file_size(folder / "frames.jsonl"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((folder / "frames.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Evidence, OpeningAnUnusableFolderFails) {
  // A regular file stands where a parent folder is needed, so no folder can be made below it. The
  // error must name the path as well as carry the "decoded evidence: " prefix in its report.
  std::ofstream(dir_ / "plain") << "x";
  auto evidence = DecodedEvidence::open(dir_ / "plain" / "run", 1);
  ASSERT_FALSE(evidence.has_value());
  EXPECT_TRUE(evidence.error().report().starts_with("decoded evidence: ")) << evidence.error().report();
  EXPECT_NE(evidence.error().text().find("plain"), std::string::npos);
}

TEST_F(Evidence, RefusesOtherPicturesAndFailedReadBack) {
  auto evidence = DecodedEvidence::open(dir_ / "run", 2);
  ASSERT_TRUE(evidence.has_value());
  DecodedFrame other = frame_of(16, 16, false, false);
  // Without its memory picture the frame has no samples of the kind this writer accepts, and it is
  // refused before any file is counted.
  other.image.memory.reset();
  auto refused = evidence->write(other, {}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().report(), "decoded evidence: quality evidence requires the decoder's own pictures");
  DecodedFrame lying = frame_of(16, 16, false, false);
  // The display width says 32 but the planes hold 16 columns, so the read-back has to fail rather
  // than read past a row.
  lying.display_width = 32;  // larger than its picture
  auto failed = evidence->write(lying, {}, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "decoded picture readback failed");
  // Neither failure uses up the count, so both pictures can still be written.
  EXPECT_EQ(evidence->remaining(), 2u);
}

TEST_F(Evidence, AFileThatCannotBeMadeFails) {
  auto evidence = DecodedEvidence::open(dir_ / "run", 1);
  ASSERT_TRUE(evidence.has_value());
  // This has to come after open, which makes the decoded folder that the blocking folder goes
  // into.
  fs::create_directory(decoded() / "000000.yuv");  // the name is taken by a folder
  auto failed = evidence->write(frame_of(16, 16, false, false), {}, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("000000.yuv"), std::string::npos);
}

// Each decoded test picture's file is what ffmpeg's framemd5 hashes for it.
TEST_F(Evidence, FilesMatchFfmpegFrameMd5) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  // The variant and its built-in stream share the index i, so the codec and pixel format taken
  // from the one describe the other.
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    const Variant v = kVariants[i];
    SCOPED_TRACE(fmt::format("variant {:06x}", v.number()));
    const auto stream = pattern::test_stream(i);
    const fs::path clip = dir_ / fmt::format("clip{}.{}", i, v.codec == Codec::av1 ? "obu" : codec_name(v.codec));
    testing::write_file(clip, std::vector<std::uint8_t>(stream.begin(), stream.end()));
    // The format asks ffmpeg for the same layout as the evidence file: planar, with little-endian
    // words for ten bits. Any other format would change the hashed bytes even when the pictures
    // agree.
    const char* pix_fmt = v.yuv444 ? (v.ten_bit ? "yuv444p10le" : "yuv444p") : (v.ten_bit ? "yuv420p10le" : "yuv420p");
    const auto md5s = testing::framemd5s(clip, pix_fmt);
    ASSERT_EQ(md5s.size(), 1u);

    fs::remove_all(dir_ / "run");
    auto evidence = DecodedEvidence::open(dir_ / "run", 1);
    ASSERT_TRUE(evidence.has_value());
    VtDecoder decoder(v.codec);
    DecodeInput in;
    in.data = stream;
    auto frame = decoder.decode(in);
    // Two checks are needed: the outer value says that decoding did not fail, the inner one that a
    // picture came out.
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    ASSERT_TRUE(evidence->write(**frame, {}, stream.size()).has_value());
    EXPECT_EQ(testing::md5_hex(testing::read_file(decoded() / "000000.yuv")), md5s[0]);
  }
}

// A clip of ten 10-bit 4:4:4 HEVC pictures with evidence kept for the first
// three: three files, each the md5 ffmpeg gives its picture, and three lines
// that follow the units.
TEST_F(Evidence, FirstPicturesOfAClipMatchFfmpegFrameMd5) {
  // grep's status decides, so a machine with no ffmpeg at all skips the test as well.
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265") != 0) GTEST_SKIP() << "no libx265";
  const fs::path clip = dir_ / "clip.hevc";
  // Without B-frames the pictures come out in the order of the units, so picture i can be compared
  // with md5 i. A key picture every four matches the i % 4 == 0 below. As 98 and 66 are not
  // multiples of 8, HEVC codes a larger picture and crops it.
  const std::string command = fmt::format(
      "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=98x66:rate=30 -frames:v 10 -c:v libx265 "
      "-pix_fmt yuv444p10le -x265-params log-level=error:bframes=0:aud=1:keyint=4 -f hevc '{}'",
      clip.native());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto md5s = testing::framemd5s(clip, "yuv444p10le");
  ASSERT_EQ(md5s.size(), 10u);
  const auto units = testing::units_of(Codec::hevc, testing::read_file(clip));
  ASSERT_EQ(units.size(), 10u);
  auto evidence = DecodedEvidence::open(dir_ / "run", 3);
  ASSERT_TRUE(evidence.has_value());
  VtDecoder decoder(Codec::hevc);
  // All ten units are decoded and offered, though only three pictures are kept. The frame numbers
  // start at 100, so they cannot be mistaken for the file index.
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    DecodeInput in;
    in.data = units[i];
    in.frame_seq = 100 + i;
    auto frame = decoder.decode(in);
    ASSERT_TRUE(frame.has_value() && frame->has_value()) << i;
    ASSERT_TRUE(evidence->write(**frame, {5000u + i, 100 + i, i % 4 == 0}, units[i].size() - 4).has_value());
  }
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(testing::md5_hex(testing::read_file(decoded() / fmt::format("{:06}.yuv", i))), md5s[i]) << i;
  EXPECT_FALSE(fs::exists(decoded() / "000003.yuv"));
  const auto lines = lines_of(decoded() / "frames.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  // Picture 1 has encode time 5000 + 1 and frame number 100 + 1, and is no key picture as 1 % 4 is
  // not 0. The file name follows the index of the evidence, not the frame number.
  EXPECT_EQ(lines[1], fmt::format(R"({{"chroma":"Yuv444","depth":10,"encode_us":5001,"encoded_bytes":{},"file":"000001.yuv","frame":101,"height":66,"keyframe":false,"width":98}})",
                                  units[1].size() - 4));
}

}  // namespace
}  // namespace brindlet_player_decode
