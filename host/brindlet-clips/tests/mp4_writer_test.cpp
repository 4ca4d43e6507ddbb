// The writer's layout, durations, chunks, large-file switch and codec
// configuration records, checked on the bytes it writes.
#include <brindlet_clips/clip_reader.hpp>
#include <brindlet_clips/mp4_writer.hpp>

#include "support/media.hpp"

#include <gtest/gtest.h>

namespace brindlet_clips {
namespace {

using test::be32;
using test::be64;
using test::children;
using test::descend;
using Bytes = std::span<const std::uint8_t>;
using Vec = std::vector<std::uint8_t>;

// NAL header byte, then profile 66, compatibility flags 0xC0, level 30 and one payload byte.
// Profile 66 keeps the avcC record free of the High-profile extension, so clips built on it need
// no parseable SPS fields.
const Vec kBaselineSps = {0x67, 66, 0xC0, 30, 0xF4};

// Takes the time first, unlike ClipSample, whose fields run data, time, key, so that case tables
// read in time order. Frames are non-key unless the caller says otherwise.
ClipSample mp4_writer_sample(std::uint64_t time_us, Vec data, bool key = false) { return ClipSample{std::move(data), time_us, key}; }

// A small clip: `frames` frames every 20 ms from `first_us`, each of 3 bytes.
ClipMedia mp4_writer_small_clip(std::uint64_t first_us, int frames) {
  // With `frames` at 0 the clip has parameter sets and a picture size but no video, and `end_us`
  // equals `first_us`. Tests that pass 0 either fill in `video` and `end_us` themselves or hand
  // the writer ready-made plans. With 3 frames the video takes 9 bytes of mdat, a figure the sound
  // tests below count on.
  ClipMedia clip;
  clip.sps = kBaselineSps;
  clip.pps = {{0x68, 0xCE, 0x3C, 0x80}};
  clip.width = 640;
  clip.height = 360;
  for (int i = 0; i < frames; ++i)
    clip.video.push_back(mp4_writer_sample(first_us + 20'000 * static_cast<std::uint64_t>(i), {0, 0, 0xAA}, i == 0));
  clip.end_us = first_us + 20'000 * static_cast<std::uint64_t>(frames);
  return clip;
}

// The result is dereferenced unchecked, so the file must hold a moov. The spans are views into
// `file` and must not outlive it. Tests index them as video first, sound second.
std::vector<Bytes> traks(Bytes file) { return children(*descend(file, {"moov"}), "trak"); }

// Offset 96 holds next_track_ID in a version 0 mvhd payload: 20 bytes up to and including the
// duration, 16 for rate, volume and reserved space, 36 for the matrix and 24 predefined.
std::uint32_t next_track_id(Bytes file) { return be32(*descend(file, {"moov", "mvhd"}), 96); }

TEST(Mp4Writer, FtypThenMoovThenMdat) {
  const Vec file = Mp4Writer::write(mp4_writer_small_clip(0, 3));
  // The leading 32 is the box's own size: an 8-byte header, the major brand and minor version,
  // then four compatible brands of 4 bytes each.
  const Vec ftyp = {0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                    'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
  // Must be fatal: the next line slices 32 bytes off the front, which a shorter file could not
  // supply.
  ASSERT_GE(file.size(), 40u);
  EXPECT_EQ(Vec(file.begin(), file.begin() + 32), ftyp);
  const auto top = ClipReader::boxes(file);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[1].kind, 0x6D6F6F76u);  // moov
  EXPECT_EQ(top[2].kind, 0x6D646174u);  // mdat
  // Sizes add up to the whole file, and the data is the samples' bytes in order.
  EXPECT_EQ(Vec(top[2].payload.begin(), top[2].payload.end()), (Vec{0, 0, 0xAA, 0, 0, 0xAA, 0, 0, 0xAA}));
  // Compares addresses, not contents: the payload is a view into `file`, so equal end pointers
  // prove that no byte follows the mdat.
  EXPECT_EQ(top[2].payload.data() + top[2].payload.size(), file.data() + file.size());
}

// `audio` tells an absent track from an empty one, though both must give a file with video alone.
// `next_id` is one above the number of traks, since track ids count from 1.
struct TrackCase {
  const char* name;
  std::optional<std::vector<ClipSample>> audio;
  std::size_t traks;
  std::uint32_t next_id;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of dumping the struct's raw bytes.
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class TrackCount : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackCount, OneTrakPerTrackAndNoSoundBoxesWithoutSound) {
  // The channel count is 2 in every case, so only the packets in `audio` can decide whether a
  // sound track appears.
  ClipMedia clip = mp4_writer_small_clip(1'000'000, 3);
  clip.audio = GetParam().audio;
  clip.channels = 2;
  const Vec file = Mp4Writer::write(clip);
  EXPECT_EQ(traks(file).size(), GetParam().traks);
  EXPECT_EQ(next_track_id(file), GetParam().next_id);
  const bool sound = GetParam().traks == 2;
  EXPECT_EQ(!test::find_type(file, "smhd").empty(), sound);
  EXPECT_EQ(!test::find_type(file, "Opus").empty(), sound);
  EXPECT_EQ(!test::find_type(file, "dOps").empty(), sound);
}

// The single packet of the "sound" case lies exactly on the first frame's time, so it also shows
// that a packet at that moment is kept.
INSTANTIATE_TEST_SUITE_P(Mp4Writer, TrackCount,
                         ::testing::Values(TrackCase{"no_sound", std::nullopt, 1, 2},
                                           TrackCase{"empty_sound", std::vector<ClipSample>{}, 1, 2},
                                           TrackCase{"sound", std::vector<ClipSample>{mp4_writer_sample(1'000'000, {0xF8, 1})}, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sound trak's edit list: entry count, then (duration, media_time, rate) triples.
std::vector<std::array<std::uint32_t, 3>> edits(Bytes trak) {
  // The offsets are those of a version 0 elst: version and flags, the entry count at 4, then
  // 12-byte entries from 8. A media_time of -1, an empty edit, reads back as 0xFFFFFFFF, and rate
  // 0x10000 is 1.0 in 16.16 fixed point.
  const Bytes elst = *descend(trak, {"edts", "elst"});
  std::vector<std::array<std::uint32_t, 3>> out;
  for (std::uint32_t i = 0; i < be32(elst, 4); ++i)
    out.push_back({be32(elst, 8 + 12 * i), be32(elst, 12 + 12 * i), be32(elst, 16 + 12 * i)});
  return out;
}

// Differs from the "empty_sound" case above: there the list of packets was empty and no trak was
// written, here packets were given but none survives, and the trak stays with empty tables.
TEST(Mp4Writer, SoundAllBeforeTheFirstFrameLeavesAnEmptySoundTrak) {
  ClipMedia clip = mp4_writer_small_clip(5'000'000, 3);
  clip.channels = 2;
  clip.audio.emplace();
  // The packets run from 4.00 s to 4.18 s, all ahead of the first frame at 5 s.
  for (int i = 0; i < 10; ++i) clip.audio->push_back(mp4_writer_sample(4'000'000 + 20'000 * static_cast<std::uint64_t>(i), {0xF8, 1}));
  const Vec file = Mp4Writer::write(clip);
  const auto t = traks(file);
  ASSERT_EQ(t.size(), 2u);
  for (const char* table : {"stts", "stsc", "stsz", "stco"}) {
    const Bytes box = *descend(t[1], {"mdia", "minf", "stbl", table});
    // stsz carries a uniform sample size before its count, which pushes the count from offset 4 to
    // 8.
    const std::size_t count_at = std::string_view(table) == "stsz" ? 8 : 4;
    EXPECT_EQ(be32(box, count_at), 0u) << table;
  }
  EXPECT_EQ(edits(t[1]), (std::vector<std::array<std::uint32_t, 3>>{{0, 0, 0x10000}}));
  // No sound byte went into mdat.
  EXPECT_EQ(descend(file, {"mdat"})->size(), 9u);
}

TEST(Mp4Writer, SoundBeforeTheFirstFrameIsDroppedWhereverItLies) {
  ClipMedia clip = mp4_writer_small_clip(1'000'000, 3);
  clip.channels = 2;
  // An early packet also sits between two kept ones, so trimming only the front of the list would
  // fail here. 999'000 and 990'000 go, 1'000'000 and 1'020'000 stay in their given order.
  clip.audio = std::vector<ClipSample>{mp4_writer_sample(999'000, {0xF8, 0xB0}), mp4_writer_sample(1'000'000, {0xF8, 0xB1}),
                                       mp4_writer_sample(990'000, {0xF8, 0xB2}), mp4_writer_sample(1'020'000, {0xF8, 0xB3})};
  const ClipMedia before = clip;
  const Vec file = Mp4Writer::write(clip);
  const Bytes mdat = *descend(file, {"mdat"});
  // The first 9 bytes are the three video frames. They form one chunk that starts with the sound
  // chunk, and video goes first on a tie.
  EXPECT_EQ(Vec(mdat.begin() + 9, mdat.end()), (Vec{0xF8, 0xB1, 0xF8, 0xB3}));
  EXPECT_EQ(be32(*descend(traks(file)[1], {"mdia", "minf", "stbl", "stsz"}), 8), 2u);
  // The caller's clip is untouched.
  EXPECT_EQ(clip.audio, before.audio);
}

TEST(Mp4Writer, LateFirstSoundStartsWithAnEmptyEdit) {
  ClipMedia clip = mp4_writer_small_clip(5'000'000, 50);  // 1 s of video
  clip.channels = 2;
  clip.audio.emplace();
  // The first packet comes 40 ms after the first frame and the last ends at 5'040 + 48 * 20 =
  // 6'000 ms, exactly where the video ends.
  for (int i = 0; i < 48; ++i) clip.audio->push_back(mp4_writer_sample(5'040'000 + 20'000 * static_cast<std::uint64_t>(i), {0xF8, 1}));
  const Vec file = Mp4Writer::write(clip);
  const auto t = traks(file);
  ASSERT_EQ(t.size(), 2u);
  // 48 packets of 960 samples: 960 ms.
  EXPECT_EQ(edits(t[1]), (std::vector<std::array<std::uint32_t, 3>>{{40, 0xFFFFFFFF, 0x10000}, {960, 0, 0x10000}}));
  // Offset 20 is the duration in a version 0 tkhd, in movie time units of 1 ms. It covers the
  // empty edit too: 40 + 960 = 1000.
  EXPECT_EQ(be32(*descend(t[1], {"tkhd"}), 20), 1000u);
  EXPECT_EQ(edits(t[0]), (std::vector<std::array<std::uint32_t, 3>>{{1000, 0, 0x10000}}));
  EXPECT_EQ(be32(*descend(file, {"moov", "mvhd"}), 16), 1000u);
}

// `durations` are in ticks of the track's own timescale: 20 ms is 1800 ticks for video and 960 for
// sound. `end_us` is on the same clock as the sample times.
struct DurationCase {
  const char* name;
  TrackRules rules;
  std::vector<ClipSample> samples;
  std::uint64_t end_us;
  std::vector<std::uint32_t> durations;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, FromTheSampleTimes) {
  const DurationCase& c = GetParam();
  const std::uint64_t timescale = c.rules == TrackRules::Video ? kVideoTimescale : kSoundTimescale;
  // The first sample serves as time zero, so a case may use any clock value, but its sample list
  // must not be empty.
  const std::uint64_t origin = c.samples.front().time_us;
  const TrackPlan plan = Mp4Writer::plan_track(c.samples, timescale, origin, c.end_us, c.rules);
  EXPECT_EQ(plan.durations, c.durations);
}

const Vec k20ms = {0xF8, 0x01};  // CELT 20 ms, one frame

// A last video frame lasts until `end_us`; if that is not after the frame, it gets 1500 ticks, a
// sixtieth of a second. Sound ignores the end and goes by the packet's own length. A gap between
// packets replaces that length only when it is long enough: for a 960-sample packet, 30'000 µs is
// 1440 samples and still yields 960, while 30'021 µs rounds to 1441 and is taken as it is. Packets
// whose length can't be read count as 1, so no duration is zero.
INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, Durations,
    ::testing::Values(
        DurationCase{"frames_20ms", TrackRules::Video, {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(40'000, {})}, 60'000,
                     {1800, 1800, 1800}},
        DurationCase{"last_to_end", TrackRules::Video, {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(40'000, {})}, 50'000,
                     {1800, 1800, 900}},
        DurationCase{"last_without_end", TrackRules::Video, {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(40'000, {})},
                     40'000, {1800, 1800, 1500}},
        DurationCase{"end_before_last", TrackRules::Video, {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {})}, 0, {1800, 1500}},
        // The second frame waits a tick; the third, with room before the end, makes up for it.
        DurationCase{"equal_times", TrackRules::Video, {mp4_writer_sample(0, {}), mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {})}, 40'000,
                     {1, 1800, 1799}},
        // Times 5 µs apart round to the same tick or the next: each frame starts a tick
        // after the one before, and the first frame with room is back on its capture time.
        DurationCase{"sub_tick_burst_catches_up", TrackRules::Video,
                     {mp4_writer_sample(0, {}), mp4_writer_sample(5, {}), mp4_writer_sample(10, {}), mp4_writer_sample(15, {}),
                      mp4_writer_sample(20'000, {}), mp4_writer_sample(40'000, {})},
                     60'000, {1, 1, 1, 1797, 1800, 1800}},
        // A frame captured late, 0.8 ms before the next one, takes the slot it missed.
        DurationCase{"late_frame_takes_its_slot", TrackRules::Video,
                     {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(59'200, {}), mp4_writer_sample(60'000, {}),
                      mp4_writer_sample(80'000, {})},
                     100'000, {1800, 1800, 1800, 1800, 1800}},
        // A frame doubled 5 µs after the one before moves on into the free slot after it.
        DurationCase{"doubled_frame_takes_the_free_slot", TrackRules::Video,
                     {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(40'000, {}), mp4_writer_sample(40'005, {}),
                      mp4_writer_sample(80'000, {}), mp4_writer_sample(100'000, {})},
                     120'000, {1800, 1800, 1800, 1800, 1800, 1800}},
        // Without room on either side the frames keep their times.
        DurationCase{"no_room_keeps_the_times", TrackRules::Video,
                     {mp4_writer_sample(0, {}), mp4_writer_sample(20'000, {}), mp4_writer_sample(39'200, {}), mp4_writer_sample(40'000, {}),
                      mp4_writer_sample(60'000, {})},
                     80'000, {1800, 1728, 72, 1800, 1800}},
        // 50 µs is 4.5 ticks: half up.
        DurationCase{"half_up", TrackRules::Video, {mp4_writer_sample(7'000'000, {}), mp4_writer_sample(7'000'050, {})}, 7'000'050, {5, 1500}},
        DurationCase{"on_a_host_clock", TrackRules::Video,
                     {mp4_writer_sample(9'000'000'000'000, {}), mp4_writer_sample(9'000'000'033'333, {})}, 9'000'000'066'667, {3000, 3000}},
        DurationCase{"opus_20ms", TrackRules::Sound, {mp4_writer_sample(0, k20ms), mp4_writer_sample(20'000, k20ms), mp4_writer_sample(40'000, k20ms)},
                     60'000, {960, 960, 960}},
        DurationCase{"opus_hole", TrackRules::Sound, {mp4_writer_sample(0, k20ms), mp4_writer_sample(100'000, k20ms)}, 0, {4800, 960}},
        DurationCase{"opus_gap_1440", TrackRules::Sound, {mp4_writer_sample(0, k20ms), mp4_writer_sample(30'000, k20ms)}, 0, {960, 960}},
        DurationCase{"opus_gap_1441", TrackRules::Sound, {mp4_writer_sample(0, k20ms), mp4_writer_sample(30'021, k20ms)}, 0, {1441, 960}},
        DurationCase{"opus_last_ignores_end", TrackRules::Sound, {mp4_writer_sample(0, k20ms)}, 1'000'000, {960}},
        DurationCase{"opus_code3_one_byte", TrackRules::Sound, {mp4_writer_sample(0, {0xFB})}, 0, {1}},
        DurationCase{"opus_empty", TrackRules::Sound, {mp4_writer_sample(0, {})}, 0, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// `samples` counts at 48 kHz whatever rate the packet was coded at, so 10 ms is 480.
struct OpusCase {
  Vec packet;
  std::uint32_t samples;
};

TEST(Mp4Writer, OpusPacketDurationFromItsToc) {
  // The top five bits of the first byte select the frame length and the low two bits the frame
  // count: 0 is one frame, 1 and 2 are two, and 3 puts the count in the low six bits of the second
  // byte. So 0x1B, 0x83 is three 60 ms frames, 3 * 2880 = 8640. A count of zero, a missing count
  // byte and an empty packet all give 1.
  const std::vector<OpusCase> cases = {
      {{0x00}, 480},  {{0x08}, 960},  {{0x10}, 1920}, {{0x18}, 2880},      {{0x60}, 480},
      {{0x68}, 960},  {{0x80}, 120},  {{0x88}, 240},  {{0x98}, 960},       {{0xF9}, 1920},
      {{0xFA}, 1920}, {{0x1B, 0x83}, 8640}, {{0xFB, 0x00}, 1}, {{0xFB}, 1}, {{}, 1}};
  // The message must not index an empty packet, so it prints -1 for that one.
  for (const auto& c : cases)
    EXPECT_EQ(Mp4Writer::opus_packet_samples(c.packet), c.samples) << std::hex << (c.packet.empty() ? -1 : c.packet[0]);
}

TEST(Mp4Writer, ChunksSpanLessThanHalfASecond) {
  // The fifth sample is 499'999 µs after the fourth and still joins its chunk; the sixth is
  // exactly 500'000 µs after it and starts a new one. The span is measured from the chunk's first
  // sample, not from the sample before.
  const std::vector<ClipSample> s = {mp4_writer_sample(0, {1}), mp4_writer_sample(200'000, {2}), mp4_writer_sample(400'000, {3}), mp4_writer_sample(600'000, {4}),
                                     mp4_writer_sample(1'099'999, {5}), mp4_writer_sample(1'100'000, {6})};
  const TrackPlan plan = Mp4Writer::plan_track(s, kVideoTimescale, 0, 1'700'000, TrackRules::Video);
  // Each chunk lists its first sample's index, its number of samples and its first sample's time
  // in µs.
  EXPECT_EQ(plan.chunks, (std::vector<Chunk>{{0, 3, 0}, {3, 2, 600'000}, {5, 1, 1'100'000}}));
  EXPECT_EQ(plan.start_ms, 0u);
}

TEST(Mp4Writer, ASoundChunkAtTheSameTimeFollowsTheVideoChunk) {
  ClipMedia clip = mp4_writer_small_clip(0, 0);
  // The 600 ms between samples exceeds the chunk span in both tracks, which gives two chunks each,
  // at equal times. Samples of differing bytes make the interleaving visible in mdat.
  clip.video = {mp4_writer_sample(0, {0xA1, 0xA1}, true), mp4_writer_sample(600'000, {0xA2})};
  clip.end_us = 700'000;
  clip.channels = 2;
  clip.audio = std::vector<ClipSample>{mp4_writer_sample(0, {0xF8, 0xB1}), mp4_writer_sample(600'000, {0xF8, 0xB2})};
  const Vec file = Mp4Writer::write(clip);
  const Bytes mdat = *descend(file, {"mdat"});
  EXPECT_EQ(Vec(mdat.begin(), mdat.end()), (Vec{0xA1, 0xA1, 0xF8, 0xB1, 0xA2, 0xF8, 0xB2}));
  // The chunk offsets point at those bytes.
  const std::size_t base = static_cast<std::size_t>(mdat.data() - file.data());
  // Offsets count from the start of the file, and stco entries begin at 8, after the flags and the
  // count. With chunks of 2, 2, 1 and 2 bytes in mdat order, video starts at 0 and 4 and sound at
  // 2 and 5 past `base`.
  const auto t = traks(file);
  const Bytes video_stco = *descend(t[0], {"mdia", "minf", "stbl", "stco"});
  const Bytes sound_stco = *descend(t[1], {"mdia", "minf", "stbl", "stco"});
  EXPECT_EQ(be32(video_stco, 8), base);
  EXPECT_EQ(be32(video_stco, 12), base + 4);
  EXPECT_EQ(be32(sound_stco, 8), base + 2);
  EXPECT_EQ(be32(sound_stco, 12), base + 5);
}

// Plans whose sample sizes add up to `total`, over three chunks of two tracks.
struct SyntheticPlans {
  TrackPlan video, sound;
  // Only sizes are made up and no sample bytes exist, so layouts of several gigabytes can be
  // checked without the memory for them. `total` must be at least 0x80000100, or the unsigned
  // subtraction for the second frame wraps round.
  explicit SyntheticPlans(std::uint64_t total) {
    video.timescale = kVideoTimescale;
    video.durations = {1800, 1800};
    video.sizes = {0x80000000, total - 0x80000000 - 0x100};
    video.chunks = {{0, 1, 0}, {1, 1, 600'000}};
    sound.timescale = kSoundTimescale;
    sound.durations = {960};
    sound.sizes = {0x100};
    sound.chunks = {{0, 1, 0}};
  }
};

TEST(Mp4Writer, LargeSampleTotalsSwitchTo64BitOffsets) {
  const ClipMedia clip = mp4_writer_small_clip(0, 0);
  // Both sides of the boundary are tried: a total equal to the threshold already needs the large
  // form, one byte less does not.
  for (std::uint64_t total : {kLargeFileThreshold, kLargeFileThreshold - 1}) {
    SCOPED_TRACE(total);
    const bool large = total == kLargeFileThreshold;
    SyntheticPlans plans(total);
    const MdatLayout layout = Mp4Writer::plan_mdat(plans.video, &plans.sound);
    EXPECT_EQ(layout.total, total);
    EXPECT_EQ(layout.large, large);

    const Vec header = Mp4Writer::mdat_header(layout);
    if (large) {
      ASSERT_EQ(header.size(), 16u);
      // A 32-bit size of 1 is the MP4 signal that the real size follows the type as 64 bits. That
      // makes the header 16 bytes long, and the stated size includes them.
      EXPECT_EQ(be32(header, 0), 1u);
      EXPECT_EQ(be64(header, 8), total + 16);
    } else {
      ASSERT_EQ(header.size(), 8u);
      EXPECT_EQ(be32(header, 0), total + 8);
    }
    EXPECT_EQ(Vec(header.begin() + 4, header.begin() + 8), (Vec{'m', 'd', 'a', 't'}));

    const std::uint64_t base = 1000;
    // `base` is the file position of the first sample byte. With no file here any value will do,
    // and each chunk offset must be that value plus the sizes of the chunks before it.
    const Vec moov = Mp4Writer::write_moov(clip, plans.video, &plans.sound, layout, base);
    const auto t = children(*descend(moov, {"moov"}), "trak");
    ASSERT_EQ(t.size(), 2u);
    const char* table = large ? "co64" : "stco";
    const auto video_offsets = descend(t[0], {"mdia", "minf", "stbl", table});
    const auto sound_offsets = descend(t[1], {"mdia", "minf", "stbl", table});
    ASSERT_TRUE(video_offsets && sound_offsets);
    // A track must carry one kind of offset table, so the other kind has to be absent.
    EXPECT_FALSE(descend(t[0], {"mdia", "minf", "stbl", large ? "stco" : "co64"}));
    // mdat order: video chunk 0, sound chunk 0 (same time, after video), video chunk 1.
    const auto offset = [large](Bytes table, std::size_t i) { return large ? be64(table, 8 + 8 * i) : be32(table, 8 + 4 * i); };
    // The last offset is the first frame plus the sound packet, 0x80000000 + 0x100 past `base`. It
    // is beyond 2^31 but still fits 32 bits, so the same figures hold for both tables.
    EXPECT_EQ(offset(*video_offsets, 0), base);
    EXPECT_EQ(offset(*sound_offsets, 0), base + 0x80000000);
    EXPECT_EQ(offset(*video_offsets, 1), base + 0x80000100);
  }
}

// Exp-Golomb codes and bits into an SPS after its four leading bytes, with
// emulation prevention as an encoder writes it.
class SpsBits {
 public:
  // Writes v + 1 in binary behind as many zeros as it has bits after its first. For v = 4 that is
  // 5, or 101, so two zeros go in front: 00101. The sum is done in 64 bits so that the largest v
  // does not wrap to 0.
  SpsBits& ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bit(0);
    for (int i = len; i >= 0; --i) bit(static_cast<int>((x >> i) & 1));
    return *this;
  }
  SpsBits& bit(int b) {
    bits_.push_back(b != 0);
    return *this;
  }
  // Works on a copy of the bits, so the builder is unchanged and can be extended or used again.
  // The fixed bytes are the NAL header, the given profile, no compatibility flags and level 31
  // (0x1F).
  Vec nal(std::uint8_t profile) const {
    std::vector<bool> bits = bits_;
    bits.push_back(true);  // stop bit
    while (bits.size() % 8 != 0) bits.push_back(false);
    Vec out = {0x67, profile, 0x00, 0x1F};
    // Starting from zero is right although a header byte is 0x00, because the 0x1F after it ends
    // any run.
    int zeros = 0;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      std::uint8_t byte = 0;
      for (std::size_t k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + k]);
      // After two zero bytes a byte of 0 to 3 could be taken for a start code or an escape, so 03
      // goes in before it. The run restarts there, and the byte itself then counts as its first
      // zero if it is 0.
      if (zeros >= 2 && byte <= 3) {
        out.push_back(0x03);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// `head` and `extension` are the parts that depend on the SPS; the test builds the rest. An empty
// `extension` means the record must end after the PPS list.
struct AvccCase {
  const char* name;
  Vec sps;
  Vec head;       // profile, compatibility, level
  Vec extension;  // after the PPS list
};

void PrintTo(const AvccCase& c, std::ostream* os) { *os << c.name; }

class Avcc : public ::testing::TestWithParam<AvccCase> {};

TEST_P(Avcc, ProfileAndHighExtension) {
  const AvccCase& c = GetParam();
  // Two sets of unequal length show that each one gets its own length field.
  const std::vector<Vec> pps = {{0x68, 0xEB}, {0x68, 0xEC, 0x01}};
  const Vec avcc = Mp4Writer::write_avcc(c.sps, pps);
  Vec expected = {1};
  expected.insert(expected.end(), c.head.begin(), c.head.end());
  // 0xFF is six reserved ones and a NAL length size of 4, stored as 3; 0xE1 is three reserved ones
  // and one SPS. The SPS length takes two bytes, with the high one fixed at 0 here, so a case's
  // SPS must stay under 256 bytes.
  expected.insert(expected.end(), {0xFF, 0xE1, 0, static_cast<std::uint8_t>(c.sps.size())});
  expected.insert(expected.end(), c.sps.begin(), c.sps.end());
  expected.insert(expected.end(), {2, 0, 2, 0x68, 0xEB, 0, 3, 0x68, 0xEC, 0x01});
  expected.insert(expected.end(), c.extension.begin(), c.extension.end());
  EXPECT_EQ(avcc, expected);
}

// The bits after the SPS id give chroma format, a plane flag for format 3 only, then luma and
// chroma depth minus 8. The extension stores them under reserved ones: format 2 is 0xFC | 2 = 0xFE
// and depth 2 is 0xF8 | 2 = 0xFA. Larger values are capped to what their fields hold, 9 to 3 and
// 12 to 7. Profile 66 gets no extension even with those bits present, nor does an SPS that runs
// out before them. Missing header bytes fall back one by one to 66, 0 and 30.
INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, Avcc,
    ::testing::Values(
        AvccCase{"high_420_8bit", SpsBits().ue(0).ue(1).ue(0).ue(0).bit(0).nal(100), {100, 0, 0x1F}, {0xFD, 0xF8, 0xF8, 0}},
        AvccCase{"high10_422", SpsBits().ue(0).ue(2).ue(2).ue(2).nal(110), {110, 0, 0x1F}, {0xFE, 0xFA, 0xFA, 0}},
        AvccCase{"high444_plane_flag", SpsBits().ue(0).ue(3).bit(1).ue(4).ue(4).nal(144),
                 {144, 0, 0x1F}, {0xFF, 0xFC, 0xFC, 0}},
        AvccCase{"capped_values", SpsBits().ue(1).ue(9).bit(0).ue(12).ue(8).nal(122), {122, 0, 0x1F},
                 {0xFF, 0xFF, 0xFF, 0}},
        // An id of 22 leading zero bits makes the encoder escape 00 00 0x as 00 00 03 0x.
        AvccCase{"escaped", SpsBits().ue((1u << 22) - 1).ue(1).ue(0).ue(0).nal(100), {100, 0, 0x1F},
                 {0xFD, 0xF8, 0xF8, 0}},
        AvccCase{"cut_short", SpsBits().ue(0).nal(100), {100, 0, 0x1F}, {}},
        AvccCase{"baseline", SpsBits().ue(0).ue(1).ue(0).ue(0).nal(66), {66, 0, 0x1F}, {}},
        AvccCase{"empty_sps", {}, {66, 0, 30}, {}},
        AvccCase{"header_only", {0x67}, {66, 0, 30}, {}},
        AvccCase{"profile_only", {0x67, 100}, {100, 0, 30}, {}},
        AvccCase{"no_level", {0x67, 100, 0x08}, {100, 0x08, 30}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Writer, EscapedSpsReallyCarriesAnEscape) {
  // Keeps the "escaped" case meaningful: were the builder to stop escaping, that case could pass
  // without testing anything. These values end in 00 00 03 02 00 00 03 02 E0.
  const Vec sps = SpsBits().ue((1u << 22) - 1).ue(1).ue(0).ue(0).nal(100);
  // The explicit length is needed because the pattern starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_FALSE(test::find_type(sps, std::string_view("\x00\x00\x03", 3)).empty());
}

TEST(Mp4Writer, OpusSpecificBox) {
  // The fields are version, channels, pre-skip, input rate (0xBB80 is 48000), gain and mapping
  // family, 11 bytes in all. Family 0 covers mono and stereo and needs no table.
  EXPECT_EQ(Mp4Writer::write_dops(2), (Vec{0, 2, 0, 0, 0, 0, 0xBB, 0x80, 0, 0, 0}));
  // Six channels need mapping family 1, which appends the stream count, the coupled count and one
  // index per channel: three streams, all coupled, carry 3 * 2 channels.
  EXPECT_EQ(Mp4Writer::write_dops(6), (Vec{0, 6, 0, 0, 0, 0, 0xBB, 0x80, 0, 0, 1, 3, 3, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Mp4Writer::write_dops(1).size(), 11u);
}

TEST(Mp4Writer, SampleTablesDescribeTheSamples) {
  ClipMedia clip = mp4_writer_small_clip(0, 0);
  // Uneven sizes, two key frames and a long pause make every table below have something to tell
  // apart. The pause also pushes the last frame into a second chunk.
  clip.video = {mp4_writer_sample(0, {1, 2, 3}, true), mp4_writer_sample(20'000, {4}), mp4_writer_sample(40'000, {5, 6}), mp4_writer_sample(60'000, {7}, true),
                mp4_writer_sample(600'000, {8})};
  clip.end_us = 700'000;
  const Vec file = Mp4Writer::write(clip);
  const Bytes stbl = *descend(traks(file)[0], {"mdia", "minf", "stbl"});
  // Each table as its u32 words after the version and flags.
  const auto words = [&](const char* table) {
    const Bytes box = *descend(stbl, {table});
    std::vector<std::uint32_t> out;
    for (std::size_t at = 4; at + 4 <= box.size(); at += 4) out.push_back(be32(box, at));
    return out;
  };
  // 1800 for three frames, then 540 ms (48600 ticks), then the last to the end (9000).
  EXPECT_EQ(words("stts"), (std::vector<std::uint32_t>{3, 3, 1800, 1, 48600, 1, 9000}));
  // Sample numbers in stss count from 1, so the key frames at indexes 0 and 3 appear as 1 and 4.
  EXPECT_EQ(words("stss"), (std::vector<std::uint32_t>{2, 1, 4}));
  // Chunk 1 takes four samples, chunk 2 one.
  EXPECT_EQ(words("stsc"), (std::vector<std::uint32_t>{2, 1, 4, 1, 2, 1, 1}));
  // The leading 0 says there is no uniform size, so the count of 5 is followed by one size per
  // sample.
  EXPECT_EQ(words("stsz"), (std::vector<std::uint32_t>{0, 5, 3, 1, 2, 1, 1}));
  const Bytes mdhd = *descend(traks(file)[0], {"mdia", "mdhd"});
  EXPECT_EQ(be32(mdhd, 12), 90000u);
  // The media duration is the sum of the stts durations, 63000 ticks, which is the clip's 700 ms
  // at 90 kHz.
  EXPECT_EQ(be32(mdhd, 16), 1800u * 3 + 48600 + 9000);
}

}  // namespace
}  // namespace brindlet_clips
