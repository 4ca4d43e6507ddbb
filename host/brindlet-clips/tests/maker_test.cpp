// Clip making: access units from Annex B to clip samples, and gathering a clip from
// a real rewind keeper's rings while they change under the walk.
#include <brindlet_clips/clip_reader.hpp>
#include <brindlet_clips/maker.hpp>
#include <brindlet_clips/mp4_writer.hpp>

#include "support/media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace brindlet_clips {
namespace {

namespace bp = brindlet_pipeline;
namespace br = brindlet_rewind;
namespace uf = brindlet_rewind::unit_flags;

using UnitBytes = std::vector<std::uint8_t>;

const UnitBytes kLong{0, 0, 0, 1};
const UnitBytes kShort{0, 0, 1};
const UnitBytes kAud{0x09, 0xF0};
const UnitBytes kSps{0x67, 0x64, 0x00, 0x1F, 0xAC};
const UnitBytes kSps2{0x67, 0x64, 0x00, 0x28, 0xAC};
const UnitBytes kPps{0x68, 0xEE, 0x3C, 0x80};
const UnitBytes kPps2{0x68, 0xEF, 0x3C, 0x80};
const UnitBytes kIdr{0x65, 0x88, 0x84, 0x21};
const UnitBytes kSlice{0x41, 0x9A, 0x02, 0x03};

UnitBytes cat(std::initializer_list<UnitBytes> parts) {
  UnitBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One NAL unit as a sample holds it: its length, then its bytes.
UnitBytes prefixed(const UnitBytes& nal) {
  const auto n = static_cast<std::uint32_t>(nal.size());
  return cat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
              nal});
}

struct ConvertCase {
  const char* name;
  UnitBytes unit;
  AnnexbSample want;
};

TEST(AnnexbToSample, TableOfUnits) {
  const std::vector<ConvertCase> cases = {
      {"keyframe_with_long_codes", cat({kLong, kAud, kLong, kSps, kLong, kPps, kLong, kIdr}),
       {prefixed(kIdr), kSps, {kPps}}},
      {"keyframe_with_short_codes", cat({kShort, kAud, kShort, kSps, kShort, kPps, kShort, kIdr}),
       {prefixed(kIdr), kSps, {kPps}}},
      {"two_slices_mixed_codes", cat({kLong, kAud, kLong, kIdr, kShort, kSlice}),
       {cat({prefixed(kIdr), prefixed(kSlice)}), std::nullopt, {}}},
      {"later_sps_replaces_earlier_pps_listed", cat({kLong, kSps, kLong, kPps, kLong, kSps2, kShort, kPps2, kShort, kIdr}),
       {prefixed(kIdr), kSps2, {kPps, kPps2}}},
      {"bytes_before_first_code_ignored", cat({{0x12, 0x34, 0x00}, kLong, kSlice}), {prefixed(kSlice), std::nullopt, {}}},
      {"no_start_code", cat({kSlice, kIdr}), {}},
      {"delimiter_only", cat({kLong, kAud}), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipMaker::annexb_to_sample(c.unit), c.want) << c.name;
  }
}

// The keeper of these tests: 60 s of "video.main" at 60 fps and sound kept.
class KeptMedia : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kT0 = 1'000'000'000;  // 1000 s into the host clock
  static constexpr std::uint32_t kFps = 60;

  void SetUp() override {
    keeper_ = std::make_shared<br::Rewind>(1'000'000'000);
    br::RewindSettings s;
    s.track = "video.main";
    s.length_s = 60;
    s.on = true;
    s.sound = true;
    keeper_->set_settings(s);
    bp::VideoMedia v;
    v.fps = {kFps, 1};
    v.size = {320, 180};
    v.bitrate_kbps = 1000;
    video_ = keeper_->ring_for("video.main", bp::TrackMedia{v});
    ASSERT_NE(video_, nullptr);
  }

  static std::uint64_t time_of(int frame) { return kT0 + static_cast<std::uint64_t>(frame) * 1'000'000 / kFps; }

  // A synthetic frame: its index in a slice's bytes (no zero bytes in them).
  static UnitBytes slice_of(int index, bool key) {
    return {static_cast<std::uint8_t>(key ? 0x65 : 0x41), static_cast<std::uint8_t>(0x80 | ((index >> 14) & 0x7F)),
            static_cast<std::uint8_t>(0x80 | ((index >> 7) & 0x7F)), static_cast<std::uint8_t>(0x80 | (index & 0x7F))};
  }
  static int index_of(const ClipSample& s) {
    const auto& d = s.data;
    return ((d[5] & 0x7F) << 14) | ((d[6] & 0x7F) << 7) | (d[7] & 0x7F);
  }

  struct Frame {
    bool key = false;
    const UnitBytes* sps = &kSps;  // null: a keyframe without parameter sets
    const UnitBytes* pps = &kPps;
  };
  static UnitBytes unit_of(int index, const Frame& f) {
    UnitBytes out = cat({kLong, kAud});
    if (f.key && f.sps != nullptr) out = cat({out, kLong, *f.sps, kLong, *f.pps});
    return cat({out, kLong, slice_of(index, f.key)});
  }

  bool push(int index, const UnitBytes& payload, std::uint8_t flags, std::uint64_t time) {
    br::RewindEntry e;
    e.time_us = time;
    e.index = static_cast<std::uint32_t>(index);
    e.flags = flags;
    return video_->write()->push(e, payload);
  }
  // Frames [from, to) at 60 fps, a keyframe every `gop`; `frame` may change any.
  void push_frames(int from, int to, int gop = 120, const std::function<void(int, Frame&)>& frame = {}) {
    for (int i = from; i < to; ++i) {
      Frame f;
      f.key = i % gop == 0;
      if (frame) frame(i, f);
      ASSERT_TRUE(push(i, unit_of(i, f), static_cast<std::uint8_t>(uf::counted | (f.key ? uf::anchor : 0)), time_of(i)))
          << "frame " << i;
    }
  }
  // Opus packets of a tone every 20 ms over [from_us, to_us), in the "audio" ring.
  void push_sound(std::uint64_t from_us, std::uint64_t to_us) {
    bp::AudioMedia a;
    a.format.channels = 2;
    a.bitrate_bps = 128'000;
    if (!audio_) audio_ = keeper_->ring_for("audio", bp::TrackMedia{a});
    ASSERT_NE(audio_, nullptr);
    const auto packets = test::encode_opus(2, static_cast<int>((to_us - from_us + 19'999) / 20'000));
    std::uint32_t n = 0;
    for (std::uint64_t t = from_us; t < to_us; t += 20'000, ++n) {
      br::RewindEntry e;
      e.time_us = t;
      e.index = n;
      e.flags = uf::sound;
      ASSERT_TRUE(audio_->write()->push(e, packets.at(n)));
    }
  }

  // The frame indexes of a clip's samples.
  static std::vector<int> indexes(const ClipMedia& clip) {
    std::vector<int> out;
    for (const auto& s : clip.video) out.push_back(index_of(s));
    return out;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  std::shared_ptr<br::Rewind> keeper_;
  std::shared_ptr<br::RewindRing> video_;
  std::shared_ptr<br::RewindRing> audio_;
};

TEST_F(KeptMedia, StartsAtTheAnchorTheSecondsReachOrTheOldest) {
  push_frames(0, 720);  // 12 s, a keyframe every 2 s
  push_sound(time_of(0) - 100'000, time_of(720) + 100'000);
  struct Case {
    std::uint64_t seconds;
    int first;
  };
  // 30 s back lies before everything kept: the oldest anchor. 5 s back from frame
  // 719 is frame 419: the anchor at or before it is frame 360. 0 counts as 1 s.
  for (const Case c : {Case{30, 0}, Case{5, 360}, Case{0, 600}}) {
    const auto clip = ClipMaker::gather(*keeper_, c.seconds);
    ASSERT_TRUE(clip.has_value()) << c.seconds;
    EXPECT_EQ(indexes(*clip), range(c.first, 720)) << c.seconds;
    EXPECT_EQ(clip->video.front().time_us, time_of(c.first));
    EXPECT_TRUE(clip->video.front().key);
    EXPECT_EQ(clip->sps, kSps);
    EXPECT_EQ(clip->pps, std::vector<UnitBytes>{kPps});
    EXPECT_EQ(clip->width, 320u);
    EXPECT_EQ(clip->height, 180u);
    // One frame interval after the newest frame, in whole microseconds.
    EXPECT_EQ(clip->end_us, time_of(719) + 16'666);
    // The sound of the span: from the first frame to the end, 20 ms apart.
    ASSERT_TRUE(clip->audio.has_value());
    EXPECT_EQ(clip->channels, 2);
    ASSERT_FALSE(clip->audio->empty());
    EXPECT_GE(clip->audio->front().time_us, time_of(c.first));
    EXPECT_LT(clip->audio->front().time_us, time_of(c.first) + 20'000);
    EXPECT_LT(clip->audio->back().time_us, clip->end_us);
    EXPECT_GE(clip->audio->back().time_us + 20'000, clip->end_us);
  }
}

TEST_F(KeptMedia, NeverReachesBackAcrossAGap) {
  push_frames(0, 120);
  // A cut after the newest unit marks the next one kept: 10 s before the end.
  video_->write()->cut_from(time_of(120));
  push_frames(120, 720);
  const auto clip = ClipMaker::gather(*keeper_, 30);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(indexes(*clip), range(120, 720));
}

TEST_F(KeptMedia, UnitsPushedDuringTheWalkAreLeftOut) {
  push_frames(0, 300);
  // The encoder goes on while the clip is gathered: one frame per unit read.
  int next = 300;
  const auto clip = ClipMaker::gather(*keeper_, 30, [&](std::uint64_t) {
    Frame f;
    f.key = next % 120 == 0;
    push(next, unit_of(next, f), static_cast<std::uint8_t>(uf::counted | (f.key ? uf::anchor : 0)), time_of(next));
    ++next;
  });
  ASSERT_TRUE(clip.has_value());
  EXPECT_GT(next, 300);
  EXPECT_EQ(indexes(*clip), range(0, 300));
  EXPECT_EQ(clip->end_us, time_of(299) + 16'666);
}

TEST_F(KeptMedia, OverwrittenUnitsRestartTheGathering) {
  push_frames(0, 720);
  // While the walk is at frame 5, a unit 60 s after frame 300 ages out every frame
  // before 300: the walk throws frames 0..5 away and starts again at the next
  // anchor, frame 360; the new unit itself is newer than the snapshot.
  bool pushed = false;
  const auto clip = ClipMaker::gather(*keeper_, 30, [&](std::uint64_t seq) {
    if (seq != 5 || pushed) return;
    pushed = true;
    Frame f;
    f.key = true;
    ASSERT_TRUE(push(9999, unit_of(9999, f), uf::counted | uf::anchor, time_of(300) + 60'000'000));
  });
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(indexes(*clip), range(360, 720));
}

TEST_F(KeptMedia, ACutUnderTheWalkDropsWhatWasGathered) {
  push_frames(0, 720);
  // A private spell cuts the newest units while the walk is at frame 10: what was
  // gathered is thrown away, the walk starts again at the next anchor, and nothing
  // cut reaches the clip.
  const auto clip = ClipMaker::gather(*keeper_, 30, [&](std::uint64_t seq) {
    if (seq == 10) video_->write()->cut_from(time_of(700));
  });
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(indexes(*clip), range(120, 700));
}

TEST_F(KeptMedia, AnAccessUnitInSeveralRingUnitsIsOneSample) {
  push_frames(0, 10);
  // Frame 10 arrives as three ring units; only the first begins the access unit.
  const UnitBytes second = slice_of(10, true);
  ASSERT_TRUE(push(10, cat({kLong, kAud, kLong, kSps, kLong, kPps, kLong, kIdr}), uf::counted | uf::anchor, time_of(10)));
  ASSERT_TRUE(push(10, cat({kShort, second}), 0, time_of(10)));
  ASSERT_TRUE(push(10, cat({kLong, kSlice}), 0, time_of(10)));
  push_frames(11, 20);
  const auto clip = ClipMaker::gather(*keeper_, 30);
  ASSERT_TRUE(clip.has_value());
  ASSERT_EQ(clip->video.size(), 20u);
  EXPECT_EQ(clip->video[10].data, cat({prefixed(kIdr), prefixed(second), prefixed(kSlice)}));
  EXPECT_TRUE(clip->video[10].key);
  EXPECT_EQ(clip->video[10].time_us, time_of(10));
  EXPECT_EQ(index_of(clip->video[11]), 11);
}

TEST_F(KeptMedia, APictureSentAgainWithTheSameTimeIsLeftOutOrTakesThePlaceOfItsFrame) {
  push_frames(0, 10);
  // Frames 10 and 11 come with frame 9's time: repeats, left out.
  Frame f;
  ASSERT_TRUE(push(10, unit_of(10, f), uf::counted, time_of(9)));
  ASSERT_TRUE(push(11, unit_of(11, f), uf::counted, time_of(9)));
  push_frames(12, 20);
  // Keyframe 20 comes with frame 19's time: it takes frame 19's place.
  f.key = true;
  ASSERT_TRUE(push(20, unit_of(20, f), uf::counted | uf::anchor, time_of(19)));
  push_frames(21, 30);
  const auto clip = ClipMaker::gather(*keeper_, 30);
  ASSERT_TRUE(clip.has_value());
  std::vector<int> want = range(0, 10);
  for (int i : range(12, 19)) want.push_back(i);
  for (int i : range(20, 30)) want.push_back(i);
  EXPECT_EQ(indexes(*clip), want);
  for (std::size_t i = 1; i < clip->video.size(); ++i) EXPECT_LT(clip->video[i - 1].time_us, clip->video[i].time_us);
  EXPECT_EQ(clip->video[17].time_us, time_of(19));
  EXPECT_TRUE(clip->video[17].key);
}

TEST_F(KeptMedia, NewParameterSetsEndTheClipBeforeThem) {
  struct Case {
    const char* name;
    const UnitBytes* sps;
    const UnitBytes* pps;
  };
  for (const Case c : {Case{"new_sps", &kSps2, &kPps}, Case{"new_pps", &kSps, &kPps2}}) {
    SetUp();
    // The encoder restarts at frame 360 with other parameter sets; a keyframe at
    // 240 without any is taken.
    push_frames(0, 720, 120, [&](int i, Frame& f) {
      if (i == 240) f.sps = nullptr;
      if (i >= 360) {
        f.sps = c.sps;
        f.pps = c.pps;
      }
    });
    const auto clip = ClipMaker::gather(*keeper_, 30);
    ASSERT_TRUE(clip.has_value()) << c.name;
    EXPECT_EQ(indexes(*clip), range(0, 360)) << c.name;
    EXPECT_EQ(clip->sps, kSps) << c.name;
  }
}

TEST_F(KeptMedia, FramesBeforeTheFirstKeyframeWithAnSpsAreDropped) {
  push_frames(0, 300, 120, [](int i, Frame& f) {
    if (i == 0) f.sps = nullptr;
  });
  const auto clip = ClipMaker::gather(*keeper_, 30);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(indexes(*clip), range(120, 300));
}

TEST_F(KeptMedia, NoKeyframeWithAnSpsIsNoKeyframe) {
  push_frames(0, 300, 120, [](int, Frame& f) { f.sps = nullptr; });
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NoKeyframe));
}

TEST_F(KeptMedia, NothingKeptCases) {
  // The ring is empty.
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
  push_frames(0, 60);
  // No track named, or a name without a ring.
  br::RewindSettings s = keeper_->settings();
  s.track.reset();
  keeper_->set_settings(s);
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
  s.track = "video.other";
  keeper_->set_settings(s);
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
  // The settings that named another track let the ring go: naming it again keeps
  // it afresh, from nothing.
  s.track = "video.main";
  keeper_->set_settings(s);
  EXPECT_TRUE(video_->dropped());
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
  video_ = keeper_->ring_for("video.main", bp::TrackMedia{bp::VideoMedia{}});
  ASSERT_NE(video_, nullptr);
  push_frames(0, 60);
  // The ring's media is not video.
  video_->set_media(bp::TrackMedia{bp::AudioMedia{}});
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
  // Cleared: nothing in the ring any more.
  video_->set_media(bp::TrackMedia{bp::VideoMedia{}});
  ASSERT_TRUE(ClipMaker::gather(*keeper_, 30).has_value());
  keeper_->clear();
  EXPECT_EQ(ClipMaker::gather(*keeper_, 30), std::unexpected(GatherError::NothingKept));
}

// libx264's own stream, kept as the encoder hands it on, gathered and written: the
// file plays, carries no delimiter, and 3-byte start codes give the same samples.
TEST_F(KeptMedia, GatheredX264ClipPlaysInFfmpeg) {
  ASSERT_TRUE(test::have_ffmpeg()) << test::kNeedFfmpeg;
  test::TempDir dir;
  const auto units = test::encode_annexb(dir.path(), 320, 180, kFps, 600, 120);
  ASSERT_EQ(units.size(), 600u) << "libx264 encoding failed";
  for (int i = 0; i < 600; ++i) {
    const bool key = i % 120 == 0;
    ASSERT_TRUE(push(i, units[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(uf::counted | (key ? uf::anchor : 0)),
                     time_of(i)));
  }
  push_sound(time_of(0), time_of(600));
  // Every access unit, again with each 4-byte start code shortened to 3 bytes.
  for (const auto& unit : units) {
    UnitBytes shortened;
    for (std::size_t i = 0; i < unit.size(); ++i) {
      if (i + 3 < unit.size() && unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) continue;
      shortened.push_back(unit[i]);
    }
    ASSERT_LT(shortened.size(), unit.size());
    EXPECT_EQ(ClipMaker::annexb_to_sample(shortened), ClipMaker::annexb_to_sample(unit));
  }

  const auto clip = ClipMaker::gather(*keeper_, 5);
  ASSERT_TRUE(clip.has_value());
  // 5 s back from frame 599 is frame 299: the keyframe at 240.
  ASSERT_EQ(clip->video.size(), 360u);
  for (const auto& s : clip->video) {
    for (std::size_t at = 0; at + 4 < s.data.size();) {
      const std::uint32_t n = test::be32(s.data, at);
      EXPECT_NE(s.data[at + 4] & 0x1F, 9) << "a delimiter in the sample";
      EXPECT_NE(s.data[at + 4] & 0x1F, 7);
      EXPECT_NE(s.data[at + 4] & 0x1F, 8);
      at += 4 + n;
    }
  }
  const auto file = dir.path() / "gathered.mp4";
  const auto bytes = Mp4Writer::write(*clip);
  test::write_file(file, bytes);
  const std::string q = " '" + file.native() + "'";
  int status = -1;
  EXPECT_EQ(test::run("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                      "-of csv=p=0" + q,
                      &status),
            "h264,320,180,360\nopus,300\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::run("ffmpeg -hide_banner -nostdin -v error -i" + q + " -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
  // No delimiter anywhere in the file's samples either: the reader sees the same.
  const auto read = ClipReader::read(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->video.size(), 360u);
}

}  // namespace
}  // namespace brindlet_clips
