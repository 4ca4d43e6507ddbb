/*
 * Checks the keeper from its settings down to its rings: which tracks it keeps, how large a ring
 * becomes and what it counts against the memory limit, what the taps store or refuse, and what
 * private spells, cuts, clears and codec changes remove. The settings come before any ring or tap
 * is asked for, since they decide the track and the length. Units go in through a tap's send or
 * straight into a ring's push, and are read back through the ring's read lock, its generation and
 * the keeper's status. Media times are microsecond stamps the tests choose, so nothing depends on
 * real time passing.
 */
#include "brindlet_rewind/keeper.hpp"

#include <brindlet_media/pool.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace bp = brindlet_pipeline;
namespace br = brindlet_rewind;
namespace uf = brindlet_rewind::unit_flags;

// The codec stays at its default, so swapping one of these descriptions for another is no codec
// change to set_media and leaves the kept units alone.
bp::TrackMedia keeper_video(std::uint32_t kbps, std::uint32_t num, std::uint32_t den) {
  bp::VideoMedia v;
  v.bitrate_kbps = kbps;
  v.fps = {num, den};
  return {v};
}

// The packet rate follows from the last two arguments: 48,000 samples a second in blocks of 960
// make 50 packets a second, which is what the slot count is built on.
bp::TrackMedia keeper_sound(std::uint32_t bps, std::uint32_t rate, std::uint32_t block) {
  bp::AudioMedia a;
  a.bitrate_bps = bps;
  a.format.sample_rate = rate;
  a.format.block_frames = block;
  return {a};
}

// The text must be a valid track name, because the parse result is dereferenced unchecked. A name
// meant to fail parsing goes in through the settings instead.
bp::TrackName keeper_name(std::string_view text) { return *bp::TrackName::parse(text); }

// Collects what the keeper logs under its target, for the life of the fixture.
class KeeperLog {
 public:
  // rewind_log() looks the logger up by name at the time of logging, so registering one under
  // "rewind" redirects the keeper's lines here. Any earlier one is dropped first because spdlog
  // throws when a name is registered twice. The new logger's level is info, so the sound tap's
  // debug counts do not show up.
  KeeperLog() {
    spdlog::drop("rewind");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("rewind", sink));
  }
  // The sink holds out_ by reference, so the registry lets go of the logger here, before the
  // stream member is destroyed.
  ~KeeperLog() { spdlog::drop("rewind"); }
  // Empties the stream as well, so that an expectation sees just the lines written since the last
  // call and an empty string means nothing was logged in between.
  std::string take() {
    std::string s = out_.str();
    out_.str({});
    return s;
  }

 private:
  std::ostringstream out_;
};

// Returns once the memory thread has done what was asked of it so far.
void drain_memory_jobs() {
  // Jobs run one after another in the order they were posted, so once this one has set the promise
  // the earlier ones have ended. Where the thread could not be started the job runs inside the
  // call and the wait returns at once.
  std::promise<void> done;
  auto finished = done.get_future();
  br::after_memory_jobs([&done] { done.set_value(); });
  finished.wait();
}

br::RewindSettings keeper_settings(std::optional<std::string> track, std::uint64_t length_s, bool on,
                                   bool all_video = false, bool sound = false) {
  br::RewindSettings s;
  s.track = std::move(track);
  s.length_s = length_s;
  s.on = on;
  s.all_video = all_video;
  s.sound = sound;
  return s;
}

// Delivered units with real pool payloads, as a pipeline's keeper slot hands them on.
class KeeperUnits {
 public:
  // Eight buffers are enough because the tests build a unit, send it and let it go before the
  // next; take() is dereferenced unchecked and needs a free buffer.
  KeeperUnits() : pool_(brindlet_media::Pool<bp::UnitBuffer>::create(std::vector<bp::UnitBuffer>(8))) {}
  bp::RingItem unit(std::uint64_t capture_us, std::uint32_t frame, bool key, std::uint8_t reserved_high = 0,
                    std::size_t len = 16) {
    bp::RingItem item;
    item.capture_us = capture_us;
    // The video tap stores publish time minus capture time as offset_us, so a kept video unit
    // shows 1,500 there.
    item.publish_us = capture_us + 1'500;
    item.frame = frame;
    item.key = key ? 1 : 0;
    item.reserved_high = reserved_high;
    // The video tap does not read this field or the next: it takes the counted and completion
    // flags from bits 0 and 8 of the word passed to send, which a test therefore sets itself.
    item.first_unit = 1;
    item.completion = 1;
    auto lease = pool_->take();
    // The buffer is four bytes longer than the length the item states, so a tap that copied the
    // whole buffer would be caught. The fill is the low byte of the frame number, which lets a
    // test tell whose payload it reads back.
    lease->get_mut()->assign(len + 4, static_cast<std::uint8_t>(frame));
    item.length = static_cast<std::uint32_t>(len);
    item.unit = std::move(*lease);
    return item;
  }

 private:
  std::shared_ptr<brindlet_media::Pool<bp::UnitBuffer>> pool_;
};

TEST(RewindKeeperSizing, RingSizesFollowTheMedia) {
  // 8,000 kbit/s over 30 s is 30,000,000 bytes; a fifth more plus 4,194,304 gives 40,194,304. The
  // slots come from 1,800 frames: 4.8 for each, 8,640, plus 64.
  EXPECT_EQ(br::ring_size(keeper_video(8'000, 60, 1), 30), (br::RingSize{40'194'304, 8'704}));
  // Megabytes are decimal and rounded up: 40.19 becomes 41.
  EXPECT_EQ(br::megabytes(40'194'304), 41u);
  // 128 kbit/s over 30 s is 480,000 bytes, a fifth more is 576,000, and 65,536 on top gives
  // 641,536. The 1,500 packets grow by the same fifth to 1,800, plus 64 slots.
  EXPECT_EQ(br::ring_size(keeper_sound(128'000, 48'000, 960), 30), (br::RingSize{641'536, 1'864}));
  // One frame in one second needs 4.8 slots, rounded up to 5, plus 64.
  EXPECT_EQ(br::ring_size(keeper_video(1'000, 0, 0), 0), (br::RingSize{4'194'304 + 150'000, 69}))
      << "length at least 1, fps at least 1, a zero denominator counts as 1";
  // 2 kbit/s for one second is 250 bytes, 300 with the fifth added. A block of one sample means
  // 48,000 packets, so 57,600 slots plus 64.
  EXPECT_EQ(br::ring_size(keeper_sound(1'001, 48'000, 0), 1), (br::RingSize{65'536 + 300, 57'664}))
      << "⌈1001 / 1000⌉ = 2 kbit/s; a zero block counts as 1";
  EXPECT_EQ(br::ring_size(bp::TrackMedia{bp::RecordsMedia{1}}, 30), std::nullopt);
  // The product of rate and length overflows 64 bits. A wrapped result could come out small and
  // slip under the memory limit, while the largest value cannot be mistaken for a ring that fits.
  const auto absurd = br::ring_size(keeper_video(4'000'000'000u, 4'000'000'000u, 1),
                                    std::numeric_limits<std::uint64_t>::max() / 2);
  ASSERT_TRUE(absurd);
  EXPECT_EQ(absurd->bytes, std::numeric_limits<std::uint64_t>::max()) << "saturates, never wraps";
  EXPECT_EQ(absurd->slots, std::numeric_limits<std::uint64_t>::max());
}

TEST(RewindKeeperSizing, RingForLogsOnceAndKeepsTheRing) {
  KeeperLog log;
  auto keeper = std::make_shared<br::Rewind>(4'000'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true));
  auto ring = keeper->ring_for("video.main", keeper_video(8'000, 60, 1));
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->read()->byte_size(), 40'194'304u);
  EXPECT_EQ(ring->read()->slots(), 8'704u);
  EXPECT_EQ(ring->read()->max_age_us(), 30'000'000u);
  // The memory thread logs it, once it has tried to lock the ring's memory.
  drain_memory_jobs();
  // The search stops at "locked=" because whether mlock succeeds depends on the limits of the
  // machine running the test.
  const std::string first = log.take();
  EXPECT_NE(first.find("info keeping track=video.main mb=41 locked="), std::string::npos) << first;

  // By the sizing rule 6,000 kbit/s would need 31,194,304 bytes, yet the existing ring is handed
  // back at its old size with its units. Just the media description is replaced, and no second
  // line is logged.
  auto again = keeper->ring_for("video.main", keeper_video(6'000, 30, 1));
  EXPECT_EQ(again, ring);
  EXPECT_EQ(ring->media(), keeper_video(6'000, 30, 1));
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(keeper->ring_for("marks", bp::TrackMedia{bp::RecordsMedia{1}}), nullptr);
  EXPECT_EQ(log.take(), "") << "records are not kept, silently";
  // Each slot's 40-byte header is reserved beside the payload bytes: 40,194,304 + 348,160 =
  // 40,542,464.
  EXPECT_EQ(keeper->status().reserved_bytes, 40'194'304u + 40u * 8'704u);
}

// A track that does not fit gets a working tap that stores nothing, so the pipeline sees no error.
// The refusal is not remembered: a later attach sizes the ring again under the settings of that
// moment.
TEST(RewindKeeperSizing, OverTheLimitWarnsGivesTheIdleTapAndTriesAgain) {
  KeeperLog log;
  auto keeper = std::make_shared<br::Rewind>(6'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true));
  auto hook = br::video_hook(keeper);
  auto tap = hook->attach(keeper_name("video.main"), keeper_video(8'000, 60, 1), bp::KeyFrameHandle({}));
  ASSERT_TRUE(tap) << "the idle tap";
  EXPECT_EQ(keeper->ring("video.main"), nullptr);
  const std::string warned = log.take();
  EXPECT_NE(warned.find("warning not kept: over the memory limit track=video.main bytes=40194304 reserved=0 "
                        "limit=6000000"),
            std::string::npos)
      << warned;
  KeeperUnits units;
  // The idle tap reports success for a unit it throws away, which is why the used bytes have to be
  // checked as well.
  EXPECT_TRUE(tap->send(units.unit(1'000, 1, true), 1));
  EXPECT_EQ(keeper->status().used_bytes, 0u);

  // At 1 s the ring needs 4,194,304 + 1,200,000 = 5,394,304 bytes and 352 slots of 40 bytes,
  // 5,408,384 in all, which is below the limit of 6,000,000.
  keeper->set_settings(keeper_settings("video.main", 1, true));
  auto later = hook->attach(keeper_name("video.main"), keeper_video(8'000, 60, 1), bp::KeyFrameHandle({}));
  ASSERT_NE(keeper->ring("video.main"), nullptr) << "a later attach tries again";
  EXPECT_TRUE(later->send(units.unit(2'000, 2, true), 1));
  EXPECT_EQ(keeper->status().used_bytes, 16u);

  const auto absurd = keeper->ring_for("video.big", keeper_video(4'000'000'000u, 60, 1));
  EXPECT_EQ(absurd, nullptr);
}

TEST(RewindKeeperSettings, KeepsByNameAllVideoAndSound) {
  struct Row {
    br::RewindSettings settings;
    const char* name;
    bool kept;
  };
  // The rows fix how the switches combine. The named track needs `on`; all_video keeps video
  // tracks without it, except "video.picture", which is kept when named; "input" does not count as
  // video. Sound needs its own switch and also one of the other two, so it is not kept while
  // rewind is off and all_video is not set.
  const Row rows[] = {
      {keeper_settings("video.main", 30, true), "video.main", true},
      {keeper_settings("video.main", 30, true), "video.picture", false},
      {keeper_settings("video.main", 30, true), "video.guest", false},
      {keeper_settings("video.main", 30, false), "video.main", false},
      {keeper_settings(std::nullopt, 30, false, true), "video.guest", true},
      {keeper_settings(std::nullopt, 30, false, true), "video.picture", false},
      {keeper_settings("video.picture", 30, true), "video.picture", true},
      {keeper_settings(std::nullopt, 30, false, true), "input", false},
      {keeper_settings("video.main", 30, true, false, true), "audio", true},
      {keeper_settings("video.main", 30, true, false, false), "audio", false},
      {keeper_settings("video.main", 30, false, false, true), "audio", false},
      {keeper_settings(std::nullopt, 30, false, true, true), "audio", true},
  };
  for (const auto& r : rows) EXPECT_EQ(r.settings.keeps(r.name), r.kept) << r.name;
}

// kept_tracks lists what must run even when nobody watches, while keeps answers for a track that
// is running anyway. That is why all_video leaves the video list empty. Both are asked again after
// a settings change, on the same hook objects.
TEST(RewindKeeperSettings, HooksWantTheNamedTrackAndSound) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  auto video = br::video_hook(keeper);
  auto sound = br::sound_hook(keeper);
  EXPECT_TRUE(video->kept_tracks().empty());
  EXPECT_TRUE(sound->kept_tracks().empty());
  keeper->set_settings(keeper_settings("video.main", 30, true, false, true));
  EXPECT_EQ(video->kept_tracks(), std::vector{keeper_name("video.main")});
  EXPECT_EQ(sound->kept_tracks(), std::vector{keeper_name("audio")});
  EXPECT_TRUE(video->keeps(keeper_name("video.main")));
  keeper->set_settings(keeper_settings("Not A Track", 30, true));
  EXPECT_TRUE(video->kept_tracks().empty()) << "a name that does not parse is dropped";
  keeper->set_settings(keeper_settings(std::nullopt, 30, false, true, true));
  EXPECT_TRUE(video->kept_tracks().empty()) << "all video runs only what is watched";
  EXPECT_EQ(sound->kept_tracks(), std::vector{keeper_name("audio")});
  // No tap was ever attached, so there is no ring to read, and the trip is refused with a code the
  // caller can test for.
  const auto past = video->open_past(bp::SessionId{1}, keeper_name("video.main"), bp::Outlet{}, 0, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, "nothing_kept");
}

// The frame rate is fixed so that two descriptions differ in codec or bitrate alone: set_media
// empties the ring for the first and keeps it for the second.
bp::TrackMedia keeper_video_in(bp::Codec codec, std::uint32_t kbps) {
  bp::VideoMedia v;
  v.format.codec = codec;
  v.bitrate_kbps = kbps;
  v.fps = {30, 1};
  return {v};
}

// A viewer's video sender that takes everything.
class KeeperViewer final : public bp::VideoSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

// Once the host sends guests HEVC, the H.264 tier stays the named track (clips are
// cut from it) and the guests' HEVC tier is kept beside it while they watch it: a
// guest who goes back asks for the track it watches.
TEST(RewindKeeperSettings, TheNamedTracksOtherCodecsAreKeptWhileWatched) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  auto settings = keeper_settings("video.guests_h264", 30, true);
  settings.variants = {"video.guests"};
  keeper->set_settings(settings);
  auto hook = br::video_hook(keeper);
  EXPECT_EQ(hook->kept_tracks(), std::vector{keeper_name("video.guests_h264")})
      << "the other codecs run only while watched";
  EXPECT_TRUE(hook->keeps(keeper_name("video.guests")));
  EXPECT_FALSE(hook->keeps(keeper_name("video.guests_720")));
  EXPECT_FALSE(hook->keeps(keeper_name("video.main")));

  auto tap = hook->attach(keeper_name("video.guests"), keeper_video_in(bp::Codec::Hevc, 2'000), bp::KeyFrameHandle({}));
  KeeperUnits units;
  ASSERT_TRUE(tap->send(units.unit(1'000'000, 1, true), 1));
  ASSERT_TRUE(tap->send(units.unit(1'033'000, 2, false), 1));
  // The time asked for, 900,000, lies before the oldest unit. The trip then starts at the first
  // anchor, 1,000,000, rather than failing.
  auto past = hook->open_past(bp::SessionId{3}, keeper_name("video.guests"),
                              bp::Outlet(std::make_unique<KeeperViewer>()), 900'000, std::nullopt);
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ(past->from_us, 1'000'000u);
  EXPECT_EQ(past->media, keeper_video_in(bp::Codec::Hevc, 2'000)) << "told as the codec it was kept in";
  past->handle.reset();

  settings.on = false;
  keeper->set_settings(settings);
  EXPECT_FALSE(hook->keeps(keeper_name("video.guests"))) << "nothing while rewind is off";
}

// A ring whose track the new settings no longer keep goes at once: its memory
// stops counting against the limit and its readers see it dropped. The rings the
// settings still keep stay as they are.
TEST(RewindKeeperSettings, ARingNoLongerKeptIsLetGo) {
  // Each row starts from the same three rings, two video and one sound, and applies one change of
  // settings. A ring that stays must be the very same object, not a new one of the same name.
  struct Row {
    const char* what;
    br::RewindSettings next;
    std::vector<std::string> stay;
  };
  auto with_variant = keeper_settings("video.main", 30, true, false, true);
  with_variant.variants = {"video.guests"};
  const Row rows[] = {
      {"the same settings again", with_variant, {"audio", "video.guests", "video.main"}},
      {"another named track", keeper_settings("video.guests_720", 30, true, false, true), {"audio"}},
      {"the variant no longer asked", keeper_settings("video.main", 30, true, false, true), {"audio", "video.main"}},
      {"sound no longer kept", [&] { auto s = with_variant; s.sound = false; return s; }(),
       {"video.guests", "video.main"}},
      {"rewind off", [&] { auto s = with_variant; s.on = false; return s; }(), {}},
      {"recording keeps every video track", keeper_settings(std::nullopt, 30, false, true, false),
       {"video.guests", "video.main"}},
  };
  for (const auto& r : rows) {
    KeeperLog log;
    auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
    keeper->set_settings(with_variant);
    // Holding the rings here keeps them alive after the keeper lets them go, as a reader would, so
    // that dropped() can still be asked.
    std::map<std::string, std::shared_ptr<br::RewindRing>> made;
    for (const char* name : {"video.main", "video.guests"}) made[name] = keeper->ring_for(name, keeper_video(2'000, 30, 1));
    made["audio"] = keeper->ring_for("audio", keeper_sound(64'000, 48'000, 960));
    const auto reserved_before = keeper->status().reserved_bytes;
    log.take();
    keeper->set_settings(r.next);
    std::uint64_t reserved_left = 0;
    for (const auto& [name, ring] : made) {
      ASSERT_TRUE(ring) << name;
      const bool stays = std::find(r.stay.begin(), r.stay.end(), name) != r.stay.end();
      EXPECT_EQ(keeper->ring(name) == ring, stays) << r.what << ": " << name;
      EXPECT_EQ(ring->dropped(), !stays) << r.what << ": " << name;
      if (stays) reserved_left += ring->read()->reserved_bytes();
    }
    // The keeper's total must equal the sum over the rings that stay; a dropped ring still counted
    // would use up the limit for later tracks.
    EXPECT_EQ(keeper->status().reserved_bytes, reserved_left) << r.what;
    EXPECT_LE(reserved_left, reserved_before) << r.what;
    const std::string logged = log.take();
    for (const auto& [name, ring] : made) {
      const bool stays = std::find(r.stay.begin(), r.stay.end(), name) != r.stay.end();
      // The newline ends the name in the search, so a longer track name that begins the same way
      // would not pass for this one.
      EXPECT_EQ(logged.find("no longer kept track=" + name + "\n") != std::string::npos, !stays)
          << r.what << ": " << name << "\n" << logged;
    }
  }
}

// A trip into the past of one size of a picture reads the kept ring of another
// size of the same picture: the host may have moved the viewer to a smaller size,
// or keep a smaller size than the one watched. Another picture never answers.
TEST(RewindKeeperSettings, ATripIntoThePastReadsAnotherSizeOfTheSamePicture) {
  struct Row {
    std::vector<const char*> kept;
    const char* asked;
    const char* read;  // nullptr: none
  };
  // An exact name wins; otherwise a ring whose name differs just by a numeric size ending answers,
  // and with two to choose from the name without an ending is taken. "_hevc" is not a size, so
  // that ring does not answer for "video.guests_720".
  const Row rows[] = {
      {{"video.guests"}, "video.guests", "video.guests"},
      {{"video.guests"}, "video.guests_540", "video.guests"},
      {{"video.guests_720"}, "video.guests", "video.guests_720"},
      {{"video.guests_720"}, "video.guests_540", "video.guests_720"},
      {{"video.guests", "video.guests_720"}, "video.guests_540", "video.guests"},
      {{"video.guests_720", "video.guests_540"}, "video.guests_540", "video.guests_540"},
      {{"video.main"}, "video.guests", nullptr},
      {{"video.main"}, "video.guests_720", nullptr},
      {{"video.guests"}, "video.main_720", nullptr},
      {{"video.guests_hevc"}, "video.guests_720", nullptr},
  };
  for (const auto& r : rows) {
    auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
    br::RewindSettings settings = keeper_settings(std::nullopt, 30, false, true);
    keeper->set_settings(settings);
    for (const char* name : r.kept) ASSERT_TRUE(keeper->ring_for(name, keeper_video(2'000, 30, 1))) << name;
    const auto ring = keeper->ring_for_past(r.asked);
    if (r.read == nullptr) {
      EXPECT_EQ(ring, nullptr) << r.asked << " answered by " << (ring ? ring->name() : "");
    } else {
      ASSERT_NE(ring, nullptr) << r.asked;
      EXPECT_EQ(ring->name(), r.read) << r.asked;
    }
  }
}

// A tier whose codec changes under it (the encoder choice moved it to HEVC) keeps
// nothing of the old codec: neither what it held nor the last units the old
// encoder still delivers.
TEST(RewindKeeperSettings, AnotherCodecEmptiesTheRingAndKeepsOutTheOldEncodersUnits) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  keeper->set_settings(keeper_settings("video.guests", 30, true));
  auto hook = br::video_hook(keeper);
  const auto name = keeper_name("video.guests");
  auto tap = hook->attach(name, keeper_video_in(bp::Codec::H264, 2'000), bp::KeyFrameHandle({}));
  const auto ring = keeper->ring("video.guests");
  ASSERT_TRUE(ring);
  KeeperUnits units;
  const auto send = [&](std::uint64_t t, std::uint32_t frame, bool key, std::uint32_t generation) {
    auto item = units.unit(t, frame, key);
    // The generation tells one encoder worker from the next. The tap remembers the one of the last
    // unit it took and, after a codec change, refuses units that still carry it.
    item.generation = generation;
    ASSERT_TRUE(tap->send(item, 1));
  };
  send(1'000'000, 1, true, 1);
  send(1'033'000, 2, false, 1);
  ASSERT_EQ(ring->read()->end() - ring->read()->first(), 2u);

  hook->media_changed(name, keeper_video_in(bp::Codec::H264, 1'000));
  EXPECT_EQ(ring->read()->end() - ring->read()->first(), 2u) << "the same codec at another rate: kept";

  const auto woken = ring->generation();
  // The codec change clears the ring and raises its codec count, which the tap compares at its
  // next unit. It also wakes waiting readers, since the units they were following are gone.
  hook->media_changed(name, keeper_video_in(bp::Codec::Hevc, 1'000));
  EXPECT_TRUE(ring->read()->empty());
  EXPECT_EQ(ring->media(), keeper_video_in(bp::Codec::Hevc, 1'000));
  EXPECT_GT(ring->generation(), woken) << "replays look again";
  // A key frame would be a valid anchor for the emptied ring, so waiting for an anchor would not
  // keep it out. It is refused because its generation, 1, is the one seen before the change.
  send(1'066'000, 3, true, 1);
  EXPECT_TRUE(ring->read()->empty()) << "a late H.264 key frame of the old encoder";
  // A new generation ends the refusal. The frame number falling from 3 back to 1 is no gap, as the
  // tap looks for numbers that jump ahead.
  send(1'100'000, 1, true, 2);
  send(1'133'000, 2, false, 2);
  ASSERT_EQ(ring->read()->end() - ring->read()->first(), 2u);
  EXPECT_EQ(ring->read()->entry(ring->read()->first())->time_us, 1'100'000u);

  // A pipeline started again in another codec finds the ring it had.
  EXPECT_EQ(keeper->ring_for("video.guests", keeper_video_in(bp::Codec::H264, 1'000)), ring);
  // Going from HEVC back to H.264 is a codec change like the first, so the two units just kept are
  // removed although the ring object is the same.
  EXPECT_TRUE(ring->read()->empty());
}

// A kept video track's ring and tap, counting the tap's keyframe requests.
class RewindKeeperVideoTap : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: the ring needs the keeper and the tap
  // needs both, so the order must stay. The keeper has to be owned by a shared_ptr because
  // video_tap calls shared_from_this.
  std::shared_ptr<br::Rewind> keeper = [] {
    auto k = std::make_shared<br::Rewind>(1'000'000'000);
    k->set_settings(keeper_settings("video.main", 30, true));
    return k;
  }();
  int requests = 0;
  std::shared_ptr<br::RewindRing> ring = keeper->ring_for("video.main", keeper_video(1'000, 30, 1));
  std::unique_ptr<bp::SubscriberSink> tap = keeper->video_tap(ring, [this] { ++requests; });
  KeeperUnits units;
};

TEST_F(RewindKeeperVideoTap, KeepsUnitsWithTheirHeaders) {
  // The tap has seen no clean keyframe, so its last one counts as time 0: 5,000,000 is past both
  // the 2 s and the 500 ms limits and a request goes out before the push is refused.
  ASSERT_TRUE(tap->send(units.unit(5'000'000, 10, false), 0x1 | 0x100));  // refused: no anchor yet
  EXPECT_TRUE(ring->read()->empty());
  EXPECT_EQ(requests, 1) << "no clean keyframe for over 2 s";
  // A nonzero reserved_high makes the key unusable as an anchor and also not clean. Another
  // request would be due, but just 100,000 us have passed since the last one.
  ASSERT_TRUE(tap->send(units.unit(5'100'000, 11, true, 1), 0x1 | 0x100));  // a key that is no anchor
  EXPECT_TRUE(ring->read()->empty());
  EXPECT_EQ(requests, 1) << "at most every 500 ms";
  ASSERT_TRUE(tap->send(units.unit(5'200'000, 12, true), 0x1 | 0x100 | 0x10000));
  ASSERT_TRUE(tap->send(units.unit(5'233'000, 13, false), 0x1 | 0x100));
  // Bit 0 is not set, so the unit skips the frame gap check and is stored uncounted, though it
  // repeats frame number 13.
  ASSERT_TRUE(tap->send(units.unit(5'240'000, 13, false, 0, 8), 0x100));  // a later unit of frame 13
  auto r = ring->read();
  ASSERT_EQ(r->end() - r->first(), 3u);
  std::vector<std::uint8_t> scratch;
  const auto key = r->read(r->first(), scratch);
  EXPECT_EQ(key->time_us, 5'200'000u);
  EXPECT_EQ(key->offset_us, 1'500u);
  EXPECT_EQ(key->index, 12u);
  EXPECT_EQ(key->flags, uf::anchor | uf::counted | uf::completion | uf::refresh);
  EXPECT_EQ(key->not_anchor, 0);
  EXPECT_EQ(scratch, std::vector<std::uint8_t>(16, 12)) << "the unit's valid bytes only";
  EXPECT_EQ(r->entry(r->first() + 1)->flags, uf::counted | uf::completion);
  EXPECT_EQ(r->entry(r->first() + 2)->flags, uf::completion) << "not a picture start: not counted";
  EXPECT_EQ(r->entry(r->first() + 2)->len, 8u);
  // The two refused units and the three kept ones each woke the ring. The generation has its own
  // mutex, so it can be read while `r` still holds the ring's read lock.
  EXPECT_EQ(ring->generation(), 5u) << "woken after every unit, kept or refused";
}

TEST_F(RewindKeeperVideoTap, WaitsForAnAnchorAfterAFrameGap) {
  ASSERT_TRUE(tap->send(units.unit(1'000'000, 1, true), 1));
  // Frame 3 after frame 1 makes the tap wait for an anchor, so the push is refused and a request
  // goes out at 1,033,000. Frame 4 follows without a gap and is refused too, but comes 367,000 us
  // later, within the 500 ms.
  ASSERT_TRUE(tap->send(units.unit(1'033'000, 3, false), 1));  // frame 2 is missing
  ASSERT_TRUE(tap->send(units.unit(1'400'000, 4, false), 1));
  EXPECT_EQ(ring->read()->end(), 1u) << "nothing after the gap until an anchor";
  EXPECT_EQ(requests, 1) << "a refused unit asks for a keyframe (once within 500 ms)";
  ASSERT_TRUE(tap->send(units.unit(1'433'000, 5, true), 1));
  EXPECT_EQ(ring->read()->end(), 2u);
}

TEST(RewindKeeperTaps, SoundTapKeepsEveryPacketAsAnAnchor) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true, false, true));
  auto tap = br::sound_hook(keeper)->attach(keeper_name("audio"), keeper_sound(128'000, 48'000, 960),
                                            bp::KeyFrameHandle({}));
  KeeperUnits units;
  ASSERT_TRUE(tap->send(units.unit(7'000, 0x12345, true), 0x101));
  const auto ring = keeper->ring("audio");
  ASSERT_TRUE(ring);
  const auto e = ring->read()->entry(0);
  ASSERT_TRUE(e);
  // The sound tap writes the same flags for each packet and ignores the item's key and the send
  // word.
  EXPECT_EQ(e->flags, 7);
  EXPECT_EQ(e->index, 0x2345u) << "the packet's 16-bit sequence";
  // Zero although the unit was published 1,500 us after its capture: the sound tap leaves the
  // offset unset.
  EXPECT_EQ(e->offset_us, 0u);
  EXPECT_EQ(e->time_us, 7'000u);
}

TEST(RewindKeeperPrivate, OnTwiceCutsOnceOffNever) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true, false, true));
  auto ring = keeper->ring_for("audio", keeper_sound(128'000, 48'000, 960));
  // Pushes straight into the ring, past the tap, which would store nothing once private is on.
  // This lets the test add a unit during the private spell and see whether a second cut takes it.
  const auto push = [&](std::uint64_t t) {
    br::RewindEntry e;
    e.time_us = t;
    e.flags = uf::sound;
    std::vector<std::uint8_t> bytes(4, 1);
    return ring->write()->push(e, bytes);
  };
  for (std::uint64_t t = 1'000'000; t <= 2'000'000; t += 100'000) ASSERT_TRUE(push(t));
  EXPECT_EQ(ring->read()->end(), 11u);
  // Turning private on also removes the 300,000 us before it. The units at 1,700,000 to 2,000,000
  // go, and the end moves back from 11 to 7 because cut_from gives their sequence numbers free
  // again.
  keeper->set_private(true, 2'000'000);  // cut at 1,700,000: four units go
  EXPECT_TRUE(keeper->is_private());
  EXPECT_EQ(ring->read()->end(), 7u);
  ASSERT_TRUE(push(1'750'000));  // an anchor, as every sound unit is
  // A second cut would fall at 1,500,000 and take three units, leaving the end at 5.
  keeper->set_private(true, 1'800'000);
  EXPECT_EQ(ring->read()->end(), 8u) << "already private: no second cut";
  keeper->set_private(false, 2'500'000);
  EXPECT_FALSE(keeper->is_private());
  EXPECT_EQ(ring->read()->end(), 8u) << "turning off never cuts";
  // The swap returns the earlier state and changes the flag alone; a caller that wants the recent
  // past removed has to cut as well.
  EXPECT_EQ(keeper->swap_private(true), false);
  EXPECT_EQ(ring->read()->end(), 8u) << "the bare swap does not cut";
}

TEST(RewindKeeperPrivate, TapsKeepNothingWhilePrivate) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true, false, true));
  auto video = keeper->ring_for("video.main", keeper_video(1'000, 30, 1));
  auto sound = keeper->ring_for("audio", keeper_sound(128'000, 48'000, 960));
  // An empty callback is allowed: the tap checks it before calling and still notes the time of the
  // request.
  auto vtap = keeper->video_tap(video, {});
  auto stap = keeper->sound_tap(sound);
  KeeperUnits units;
  ASSERT_TRUE(vtap->send(units.unit(1'000, 1, true), 1));
  keeper->set_private(true, 10'000'000);
  ASSERT_TRUE(vtap->send(units.unit(2'000, 2, true), 1));
  ASSERT_TRUE(stap->send(units.unit(2'000, 2, true), 0x101));
  EXPECT_EQ(video->read()->end(), 1u);
  EXPECT_TRUE(sound->read()->empty());
  keeper->set_private(false, 10'000'000);
  // Frame 3 is no gap here, because the private spell made the tap forget the last frame number.
  // It is refused since the tap told the ring, at the unit it dropped, to wait for an anchor.
  ASSERT_TRUE(vtap->send(units.unit(3'000, 3, false), 1));
  EXPECT_EQ(video->read()->end(), 1u) << "the first unit kept afterwards is an anchor";
  ASSERT_TRUE(vtap->send(units.unit(4'000, 4, true), 1));
  EXPECT_EQ(video->read()->end(), 2u);
}

TEST(RewindKeeperStatus, HeldSpansGapsAndClear) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  keeper->set_settings(keeper_settings("video.main", 30, true, false, true));
  auto video = keeper->ring_for("video.main", keeper_video(1'000, 30, 1));
  auto sound = keeper->ring_for("audio", keeper_sound(128'000, 48'000, 960));
  auto tap = keeper->video_tap(video, {});
  KeeperUnits units;
  std::uint32_t frame = 0;
  // Seven key frames, 500,000 us apart, span 3 s. Being keys, they are kept whether or not the
  // ring waits for an anchor.
  for (std::uint64_t t = 1'000'000; t <= 4'000'000; t += 500'000) {
    ASSERT_TRUE(tap->send(units.unit(t, ++frame, true), 1));
  }
  auto stap = keeper->sound_tap(sound);
  ASSERT_TRUE(stap->send(units.unit(1'000'000, 1, true, 0, 10), 0x101));
  auto s = keeper->status();
  EXPECT_EQ(s.held_s, 3u);
  EXPECT_EQ(s.since_gap_s, 3u) << "no gap: the whole span";
  EXPECT_EQ(s.used_bytes, 7u * 16u + 10u);
  EXPECT_FALSE(s.private_on);

  // The newest unit left is at 3,500,000, and the ring marks the next one it takes as coming after
  // a gap; since_gap_s is measured from that mark.
  keeper->cut_from(3'900'000);  // removes the unit at 4,000,000
  ASSERT_TRUE(tap->send(units.unit(5'000'000, ++frame, true), 1));
  ASSERT_TRUE(tap->send(units.unit(6'700'000, ++frame, true), 1));
  s = keeper->status();
  // From 1,000,000 to 6,700,000 is 5.7 s, and from the marked unit at 5,000,000 it is 1.7 s; both
  // are cut down to whole seconds. The hole left by the cut counts as held.
  EXPECT_EQ(s.held_s, 5u);
  EXPECT_EQ(s.since_gap_s, 1u) << "from the first unit after the cut";

  const auto epoch = keeper->epoch();
  const auto generation = video->generation();
  // Clearing empties the rings but keeps their memory and their place under the limit, so the tap
  // can go on with the same ring. The raised epoch and the wake tell readers that what they had is
  // gone.
  keeper->clear();
  EXPECT_EQ(keeper->epoch(), epoch + 1);
  EXPECT_GT(video->generation(), generation) << "woken";
  s = keeper->status();
  EXPECT_EQ(s.held_s, 0u);
  EXPECT_EQ(s.used_bytes, 0u);
  EXPECT_GT(s.reserved_bytes, 0u) << "the memory stays reserved";
  ASSERT_TRUE(tap->send(units.unit(7'000'000, ++frame, true), 1));
  EXPECT_EQ(keeper->status().held_s, 0u) << "one unit spans nothing";
  ASSERT_TRUE(tap->send(units.unit(9'100'000, ++frame, true), 1));
  EXPECT_EQ(keeper->status().held_s, 2u);
}

}  // namespace
