// The audio family: one shared sound pipeline, its refusals, its controls without
// holds-back, maintenance, and the sound chain delivering 10 ms Opus packets.
#include <gtest/gtest.h>

#include <opus/opus_multistream.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brindlet_pipeline/audio_family.hpp"
#include "support/eventually.hpp"
#include "support/media_doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::Collected;
using testing::CollectingSender;
using testing::eventually;
using testing::HeldWorkers;

// Exercises AudioFamily through open, control, poll and maintain, with outlets that gather what
// they are sent into a Collected. Most tests take a launcher from HeldWorkers and look only at the
// family's bookkeeping. Those that need real packets build the Fixture with true, which leaves the
// launcher at its default, and then wait on the unit count. While such a chain runs, the collected
// vectors are read under their lock.
TrackName name(std::string_view text) { return *TrackName::parse(text); }
SessionRights rights(std::uint64_t s) { return SessionRights{std::nullopt, SessionId{s}, 0x02, Role::viewer}; }
// The default argument is evaluated at each call, so outlets do not share a Collected unless the
// test passes one in. Pass one to see what arrived.
Outlet audio_outlet(std::shared_ptr<Collected> c = std::make_shared<Collected>()) {
  return Outlet(std::make_unique<CollectingSender<AudioSender>>(std::move(c)));
}

// family is declared last so that it is destroyed first, while workers and the shared settings
// still exist. The holds_back callback keeps a pointer to this object, so a Fixture must stay
// where it was built.
struct Fixture {
  HeldWorkers workers;
  std::shared_ptr<SharedAudioSettings> config =
      std::make_shared<SharedAudioSettings>(ChainConfig{{}, 96000, false});
  int decisions = 0;
  std::unique_ptr<AudioFamily> family;

  explicit Fixture(bool real_chain = false) {
    MediaFamilyParts parts;
    if (!real_chain) parts.launcher = workers.launcher();
    parts.holds_back = [this](std::span<const HoldsBackEntry> e, std::uint32_t, std::uint32_t, std::uint32_t) {
      ++decisions;
      // Every entry is answered with true, so a family that did ask would be told to hold
      // everybody back.
      return std::vector<bool>(e.size(), true);
    };
    family = std::make_unique<AudioFamily>(config, std::move(parts));
  }
  ~Fixture() {
    // A test whose open was refused has no entry, so find may return null. The runner is asked to
    // stop before stop_all.
    if (auto* e = family->find(name("audio"))) e->runner->request_stop();
    workers.stop_all();
  }
};

TEST(AudioFamily, OneSoundIsSharedByEverySession) {
  Fixture f;
  auto a = f.family->open(rights(1), name("audio"), audio_outlet());
  auto b = f.family->open(rights(2), name("audio"), audio_outlet());
  ASSERT_TRUE(a && b);
  // 480 samples at 48000 per second are 10 ms. The 96000 is the bitrate in the Fixture's settings.
  const TrackMedia expected{AudioMedia{AudioFormat{48000, 2, 480}, 96000}};
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(*b, expected);
  const auto* entry = f.family->find(name("audio"));
  ASSERT_NE(entry, nullptr);
  // The second open joined the existing entry instead of starting another.
  EXPECT_EQ(entry->subscribers.size(), 2u);
  EXPECT_EQ(entry->runner->config().name, fmt::format("audio{}", entry->runner->config().pipeline_id));
  EXPECT_EQ(entry->runner->kind(), RingKind::Sound);
}

// Both refusals must also leave no entry behind, which the last check confirms.
TEST(AudioFamily, RefusesAVariantAndAWrongOutlet) {
  Fixture f;
  auto music = f.family->open(rights(1), name("audio.music"), audio_outlet());
  ASSERT_FALSE(music);
  EXPECT_EQ(music.error().message, "audio.music: this host sends one sound");
  EXPECT_EQ(music.error().code, "unknown_track");
  auto wrong = f.family->open(rights(1), name("audio"),
                              Outlet(std::make_unique<CollectingSender<VideoSender>>(std::make_shared<Collected>())));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "outlet of the wrong class");
  EXPECT_EQ(f.family->find(name("audio")), nullptr);
}

TEST(AudioFamily, RateControlsSetTheTargetButNeverHoldBack) {
  Fixture f;
  const auto track = name("audio");
  ASSERT_TRUE(f.family->open(rights(1), track, audio_outlet()));
  ASSERT_TRUE(f.family->open(rights(2), track, audio_outlet()));
  f.family->control(SessionId{1}, track, control::Bitrate{96});
  f.family->control(SessionId{2}, track, control::Budget{64, false});
  // The two sessions ask for 96 and 64, and the one shared encoder is left with the lower.
  EXPECT_EQ(f.family->find(track)->runner->target_kbps.load(), 64u);
  std::vector<FamilyEvent> events;
  f.family->poll(events);
  for (auto& e : events) EXPECT_FALSE(std::holds_alternative<family_event::HoldsBack>(e));
  // Not a single call reached the callback, so the absence of events is not just a favourable
  // answer.
  EXPECT_EQ(f.decisions, 0);

  f.family->control(SessionId{1}, track, control::Range{7, 9});
  f.family->control(SessionId{1}, track, control::Range{3, 8});
  // The two asks are joined into one range that covers both: the lower start, 3, and the higher
  // end, 9.
  EXPECT_EQ(f.family->find(track)->runner->take_range(), (std::pair<std::uint32_t, std::uint32_t>{3, 9}));
}

TEST(AudioFamily, ABitrateChangeIsANewMediaDescription) {
  Fixture f;
  const auto track = name("audio");
  ASSERT_TRUE(f.family->open(rights(1), track, audio_outlet()));
  std::vector<MediaChange> changes;
  // Nothing has changed since open gave out the media, so the first pass must stay quiet.
  f.family->maintain(changes);
  EXPECT_TRUE(changes.empty());
  f.config->replace(ChainConfig{{}, 64000, false});
  f.family->maintain(changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].track, track);
  EXPECT_EQ(changes[0].media, (TrackMedia{AudioMedia{AudioFormat{48000, 2, 480}, 64000}}));
  // The runner has its own copy of the news waiting: maintain tells the caller and also queues the
  // settings for the chain.
  EXPECT_TRUE(f.family->find(track)->runner->take_pending_settings().has_value());
}

TEST(AudioFamily, TheSilentChainSendsOneOpusPacketEveryTenMilliseconds) {
  Fixture f(true);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(f.family->open(rights(1), name("audio"), audio_outlet(got)));
  // The clock starts after open, when a packet may already be on its way. Fifty packets span about
  // 490 ms, so the bound of 400 leaves room for that.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return got->units.load() >= 50; }));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(400)) << "50 packets of 10 ms cannot come faster";
  int error = 0;
  const unsigned char mapping[2] = {0, 1};
  // One stream, and that one coupled, carries both channels; the mapping sends its left to output
  // 0 and its right to output 1.
  OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &error);
  ASSERT_NE(decoder, nullptr);
  // 480 samples for each of two channels, interleaved.
  std::vector<float> pcm(960);
  // The chain is still running and may add packets during the loop, so the lock is held to the end
  // of the test.
  std::lock_guard lock(got->lock);
  for (std::size_t i = 0; i < got->bytes.size(); ++i) {
    const auto& packet = got->bytes[i];
    // The decoder reads as many bytes as the recorded length says, so that length must not go past
    // the bytes kept.
    ASSERT_LE(got->lengths[i], packet.size()) << "silence takes a few bytes";
    // The return value is samples per channel. A packet longer than 480 samples would give a
    // negative error, not a cut-off result.
    ASSERT_EQ(opus_multistream_decode_float(decoder, packet.data(), static_cast<opus_int32>(got->lengths[i]), pcm.data(),
                                            480, 0),
              480)
        << "packet " << i << " is one 10 ms Opus frame";
    for (float s : pcm) ASSERT_LT(std::abs(s), 1e-6f) << "silence decodes to silence";
    // Only the low 16 bits are compared; the upper ones may differ between packets.
    EXPECT_EQ(got->flags[i] & 0xffff, 0x101u);
    if (i > 0) {
      EXPECT_GT(got->frames[i], got->frames[i - 1]);  // a loaded machine may drop a packet, never reorder
    }
  }
  opus_multistream_decoder_destroy(decoder);
}

// A session's delivery held up for 100 ms (ten packets' worth, as a busy
// machine holds a thread up) sends the sound late, all of it: nothing is
// dropped from its queue.
TEST(AudioFamily, ADeliveryHeldUpForAHundredMillisecondsLosesNoSound) {
  Fixture f(true);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(f.family->open(rights(1), name("audio"), audio_outlet(got)));
  // A few packets first, so the stall hits a stream that is already flowing.
  ASSERT_TRUE(eventually([&] { return got->units.load() >= 5; }));
  got->stall_ms = 100;
  const int before = got->units.load();
  // Waiting for 25 more goes well past the ten or so that pile up, so the backlog has been worked
  // off before the drops are counted.
  ASSERT_TRUE(eventually([&] { return got->units.load() >= before + 25; }));
  const auto* entry = f.family->find(name("audio"));
  ASSERT_NE(entry, nullptr);
  std::uint64_t dropped = 0;
  // The test does not know which slot its session was given, so it adds up all of them.
  for (std::size_t i = 0; i < kSubscriberSlots; ++i) dropped += entry->runner->slot(i).dropped.load();
  EXPECT_EQ(dropped, 0u) << "packets dropped from the session's queue";
  std::lock_guard lock(got->lock);
  for (std::size_t i = 1; i < got->frames.size(); ++i) {
    EXPECT_GT(got->frames[i], got->frames[i - 1]) << i;
  }
}

// The nice value of each of this process's threads whose name begins with
// `prefix`, by name.
std::vector<std::pair<std::string, int>> nice_of_threads(std::string_view prefix) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with(prefix)) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The fields after the name in parentheses: the 19th field is the nice value.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The last closing parenthesis is searched for because a thread name may contain one itself.
    // What follows starts at field 3, so counting from 3 to 19 leaves the nice value in field.
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    out.emplace_back(name, std::stoi(field));
  }
  return out;
}

// The sound threads ask for a lower nice value than the rest of the host, so a
// machine whose cores are all busy still gives them their few per cent.
TEST(AudioFamily, TheSoundThreadsRunAtTheSoundNiceValue) {
  bool may_lower = false;
  // The attempt is made in a thread of its own, which then ends. On Linux the call affects just
  // the given thread, so the test's own value stays as it was.
  std::thread probe([&] {
    may_lower = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSoundThreadNice) == 0;
  });
  probe.join();
  // Lowering a nice value needs a privilege or a raised limit that many test machines do not
  // grant.
  if (!may_lower) GTEST_SKIP() << "this process may not lower a thread's nice value";
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  Fixture f(true);
  auto got = std::make_shared<Collected>();
  ASSERT_TRUE(f.family->open(rights(1), name("audio"), audio_outlet(got)));
  // Packets have arrived by now, so the threads that make and deliver them are there to be listed.
  ASSERT_TRUE(eventually([&] { return got->units.load() >= 5; }));
  const auto threads = nice_of_threads("audio");
  // The supervisor, the worker and the session's delivery thread.
  EXPECT_GE(threads.size(), 3u) << ::testing::PrintToString(threads);
  for (const auto& [thread, nice] : threads) EXPECT_EQ(nice, kSoundThreadNice) << thread;
  // Had the value been set for the wrong thread, the caller of open would show it here.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before)
      << "the test's own thread keeps its value";
}

}  // namespace
}  // namespace brindlet_pipeline
