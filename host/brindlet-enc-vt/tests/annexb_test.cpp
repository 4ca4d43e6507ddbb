// Annex B writer, file codec from its name, and cutting streams into access units.
#include <brindlet_enc_vt/annexb.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_enc_vt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both outcomes rest on the last path component: a dot in a directory name gives no extension, a
// name that is nothing but ".h264" has none, and a trailing slash is ignored. Upper and lower case
// match alike, and a refusal repeats the path exactly as it was given.
TEST(CodecOfPath, ExtensionsAndRefusals) {
  struct Case {
    const char* path;
    std::optional<Codec> codec;
  };
  const Case cases[] = {
      {"clip.h264", Codec::h264},   {"clip.H264", Codec::h264},   {"dir/clip.avc", Codec::h264},
      {"a.b.264", Codec::h264},     {"clip.HEVC", Codec::hevc},   {"clip.265", Codec::hevc},
      {"/x/clip.h265", Codec::hevc}, {"clip.h264/", Codec::h264}, {".h264", std::nullopt},
      {"dir/.h264", std::nullopt},  {"clip", std::nullopt},       {"clip.mp4", std::nullopt},
      {"clip.", std::nullopt},      {"..", std::nullopt},         {"h264.d/clip", std::nullopt},
      {"clip.h26\xc3\xa4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = codec_of_path(c.path);
    if (c.codec) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, *c.codec) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), std::string(c.path) + ": extension must be .h264 or .h265/.hevc");
    }
  }
}

// The sample holds NAL units behind four-byte big-endian lengths, here 2 and 1, and each length is
// replaced by a start code of the same size. The sets take (4 + 3) + (4 + 2) = 13 bytes and the
// sample (4 + 2) + (4 + 1) = 11, so Written carries 13 for the sets and 24 for the total.
TEST(Writer, KeySampleGetsParameterSetsAndStartCodes) {
  const Bytes sps{0x67, 1, 2}, pps{0x68, 3};
  const std::span<const std::uint8_t> sets[] = {sps, pps};
  const Bytes sample{0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x06};
  Bytes out(64, 0xEE);
  auto w = write_access_unit(sets, true, sample, out);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, (Written{13, 24}));
  const Bytes expect{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x06};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), expect);

  // Not a key sample: no parameter sets even when given.
  auto plain = write_access_unit(sets, false, sample, out);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (Written{0, 11}));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 1}));
}

// NoSpace pairs the bytes needed by the failing step with the bytes left at that point, not with
// the size of the whole unit.
TEST(Writer, ShortBufferIsNoSpaceWithTheFigures) {
  const Bytes sps{0x67, 1, 2};
  const std::span<const std::uint8_t> sets[] = {sps};
  const Bytes sample{0, 0, 0, 1, 0x65};
  Bytes out(10);
  // 4 + 3 written, then the 5-byte sample needs 5 where 3 are left.
  auto w = write_access_unit(sets, true, sample, out);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), (NoSpace{5, 3}));
  Bytes tiny(2);
  // A start code and the set behind it are checked separately: the error asks for the 4 bytes of
  // the start code, not for 4 + 3.
  EXPECT_EQ(write_access_unit(sets, true, sample, tiny).error(), (NoSpace{4, 2}));
}

TEST(Writer, LengthRunningPastTheEndStopsTheConversion) {
  // The second length claims 0xFFFFFFFF bytes where one is left. Its four bytes still become a
  // start code and the 7 behind them stays as it was, so the output is as long as the input and
  // the call succeeds.
  const Bytes sample{0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 7};
  Bytes out(sample.size());
  auto w = write_access_unit({}, false, sample, out);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 1, 7}));
}

// Reference: the classic walk that steps by one or three bytes.
std::vector<std::size_t> walk_start_codes(const Bytes& d) {
  std::vector<std::size_t> found;
  std::size_t i = 0;
  // Written as a sum because size() - 2 would wrap round for inputs shorter than two bytes.
  while (i + 2 < d.size()) {
    // A zero in third place may be the first or second zero of a code that begins at i + 1 or i +
    // 2, so a step of more than one could jump over it. For 0 0 0 1 the walk moves from 0 to 1 and
    // reports 1, the start of the three-byte form.
    if (d[i + 2] == 0) {
      i += 1;
    } else if (d[i + 2] == 1 && d[i] == 0 && d[i + 1] == 0) {
      found.push_back(i);
      i += 3;
    } else {
      // A third byte that is not zero rules out a code beginning at i + 1 or i + 2, since both
      // would need a zero there.
      i += 3;
    }
  }
  return found;
}

TEST(StartCodes, SameAsTheSteppingWalk) {
  // A fixed seed makes each run test the same bytes. It must not be zero, because the xorshift
  // steps below would then yield zero for ever.
  std::uint64_t s = 0x1234;
  for (int round = 0; round < 200; ++round) {
    // Round 0 gives the empty input, and as 7 and 300 share no factor the 200 rounds have 200
    // different lengths, all below 300.
    Bytes d(static_cast<std::size_t>(round * 7 % 300));
    for (auto& b : d) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      // The top four bits choose: 0 to 3, 8 and 9 give a 0, 4 to 7 give a 1, and 10 to 15 give a
      // byte from 0xA0 to 0xFF. Evenly random bytes would hardly ever form a start code.
      b = static_cast<std::uint8_t>((s >> 60) < 10 ? (s >> 62) & 1 : s >> 56);  // many 0s and 1s
    }
    EXPECT_EQ(find_start_codes(d), walk_start_codes(d)) << round;
  }
}

Bytes nal(std::initializer_list<std::uint8_t> bytes, bool four = true) {
  Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.insert(b.end(), bytes);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Reduces each unit to its NAL count and key flag, so that a wrong boundary shows up as a wrong
// count.
std::vector<std::pair<std::size_t, bool>> shape(const std::vector<AccessUnit>& units) {
  std::vector<std::pair<std::size_t, bool>> out;
  for (const auto& u : units) out.emplace_back(u.nal_ranges.size(), u.key);
  return out;
}

TEST(Split, H264Boundaries) {
  // garbage, SPS PPS IDR(first) IDR(second slice) SEI | slice(first) | AUD slice | SPS (dropped at end)
  const Bytes d = cat({Bytes{9, 9}, nal({0x67, 1}), nal({0x68, 2}, false), nal({0x65, 0x80}),
                       nal({0x65, 0x40, 0, 0}), nal({0x06, 5}), nal({0x41, 0x80}), nal({0x09, 0x10}),
                       nal({0x41, 0x80}), nal({0x41}), nal({0x67, 1})});
  // The top bit of the byte after the slice header byte marks the first slice of a picture: 0x80
  // opens a new unit, 0x40 continues the current one. The lone 0x41 has no such byte and also
  // stays in the current unit, which makes the last one delimiter, slice, slice.
  auto units = split_access_units(Codec::h264, d);
  EXPECT_EQ(shape(units), (std::vector<std::pair<std::size_t, bool>>{{5, true}, {1, false}, {3, false}}));
  // Trailing zeros are not part of a NAL unit; bytes before the first code are ignored.
  ASSERT_FALSE(units.empty());
  // Two garbage bytes and a four-byte start code put the SPS at 6. Ranges leave out the start
  // code, and their end is exclusive.
  EXPECT_EQ(units[0].nal_ranges[0], (NalRange{6, 8}));
  EXPECT_EQ(units[0].nal_ranges[3].end - units[0].nal_ranges[3].start, 2u);
  // Five NAL units of two bytes, each with a four-byte start code, make 30. The PPS counts four as
  // well although it came with three.
  EXPECT_EQ(units[0].written_size(), 2u + 2 + 2 + 2 + 2 + 4 * 5);
}

TEST(Split, HevcBoundariesAndClasses) {
  // VPS SPS PPS IDR_W_RADL(19, first) TRAIL_R(1, first) CRA(21, not first) SEI(39) | VPS ... end without slice
  const Bytes d = cat({nal({0x40, 1}), nal({0x42, 1}), nal({0x44, 1}), nal({0x26, 1, 0x80}),
                       nal({0x02, 1, 0x80}), nal({0x2A, 1, 0x00}), nal({0x4E, 1}), nal({0x40, 1})});
  // HEVC has a two-byte header with the type in bits 1 to 6 of the first byte (0x26 gives 19), so
  // the first-slice bit is the top of the third byte. The second unit opens with a TRAIL_R slice
  // and is still key, because the CRA slice inside it counts.
  auto units = split_access_units(Codec::hevc, d);
  // The SEI stays with the picture it follows while a unit comes after it...
  EXPECT_EQ(shape(units), (std::vector<std::pair<std::size_t, bool>>{{4, true}, {3, true}}));
  // ...and is dropped when the file ends on it.
  const Bytes cut(d.begin(), d.end() - 6);
  EXPECT_EQ(shape(split_access_units(Codec::hevc, cut)),
            (std::vector<std::pair<std::size_t, bool>>{{4, true}, {2, true}}));
  EXPECT_EQ(classify(Codec::hevc, Bytes{0x6A}), NalClass::other);  // type 53
  EXPECT_EQ(classify(Codec::hevc, Bytes{0x46}), NalClass::delimiter);
  EXPECT_EQ(classify(Codec::h264, Bytes{0x61}), NalClass::slice);
  EXPECT_EQ(classify(Codec::h264, Bytes{0x06}), NalClass::other);
}

// In the last input two start codes are found, but the zeros behind them are stripped as trailing,
// which leaves no NAL unit.
TEST(Split, NoStartCodeOrOnlyZeros) {
  EXPECT_TRUE(split_access_units(Codec::h264, Bytes{}).empty());
  EXPECT_TRUE(split_access_units(Codec::h264, Bytes{0, 1}).empty());
  EXPECT_TRUE(split_access_units(Codec::h264, Bytes{0, 0, 1, 0, 0, 0, 1, 0}).empty());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/annexb-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

using BuildIndex = TempDir;

TEST_F(BuildIndex, DropsUnitsBeforeTheFirstKeyAndSizesThePool) {
  const Bytes d = cat({nal({0x41, 0x80, 1}), nal({0x67, 1}), nal({0x65, 0x80, 1, 2, 3}), nal({0x41, 0x80})});
  auto index = build_index(write("a.264", d), 30);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(shape(index->units), (std::vector<std::pair<std::size_t, bool>>{{2, true}, {1, false}}));
  // The largest unit is the key one: 2 bytes of SPS, 5 of IDR slice and two start codes, 15 in
  // all. The pool's buffers have that size.
  EXPECT_EQ(index->largest, 2u + 5 + 8);
  EXPECT_EQ(index->pool->size(), 6u);
  auto lease = index->pool->take();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->get(), Bytes(15, 0));
  // A second divided by 30 is cut to whole nanoseconds, and a rate of 0 below counts as 1 frame
  // per second.
  EXPECT_EQ(index->interval, std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(build_index(write("b.264", d), 0)->interval, std::chrono::seconds(1));
}

TEST_F(BuildIndex, ErrorTexts) {
  // The single SPS here has no slice, so it forms no access unit. That differs from the next file,
  // which has units but no key one and gets a text without the path.
  const auto none = write("none.h264", Bytes{1, 2, 3, 0, 0, 1, 0x67});
  EXPECT_EQ(build_index(none, 30).error(), none.native() + ": no access units");
  const auto nokey = write("nokey.h264", cat({nal({0x41, 0x80}), nal({0x41, 0x80})}));
  EXPECT_EQ(build_index(nokey, 30).error(), "no keyframe in the file");
  EXPECT_EQ(build_index(dir_ / "missing.h264", 30).error(),
            (dir_ / "missing.h264").native() + ": No such file or directory");
  // This file does not exist either, yet the extension is what gets reported: the name is judged
  // before the file system is asked.
  EXPECT_EQ(build_index(dir_ / "x.mp4", 30).error(), (dir_ / "x.mp4").native() + ": extension must be .h264 or .h265/.hevc");

  std::filesystem::create_directory(dir_ / "d.h264");
  EXPECT_EQ(build_index(dir_ / "d.h264", 30).error(), (dir_ / "d.h264").native() + ": not a regular file");
  const auto fifo = dir_ / "f.h264";
  // A plain blocking open of a FIFO for reading would wait for a writer, and none comes here, so
  // the refusal must not depend on such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(build_index(fifo, 30).error(), fifo.native() + ": not a regular file");

  // A sparse file just above the cap is refused without being read.
  const auto big = write("big.h264", Bytes{});
  std::filesystem::resize_file(big, kMaxFileBytes + 1);
  EXPECT_EQ(build_index(big, 30).error(), big.native() + ": file is larger than 512 MiB");
}

}  // namespace
}  // namespace brindlet_enc_vt
