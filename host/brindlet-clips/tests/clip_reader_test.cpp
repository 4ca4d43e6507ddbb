// The reader: written clips and ffmpeg's files read back; faults in files named as
// the user sees them; table counts a file cannot hold refused before allocating.
#include <brindlet_clips/clip_reader.hpp>
#include <brindlet_clips/mp4_writer.hpp>

#include "support/media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace brindlet_clips {
namespace {

using test::be32;
using Bytes = std::span<const std::uint8_t>;
using Vec = std::vector<std::uint8_t>;

// Clips here start 5000 s into their clock, not at 0, so the checks can tell the two time bases
// apart: a clip read from a file counts from 0, while a cut one keeps its source's clock.
constexpr std::uint64_t kFirstUs = 5'000'000'000;

ClipSample sample(std::uint64_t time_us, Vec data, bool key = false) { return ClipSample{std::move(data), time_us, key}; }

// Six seconds of 20 ms frames (keyframes each second) and 20 ms Opus packets, tiny bytes.
ClipMedia small_clip() {
  ClipMedia clip;
  clip.sps = {0x67, 66, 0xC0, 30, 0xF4};
  clip.pps = {{0x68, 0xCE, 0x3C, 0x80}};
  clip.width = 640;
  clip.height = 360;
  clip.channels = 2;
  clip.audio.emplace();
  // 300 steps of 20 ms give the 6 s. Each frame is a 4-byte big-endian length of 1 and a single
  // byte, the index modulo 256. The packet's first byte, 0xF8, is the Opus header of one 20 ms
  // mono frame.
  for (std::uint64_t i = 0; i < 300; ++i) {
    clip.video.push_back(sample(kFirstUs + 20'000 * i, {0, 0, 0, 1, static_cast<std::uint8_t>(i)}, i % 50 == 0));
    clip.audio->push_back(sample(kFirstUs + 20'000 * i, {0xF8, static_cast<std::uint8_t>(i)}));
  }
  clip.end_us = kFirstUs + 6'000'000;
  return clip;
}

// Folds success and failure into one string, so that a table of cases can expect either outcome
// with a single comparison.
std::string error_text(const std::expected<ClipMedia, ClipError>& r) { return r ? "read" : r.error().fmt(); }

void set32(Vec& file, std::size_t at, std::uint32_t v) {
  // Big-endian, as MP4 stores its numbers: the shifts run 24, 16, 8, 0. There is no bounds check,
  // so `at + 3` must lie inside the file.
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The position of the `n`th box of `type` (its type field) in `file`.
std::size_t type_at(const Vec& file, std::string_view type, std::size_t n = 0) {
  const auto all = test::find_type(file, type);
  // npos when the file holds `n` or fewer such boxes; the fault makers below assert on it before
  // they write.
  return n < all.size() ? all[n] : std::string::npos;
}

TEST(ClipError, Texts) {
  EXPECT_EQ(ClipError::no_keyframe().fmt(), "no keyframe in the range");
  EXPECT_EQ(ClipError::malformed("sample offset").fmt(), "malformed sample offset");
  EXPECT_EQ(ClipError::not_h264_opus("no video track").fmt(), "not an H.264 + Opus clip: no video track");
  EXPECT_EQ(ClipError::too_short(4999, 5000).fmt(), "too short: 4999 ms, at least 5000 ms");
  // The fmt formatter has to give the same text as fmt().
  EXPECT_EQ(fmt::format("{}", ClipError::malformed("moov")), "malformed moov");
}

TEST(ClipReader, BoxWalkStopsAtABoxThatDoesNotFit) {
  const Vec range = {0, 0, 0, 9, 'a', 'a', 'a', 'a', 0x11,                               // 1 byte payload
                     0, 0, 0, 1, 'b', 'b', 'b', 'b', 0, 0, 0, 0, 0, 0, 0, 16,              // 64-bit size, empty
                     0, 0, 0, 8, 'c', 'c', 'c', 'c',                                       // empty
                     0, 0, 0, 20, 'd', 'd', 'd', 'd', 1, 2};                               // runs past the range
  // The last box claims 20 bytes where 10 are left, so three come back and the walk ends without
  // an error.
  const auto boxes = ClipReader::boxes(range);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].kind, 0x61616161u);
  EXPECT_EQ(Vec(boxes[0].payload.begin(), boxes[0].payload.end()), Vec{0x11});
  EXPECT_TRUE(boxes[1].payload.empty());
  EXPECT_EQ(boxes[2].kind, 0x63636363u);
  // A child is looked up among the boxes that fit, so "dddd" is not found although its header is
  // there.
  EXPECT_FALSE(ClipReader::child(range, 0x64646464u));
  // Size 0 runs to the end; a size below the header stops the walk.
  EXPECT_EQ(ClipReader::boxes(Vec{0, 0, 0, 0, 'e', 'e', 'e', 'e', 7, 7}).at(0).payload.size(), 2u);
  EXPECT_TRUE(ClipReader::boxes(Vec{0, 0, 0, 4, 'f', 'f', 'f', 'f'}).empty());
  // The outer size of 17 is its own 8-byte header plus the 9 bytes of the inner box, whose payload
  // is the one byte 0x42.
  const Vec nested = {0, 0, 0, 17, 'o', 'u', 't', 'r', 0, 0, 0, 9, 'i', 'n', 'n', 'r', 0x42};
  const auto inner = ClipReader::child_path(nested, 0x6F757472u, 0x696E6E72u);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Vec(inner->begin(), inner->end()), Vec{0x42});
}

TEST(ClipReader, AvccKeepsTheFirstSpsAndEveryPps) {
  // The low five bits of 0xE2 count two SPS, of 2 and 3 bytes. After them comes a count of two
  // PPS, of 1 and 2 bytes. The last four bytes are the extension that high profiles append, and
  // reading must not trip over them.
  const Vec two_sps = {1, 100, 0, 31, 0xFF, 0xE2, 0, 2, 0x67, 0xAA, 0, 3, 0x67, 0xBB, 0xBB,
                       2, 0, 1, 0x68, 0, 2, 0x68, 0xCC, 0xFD, 0xF8, 0xF8, 0};
  const auto config = ClipReader::read_avcc(two_sps);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sps, (Vec{0x67, 0xAA}));
  EXPECT_EQ(config->pps, (std::vector<Vec>{{0x68}, {0x68, 0xCC}}));

  // Each payload breaks at a later point of the same layout, so every length and count has to be
  // checked against the bytes left before it is used.
  const std::vector<Vec> broken = {
      {1, 100, 0, 31, 0xFF},                      // shorter than 6
      {1, 100, 0, 31, 0xFF, 0xE0, 0},             // no SPS
      {1, 100, 0, 31, 0xFF, 0xE1, 0, 3, 0x67},    // SPS runs past the end
      {1, 100, 0, 31, 0xFF, 0xE1, 0, 1, 0x67},    // no PPS count
      {1, 100, 0, 31, 0xFF, 0xE1, 0, 1, 0x67, 1, 0, 2, 0x68}};  // PPS runs past the end
  for (const Vec& payload : broken) {
    const auto r = ClipReader::read_avcc(payload);
    ASSERT_FALSE(r) << payload.size();
    EXPECT_EQ(r.error().fmt(), "malformed avcC");
  }
}

// Real media: libx264 and libopus, through the writer and back.
class RealClip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_ffmpeg()) << test::kNeedFfmpeg;
    // 210 frames at 30 fps are 7 s, with a keyframe every 30 frames. The tests rely on that
    // spacing: frame 30 is the keyframe at 1 s.
    video_ = &test::shared_h264(320, 240, 30, 210, 30);
    ASSERT_EQ(video_->units.size(), 210u) << "libx264 encoding failed";
  }
  test::TempDir dir_;
  const test::H264Units* video_ = nullptr;
};

TEST_F(RealClip, ReadsBackWhatWasWritten) {
  // Sound from 50 ms before the first frame: the first kept packet lies 10 ms in.
  const ClipMedia clip =
      test::make_clip(*video_, 30, kFirstUs, 320, 240, test::encode_opus(2, 360), 2, kFirstUs - 50'000);
  const auto read = ClipReader::read(Mp4Writer::write(clip));
  ASSERT_TRUE(read) << read.error().fmt();
  EXPECT_EQ(read->sps, clip.sps);
  EXPECT_EQ(read->pps, clip.pps);
  EXPECT_EQ(read->width, 320u);
  EXPECT_EQ(read->height, 240u);
  EXPECT_EQ(read->channels, 2);
  ASSERT_EQ(read->video.size(), clip.video.size());
  for (std::size_t i = 0; i < clip.video.size(); ++i) {
    EXPECT_EQ(read->video[i].data, clip.video[i].data) << i;
    EXPECT_EQ(read->video[i].key, clip.video[i].key) << i;
    // Within the rounding of the 90 kHz scale: half a tick each way, and the floor back.
    EXPECT_NEAR(static_cast<double>(read->video[i].time_us), static_cast<double>(clip.video[i].time_us - kFirstUs), 12)
        << i;
  }
  EXPECT_EQ(read->video.front().time_us, 0u);
  ASSERT_TRUE(read->audio);
  // Packets at -50, -30 and -10 ms start before the first frame and are dropped. The next one, at
  // +10 ms, is packet 3 of the source, hence the `i + 3` below.
  ASSERT_EQ(read->audio->size(), clip.audio->size() - 3);
  for (std::size_t i = 0; i < read->audio->size(); ++i) {
    EXPECT_EQ((*read->audio)[i].data, (*clip.audio)[i + 3].data) << i;
    // Compared exactly, unlike the frame times: 20 ms is a whole 960 ticks at Opus's 48 kHz, so
    // nothing is rounded.
    EXPECT_EQ((*read->audio)[i].time_us, 10'000 + 20'000 * i) << i;
  }
  // The end is the last packet's start plus its 20 ms, counted from the 10 ms at which the sound
  // begins.
  EXPECT_EQ(read->end_us, 10'000 + 20'000 * read->audio->size());
}

TEST_F(RealClip, ACutClipStartsAtItsKeyframeAndDecodes) {
  const ClipMedia clip = test::make_clip(*video_, 30, kFirstUs, 320, 240, test::encode_opus(2, 350), 2, kFirstUs);
  const auto cut = ClipReader::cut(clip, 1500, 6500);  // keyframe at 1 s, 5.5 s long
  ASSERT_TRUE(cut) << cut.error().fmt();
  // 1500 ms lies between the keyframes at 1 s and 2 s, and the cut goes back to the earlier one,
  // since the frames after it cannot be decoded without it.
  EXPECT_EQ(cut->video.front().data, clip.video[30].data);
  const Vec bytes = Mp4Writer::write(*cut);
  const auto read = ClipReader::read(bytes);
  ASSERT_TRUE(read) << read.error().fmt();
  // Writing moves the cut's first frame to time 0, even though the cut itself still carried the
  // source's clock.
  EXPECT_EQ(read->video.front().time_us, 0u);
  EXPECT_EQ(read->video.size(), cut->video.size());
  const auto file = dir_.path() / "cut.mp4";
  test::write_file(file, bytes);
  int status = -1;
  // At this log level ffmpeg prints errors alone, and stderr is folded into the output, so an
  // empty string means that the whole file decoded without complaint.
  EXPECT_EQ(test::run("ffmpeg -hide_banner -nostdin -v error -i '" + file.native() + "' -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
}

// Each sample is whole NAL units with 4-byte lengths: a wrong offset or size breaks the walk.
bool whole_nal_units(const ClipSample& s) {
  std::size_t p = 0;
  while (s.data.size() - p >= 4) {
    const std::size_t n = be32(s.data, p);
    // Compares with the bytes left rather than adding to `p`, so a huge length cannot overflow,
    // and `p` stays within the data, which keeps the subtraction in the loop condition from
    // wrapping.
    if (n == 0 || n > s.data.size() - p - 4) return false;
    p += 4 + n;
  }
  // Left-over bytes fail, and so does an empty sample. With 9 bytes, a length of 5 ends exactly at
  // 9; a length of 4 ends at 8 and leaves one byte over.
  return p == s.data.size() && p != 0;
}

class FfmpegFile : public ::testing::TestWithParam<const char*> {};

TEST_P(FfmpegFile, Reads) {
  ASSERT_TRUE(test::have_ffmpeg()) << test::kNeedFfmpeg;
  test::TempDir dir;
  const auto file = dir.path() / "muxed.mp4";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i "
      "sine=frequency=500:sample_rate=48000 -t 3 -ac 2 -c:v libx264 -g 25 -x264-params scenecut=0 -c:a libopus " +
      std::string(GetParam()) + " '" + file.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Vec bytes = test::read_file(file);
  const auto read = ClipReader::read(bytes);
  ASSERT_TRUE(read) << read.error().fmt();
  EXPECT_EQ(read->width, 192u);
  // 108 is no multiple of H.264's 16-pixel blocks, so the coded picture is 112 lines high; the
  // size expected here is the one shown, after cropping.
  EXPECT_EQ(read->height, 108u);
  EXPECT_EQ(read->channels, 2);
  // The low five bits of a NAL unit's first byte are its type, and 7 is an SPS.
  EXPECT_EQ(read->sps.at(0) & 0x1F, 7);
  ASSERT_FALSE(read->pps.empty());
  ASSERT_EQ(read->video.size(), 75u);
  EXPECT_TRUE(read->video.front().key);
  // 3 s at 25 fps are 75 frames. With a keyframe interval of 25 and scene-cut detection off, the
  // keyframes are frames 0, 25 and 50.
  EXPECT_EQ(std::count_if(read->video.begin(), read->video.end(), [](const ClipSample& s) { return s.key; }), 3);
  for (const auto& s : read->video) EXPECT_TRUE(whole_nal_units(s));
  ASSERT_TRUE(read->audio);
  // 3 s hold 150 packets of 20 ms; a lower bound, because the encoder's delay can add another.
  EXPECT_GE(read->audio->size(), 150u);
  for (const auto& p : *read->audio) EXPECT_EQ(Mp4Writer::opus_packet_samples(p.data), 960u);
  EXPECT_NEAR(static_cast<double>(read->end_us), 3e6, 30'000);
}

// The name comes from the first character of the argument string: an empty one starts with its
// terminator, which counts as false and gives "plain".
INSTANTIATE_TEST_SUITE_P(ClipReader, FfmpegFile, ::testing::Values("", "-movflags +faststart"),
                         [](const auto& info) { return std::string(*info.param ? "faststart" : "plain"); });

// Times are milliseconds from the clip's start. When `cut_at_ms` is empty only `error` is
// compared, and `end_ms` and `frames` go unused.
struct CutCase {
  const char* name;
  std::int64_t from_ms, to_ms;
  std::optional<std::uint64_t> cut_at_ms;  // none: an error
  std::uint64_t end_ms;
  std::size_t frames;
  std::string error;
};

// GoogleTest finds this by its name and argument types and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Cut : public ::testing::TestWithParam<CutCase> {};

// 20 s of frames every 100 ms, keyframes at 0, 3 and 10 s; sound every 20 ms.
ClipMedia twenty_seconds() {
  ClipMedia clip;
  clip.sps = {0x67, 100, 0, 31};
  clip.pps = {{0x68, 1}};
  clip.width = 1920;
  clip.height = 1080;
  clip.channels = 6;
  clip.audio.emplace();
  // The uneven keyframes leave long stretches without one, so that a start inside them has to go
  // back by seconds: 5 s to 3 s, 15 s to 10 s.
  for (std::uint64_t i = 0; i < 200; ++i)
    clip.video.push_back(sample(kFirstUs + 100'000 * i, {static_cast<std::uint8_t>(i)}, i == 0 || i == 30 || i == 100));
  for (std::uint64_t i = 0; i < 1000; ++i) clip.audio->push_back(sample(kFirstUs + 20'000 * i, {0xF8}));
  clip.end_us = kFirstUs + 20'000'000;
  return clip;
}

TEST_P(Cut, AtTheKeyframeAtOrBeforeTheStart) {
  const CutCase& c = GetParam();
  const ClipMedia clip = twenty_seconds();
  const auto cut = ClipReader::cut(clip, c.from_ms, c.to_ms);
  if (!c.cut_at_ms) {
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().fmt(), c.error);
    return;
  }
  ASSERT_TRUE(cut) << cut.error().fmt();
  // Expected times are on the source's clock, as cutting selects samples and does not shift them.
  const std::uint64_t from = kFirstUs + *c.cut_at_ms * 1000;
  const std::uint64_t end = kFirstUs + c.end_ms * 1000;
  EXPECT_EQ(cut->video.front().time_us, from);
  EXPECT_TRUE(cut->video.front().key);
  EXPECT_EQ(cut->video.size(), c.frames);
  // The end is exclusive: a frame that starts exactly at it is left out. From 3 s to 9 s that
  // makes 60 frames, 3.0 to 8.9 s.
  EXPECT_LT(cut->video.back().time_us, end);
  EXPECT_EQ(cut->end_us, end);
  ASSERT_TRUE(cut->audio);
  // Sound is cut to the same span as the picture: from 3 s to 20 s that is 17 s, or 850 packets.
  EXPECT_EQ(cut->audio->size(), (end - from) / 20'000);
  EXPECT_EQ(cut->audio->front().time_us, from);
  EXPECT_EQ(cut->sps, clip.sps);
  EXPECT_EQ(cut->pps, clip.pps);
  EXPECT_EQ(cut->width, 1920u);
  EXPECT_EQ(cut->height, 1080u);
  EXPECT_EQ(cut->channels, 6);
}

// Limits that do not fit once milliseconds are turned into microseconds or added to the clip's
// start, so the cut has to clamp instead of wrapping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The 5000 ms minimum applies to the span from the chosen keyframe to the end after clamping, not
// to the span asked for. A range from 12 s to 11 s therefore starts at the keyframe at 10 s and is
// refused as 1000 ms, while 5 s to 20 s becomes 17 s long. A negative limit counts as 0, and an
// end past the clip as the clip's end.
INSTANTIATE_TEST_SUITE_P(
    ClipReader, Cut,
    ::testing::Values(CutCase{"from_start", 0, 20'000, 0, 20'000, 200, ""},
                      CutCase{"between_keyframes", 5'000, 20'000, 3'000, 20'000, 170, ""},
                      CutCase{"on_a_keyframe", 3'000, 9'000, 3'000, 9'000, 60, ""},
                      CutCase{"past_the_last_keyframe", 15'000, 20'000, 10'000, 20'000, 100, ""},
                      CutCase{"negative_from", -5, 6'000, 0, 6'000, 60, ""},
                      CutCase{"end_past_the_clip", 0, 60'000, 0, 20'000, 200, ""},
                      CutCase{"saturating_end", 10'000, kMax, 10'000, 20'000, 100, ""},
                      CutCase{"saturating_start", kMax, kMax, 10'000, 20'000, 100, ""},
                      CutCase{"exactly_5000", 3'000, 8'000, 3'000, 8'000, 50, ""},
                      CutCase{"4999", 3'000, 7'999, std::nullopt, 0, 0, "too short: 4999 ms, at least 5000 ms"},
                      CutCase{"to_zero", 0, 0, std::nullopt, 0, 0, "too short: 0 ms, at least 5000 ms"},
                      CutCase{"to_negative", 0, kMin, std::nullopt, 0, 0, "too short: 0 ms, at least 5000 ms"},
                      CutCase{"end_soon_after_the_keyframe", 12'000, 11'000, std::nullopt, 0, 0,
                              "too short: 1000 ms, at least 5000 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipReader, CutWithoutAKeyframeBeforeTheStart) {
  ClipMedia clip = twenty_seconds();
  // The first keyframe is now the one at 3 s, after the asked start of 1 s. The cut fails rather
  // than moving its start forward.
  clip.video.front().key = false;
  const auto cut = ClipReader::cut(clip, 1'000, 20'000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ClipError::no_keyframe());
  // From 3 s on there is one.
  EXPECT_TRUE(ClipReader::cut(clip, 3'000, 20'000));
  // The source clip is untouched.
  EXPECT_EQ(clip.video.size(), 200u);
}

TEST(ClipReader, CutWithoutSound) {
  ClipMedia clip = twenty_seconds();
  clip.audio.reset();
  const auto cut = ClipReader::cut(clip, 0, 6'000);
  ASSERT_TRUE(cut);
  // A clip without sound stays without a sound list; it does not get an empty one.
  EXPECT_FALSE(cut->audio);
}

struct Mutation {
  const char* name;
  // Edits a good file in place. The helpers below build these functions and leave the file's
  // length as it is, so that one field is wrong and the rest stays where it was.
  std::function<void(Vec&)> change;
  std::string error;  // empty: the read succeeds
};

void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

class FaultyFile : public ::testing::TestWithParam<Mutation> {};

TEST_P(FaultyFile, NamesTheFault) {
  Vec file = Mp4Writer::write(small_clip());
  // Proves that the file reads before the change, so the error that follows can only come from the
  // mutation.
  ASSERT_TRUE(ClipReader::read(file));
  GetParam().change(file);
  const auto read = ClipReader::read(file);
  EXPECT_EQ(error_text(read), GetParam().error.empty() ? "read" : GetParam().error);
}

// Renames the `n`th box of type `from` (a sample entry, a handler word, any four
// bytes after a size; "avc1" is first a brand of ftyp).
std::function<void(Vec&)> rename(std::string_view from, std::string_view to, std::size_t n = 0) {
  // The views are copied into the returned function but not the text they point to, so callers
  // must pass literals or other strings that outlive it.
  return [=](Vec& file) {
    const std::size_t at = type_at(file, from, n);
    ASSERT_NE(at, std::string::npos) << from;
    // `to` has to be four characters like `from`, or it would write into the payload. Box sizes
    // stay, so a box renamed to "free" is stepped over and chunk offsets still hold.
    std::copy(to.begin(), to.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  };
}

// Adds `delta` to the u32 `offset` bytes after the `n`th `type` (from its type field).
std::function<void(Vec&)> bump(std::string_view type, std::ptrdiff_t offset, std::uint32_t delta, std::size_t n = 0) {
  return [=](Vec& file) {
    const std::size_t at = type_at(file, type, n);
    ASSERT_NE(at, std::string::npos) << type;
    // Signed arithmetic, because -4 is a valid offset: it reaches the size field in front of the
    // type. From the type, 4 is the version and flags, and 8 the first field after them, the entry
    // count in stts, stsc and stco. stsz has its fixed sample size there and its count at 12.
    const auto field = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + offset);
    set32(file, field, be32(file, field) + delta);
  };
}

// Sets the u32 `offset` bytes after the first `type` to `value`.
std::function<void(Vec&)> poke(std::string_view type, std::size_t offset, std::uint32_t value) {
  return [=](Vec& file) {
    const std::size_t at = type_at(file, type);
    ASSERT_NE(at, std::string::npos) << type;
    set32(file, at + offset, value);
  };
}

// Offsets count from the type field. Raising stss's first entry from 1 to 2 leaves the opening
// frame without a sync mark. 0x0F000000 at avcC + 9 adds 15 to the byte that counts the SPS, so
// more are promised than stored. 0x10000000 moves a chunk 256 MiB on, past the file's end. For
// "avc1" the second match is the sample entry, for "stco" the sound track's table.
INSTANTIATE_TEST_SUITE_P(
    ClipReader, FaultyFile,
    ::testing::Values(
        Mutation{"no_moov", rename("moov", "free"), "malformed moov"},
        Mutation{"not_mp4", [](Vec& f) { f.assign(100, 0xAB); }, "malformed moov"},
        Mutation{"mp4a_sound", rename("Opus", "mp4a"), "not an H.264 + Opus clip: mp4a"},
        Mutation{"odd_entry_bytes", rename("Opus", "\xFFpus"), "not an H.264 + Opus clip: \xEF\xBF\xBDpus"},
        Mutation{"hevc_video", rename("avc1", "hvc1", 1), "not an H.264 + Opus clip: hvc1"},
        Mutation{"avc3_video", rename("avc1", "avc3", 1), ""},
        Mutation{"sound_only", rename("vide", "text"), "not an H.264 + Opus clip: no video track"},
        Mutation{"other_handler_dropped", rename("soun", "meta"), ""},
        Mutation{"empty_stss", poke("stss", 8, 0), "no keyframe in the range"},
        Mutation{"first_not_sync", bump("stss", 12, 1), "no keyframe in the range"},
        Mutation{"no_avcc", rename("avcC", "xxxx"), "malformed trak"},
        Mutation{"broken_avcc", bump("avcC", 9, 0x0F000000), "malformed avcC"},
        Mutation{"no_dops", rename("dOps", "xxxx"), "malformed trak"},
        Mutation{"no_stsz", rename("stsz", "free"), "malformed trak"},
        Mutation{"no_chunk_offsets", rename("stco", "free"), "malformed trak"},
        Mutation{"no_mdhd", rename("mdhd", "free"), "malformed trak"},
        Mutation{"timescale_0", poke("mdhd", 16, 0), "malformed trak"},
        Mutation{"stts_count_past_table", bump("stts", 8, 1), "malformed trak"},
        Mutation{"stsz_count_past_table", bump("stsz", 12, 1), "malformed trak"},
        Mutation{"stco_count_past_table", bump("stco", 8, 1), "malformed trak"},
        Mutation{"stsc_count_past_table", bump("stsc", 8, 1), "malformed trak"},
        Mutation{"elst_too_short_for_version_1", poke("elst", 4, 1), "malformed trak"},
        Mutation{"sample_past_the_file", bump("stco", 12, 0x10000000), "malformed sample offset"},
        Mutation{"sound_sample_past_the_file", bump("stco", 12, 0x10000000, 1), "malformed sample offset"},
        // The trailing sound trak runs one byte past moov: that level's walk ends before it.
        Mutation{"truncated_trailing_trak", bump("trak", -4, 1, 1), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipReader, WithoutStssEveryFrameIsAKeyframe) {
  Vec file = Mp4Writer::write(small_clip());
  // A missing table and an empty one mean opposite things: without stss every sample is a sync
  // sample, while an stss with no entries marks none and is an error in the table above.
  rename("stss", "free")(file);
  const auto read = ClipReader::read(file);
  ASSERT_TRUE(read) << read.error().fmt();
  EXPECT_TRUE(std::ranges::all_of(read->video, [](const ClipSample& s) { return s.key; }));
}

TEST(ClipReader, ATruncatedTrailingTrakIsNotSeen) {
  Vec file = Mp4Writer::write(small_clip());
  bump("trak", -4, 1, 1)(file);
  const auto read = ClipReader::read(file);
  ASSERT_TRUE(read) << read.error().fmt();
  // The sound is lost without an error, which the row in the fault table cannot show because it
  // checks only that the read succeeds.
  EXPECT_FALSE(read->audio);
  EXPECT_EQ(read->video.size(), 300u);
}

// A file with one track of the smallest boxes the reader needs, so that each table
// count can be set on its own: with `avc`, an avc1 entry; otherwise an entry of
// an unknown type, which the reader reads on past and names at the end.
struct MiniFile {
  // The defaults agree with each other: two samples of 4 bytes in one chunk, with one time run
  // covering both. A test that changes one count makes it contradict the rest.
  std::uint32_t stts_entries = 1, stts_run = 2, stsz_fixed = 4, stsz_count = 2, chunk_count = 1, stsc_entries = 1,
                stsc_per_chunk = 2;
  bool co64 = false;
  bool avc = false;
  int mdhd_version = 0;
  int elst_version = -1;  // none
  std::uint64_t elst_duration = 0;

  Vec build() const {
    Vec moov;
    // Boxes nest by position: open_box returns where a box began and close_box takes it back, so
    // they must close innermost first. `b` is reused for one box after another, each closed before
    // the next opens.
    const auto body = [&](Vec& out) {
      const std::size_t trak = Mp4Writer::open_box(out, "trak");
      if (elst_version >= 0) {
        const std::size_t edts = Mp4Writer::open_box(out, "edts");
        const std::size_t elst = Mp4Writer::open_box(out, "elst");
        put(out, static_cast<std::uint32_t>(elst_version));
        put(out, 1);
        if (elst_version == 1) {
          put64(out, elst_duration);
          // A media time of -1, all bits set, marks an empty edit: it delays the track by the
          // edit's duration and shows nothing.
          put64(out, ~std::uint64_t{0});
        } else {
          put(out, static_cast<std::uint32_t>(elst_duration));
          put(out, 0xFFFFFFFF);
        }
        // The playback rate 1.0 in 16.16 fixed point.
        put(out, 0x10000);
        Mp4Writer::close_box(out, elst);
        Mp4Writer::close_box(out, edts);
      }
      const std::size_t mdia = Mp4Writer::open_box(out, "mdia");
      std::size_t b = Mp4Writer::full_box(out, "hdlr", 0);
      // A reserved word stands before the handler type, which puts "vide" 8 bytes into the
      // payload.
      put(out, 0);
      out.insert(out.end(), {'v', 'i', 'd', 'e'});
      Mp4Writer::close_box(out, b);
      b = Mp4Writer::open_box(out, "mdhd");
      // The version is the top byte of the word it shares with the flags.
      put(out, static_cast<std::uint32_t>(mdhd_version) << 24);
      if (mdhd_version == 1) {
        // Version 1 has 64-bit creation and modification times, which move the timescale from byte
        // 12 of the payload to byte 20.
        put64(out, 0);
        put64(out, 0);
      } else {
        put(out, 0);
        put(out, 0);
      }
      // 1000 ticks a second make one tick a millisecond. The box ends here, without the duration
      // and language that normally follow.
      put(out, 1000);  // timescale
      Mp4Writer::close_box(out, b);
      const std::size_t minf = Mp4Writer::open_box(out, "minf");
      const std::size_t stbl = Mp4Writer::open_box(out, "stbl");
      b = Mp4Writer::full_box(out, "stsd", 0);
      put(out, 1);
      if (avc) {
        const std::size_t entry = Mp4Writer::open_box(out, "avc1");
        // The fixed fields of a video sample entry take 78 bytes before its child boxes; a reader
        // finds avcC only by skipping exactly that many.
        out.insert(out.end(), 78, 0);
        const std::size_t avcc = Mp4Writer::open_box(out, "avcC");
        // One SPS of two bytes, {0x67, 66}, and one PPS of one byte, {0x68}, each after its 16-bit
        // length.
        out.insert(out.end(), {1, 66, 0, 30, 0xFF, 0xE1, 0, 2, 0x67, 66, 1, 0, 1, 0x68});
        Mp4Writer::close_box(out, avcc);
        Mp4Writer::close_box(out, entry);
      } else {
        Mp4Writer::close_box(out, Mp4Writer::open_box(out, "xxxx"));
      }
      Mp4Writer::close_box(out, b);
      b = Mp4Writer::full_box(out, "stts", 0);
      put(out, stts_entries);
      // At most one row is written whatever the count says, so a huge count promises rows that are
      // not in the file. The row gives `stts_run` samples 40 ticks each.
      if (stts_entries != 0) {
        put(out, stts_run);
        put(out, 40);
      }
      Mp4Writer::close_box(out, b);
      b = Mp4Writer::full_box(out, "stsz", 0);
      put(out, stsz_fixed);
      put(out, stsz_count);
      // A fixed size of 0 means that a table of sizes follows. It has two entries, even when
      // `stsz_count` claims more.
      if (stsz_fixed == 0) {
        put(out, 4);
        put(out, 4);
      }
      Mp4Writer::close_box(out, b);
      b = Mp4Writer::full_box(out, co64 ? "co64" : "stco", 0);
      put(out, chunk_count);
      // The upper half of a 64-bit offset; with the word after it the offset is still 0.
      if (co64) put(out, 0);
      put(out, 0);
      Mp4Writer::close_box(out, b);
      b = Mp4Writer::full_box(out, "stsc", 0);
      put(out, stsc_entries);
      // The row reads: from chunk 1 on, `stsc_per_chunk` samples in each chunk, described by
      // sample entry 1.
      put(out, 1);
      put(out, stsc_per_chunk);
      put(out, 1);
      Mp4Writer::close_box(out, b);
      Mp4Writer::close_box(out, stbl);
      Mp4Writer::close_box(out, minf);
      Mp4Writer::close_box(out, mdia);
      Mp4Writer::close_box(out, trak);
    };
    // The file is its moov alone: the samples (two of four bytes, at offset 0) are
    // its first bytes, which is all the reader asks of them.
    Vec file;
    const std::size_t box = Mp4Writer::open_box(file, "moov");
    body(file);
    Mp4Writer::close_box(file, box);
    return file;
  }

 private:
  static void put(Vec& out, std::uint32_t v) {
    for (int i = 24; i >= 0; i -= 8) out.push_back(static_cast<std::uint8_t>(v >> i));
  }
  static void put64(Vec& out, std::uint64_t v) {
    // High half first, which keeps the 64-bit value big-endian.
    put(out, static_cast<std::uint32_t>(v >> 32));
    put(out, static_cast<std::uint32_t>(v));
  }
};

TEST(ClipReader, MiniFileReadsUpToItsEntryType) {
  const Vec file = MiniFile{}.build();
  EXPECT_LE(file.size(), 200u);
  // The unknown entry type is reported only after the sample tables have been read, so this text
  // shows that the tables were accepted. A bad table would give "malformed trak" instead.
  EXPECT_EQ(error_text(ClipReader::read(file)), "not an H.264 + Opus clip: xxxx");
  EXPECT_EQ(error_text(ClipReader::read(MiniFile{.stsz_fixed = 0}.build())), "not an H.264 + Opus clip: xxxx");
}

TEST(ClipReader, CountsTheFileCannotHoldAreRefusedBeforeAllocating) {
  constexpr std::uint32_t kHuge = 0xFFFFFFFF;
  // A count can be refused for three reasons here: its rows do not fit in the box, its samples
  // would need more bytes than the file has (4294967295 of one byte), or the time runs cover more
  // samples than stsz lists (3 against 2).
  const std::vector<std::pair<const char*, MiniFile>> cases = {
      {"stts entries", MiniFile{.stts_entries = kHuge}},
      {"stts expanded", MiniFile{.stts_run = kHuge}},
      {"stts expanded past the samples", MiniFile{.stts_run = 3}},
      {"stsz table", MiniFile{.stts_entries = 0, .stsz_fixed = 0, .stsz_count = kHuge}},
      {"stsz fixed size", MiniFile{.stsz_fixed = 1, .stsz_count = kHuge}},
      {"stco", MiniFile{.chunk_count = kHuge}},
      {"co64", MiniFile{.stts_entries = 0, .chunk_count = kHuge, .co64 = true}},
      {"stsc", MiniFile{.stsc_entries = kHuge}},
  };
  for (const auto& [name, mini] : cases) {
    const Vec file = mini.build();
    // Keeps the contrast honest: a file of 200 bytes at most claims over four billion entries, and
    // memory must not be reserved on its word.
    EXPECT_LE(file.size(), 200u) << name;
    EXPECT_EQ(error_text(ClipReader::read(file)), "malformed trak") << name;
  }
  // Samples per chunk beyond the samples left are cut to them, not refused.
  EXPECT_EQ(error_text(ClipReader::read(MiniFile{.stsc_per_chunk = kHuge}.build())), "not an H.264 + Opus clip: xxxx");
}

TEST(ClipReader, SixtyFourBitChunkOffsets) {
  const auto read = ClipReader::read(MiniFile{.co64 = true, .avc = true}.build());
  ASSERT_TRUE(read) << read.error().fmt();
  ASSERT_EQ(read->video.size(), 2u);
  // The second sample follows the first inside the chunk, at bytes 4 to 7 of the file.
  EXPECT_EQ(read->video[1].data.size(), 4u);
}

TEST(ClipReader, VersionOneHeadersAndAnEmptyFirstEdit) {
  for (int version : {0, 1}) {
    // Both headers take the same version, so the 32-bit and the 64-bit layouts must give identical
    // times. The file has no mvhd, and the edit's 250 still reads as 250 ms.
    MiniFile mini{.avc = true, .mdhd_version = version, .elst_version = version, .elst_duration = 250};
    const auto read = ClipReader::read(mini.build());
    ASSERT_TRUE(read) << version << ": " << read.error().fmt();
    ASSERT_EQ(read->video.size(), 2u);
    // 40 ticks of 1 ms, after a 250 ms empty edit.
    EXPECT_EQ(read->video[0].time_us, 250'000u);
    EXPECT_EQ(read->video[1].time_us, 290'000u);
    // The end is the last frame's start plus its own 40 ms: 250 + 40 + 40 = 330 ms.
    EXPECT_EQ(read->end_us, 330'000u);
    EXPECT_EQ(read->sps, (Vec{0x67, 66}));
    EXPECT_EQ(read->pps, (std::vector<Vec>{{0x68}}));
  }
}

}  // namespace
}  // namespace brindlet_clips
