// The voice track family and its hub: opening, refusals, talkers, `heard`, closing
// and session ends, as the track table and the program drive them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "brindlet_voice/hub.hpp"
#include "support/tone.hpp"

namespace brindlet_voice {
namespace {

namespace bp = brindlet_pipeline;

// Arrival times are in microseconds, so this is 80 s and packets 10 ms apart add 10'000.
constexpr std::uint64_t t0 = 80'000'000;

// Drives the family the way the track table does and checks the results in the hub that both
// share. `hub` must stay declared before `family`, which is built from it, and `tone` before
// `packet`.
struct Family : ::testing::Test {
  std::shared_ptr<VoiceHub> hub = std::make_shared<VoiceHub>();
  VoiceFamily family{hub};
  testing::ToneEncoder tone;
  // Encoded once and sent again under different sequence numbers; these tests depend on counts and
  // times, not on the sound.
  std::vector<std::uint8_t> packet = tone.next();
  bp::TrackName voice = bp::TrackName::parse("voice").value();
  int heard_changes = 0;
  int talker_changes = 0;

  void SetUp() override {
    hub->set_on_heard_changed([this] { ++heard_changes; });
    hub->set_on_talkers_changed([this] { ++talker_changes; });
  }

  // The rights are those of a viewer who may only watch, so voice has to open with no more than
  // that.
  std::expected<bp::TrackMedia, bp::Refusal> open(std::uint64_t session, const bp::TrackName& track) {
    return family.open(bp::SessionRights{7, bp::SessionId{session}, bp::permission::watch, bp::Role::viewer}, track,
                       bp::Outlet{});
  }
  // The sender's time follows from the sequence number, while `at` is the arrival time that the
  // tests vary. The packet must be accepted even when the session is closed or unknown, because
  // ignoring one is not an error.
  void send(std::uint64_t session, std::uint16_t seq, std::uint64_t at, std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(family.accept_audio(bp::SessionId{session}, voice, bp::VoicePacket{bytes, seq * 10'000ull, at, seq}));
  }
  void send(std::uint64_t session, std::uint16_t seq, std::uint64_t at) { send(session, seq, at, packet); }
  std::uint64_t received(std::uint64_t session) {
    // Starts as all ones, so if `inspect` never runs the lambda the result cannot pass for a true
    // zero.
    std::uint64_t n = ~std::uint64_t{0};
    hub->inspect(session, [&](SessionVoice& v) { n = v.received; });
    return n;
  }
};

TEST_F(Family, DescribesItselfAsTheClientsVoice) { EXPECT_EQ(family.info(), bp::infos::voice); }

// 480 samples at 48000 Hz are the 10 ms of one packet.
TEST_F(Family, PlainVoiceOpensAsTenMillisecondMonoOpus) {
  const auto media = open(1, voice);
  ASSERT_TRUE(media) << media.error().debug_text();
  EXPECT_EQ(*media, (bp::TrackMedia{bp::AudioMedia{bp::AudioFormat{48000, 1, 480}, 32000}}));
  EXPECT_TRUE(hub->has_session(1));
}

// Even "voice.main" is refused. The message starts with the full name as asked for, and the
// refusal must not leave a session behind.
TEST_F(Family, AnyVariantIsRefusedWithTheFullName) {
  for (const char* name : {"voice.x", "voice.main", "voice.0"}) {
    const auto media = open(1, bp::TrackName::parse(name).value());
    ASSERT_FALSE(media) << name;
    EXPECT_EQ(media.error().code, "unknown_track");
    EXPECT_EQ(media.error().message, std::string(name) + ": this computer takes one voice track");
  }
  EXPECT_FALSE(hub->has_session(1));
}

// Opening again returns the same media and must not reset the session: both packets are still
// counted afterwards.
TEST_F(Family, ASecondOpenKeepsWhatIsBuffered) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "Ann's laptop"});
  send(1, 1, t0);
  send(1, 2, t0 + 10'000);
  const auto again = open(1, voice);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *open(1, voice));
  EXPECT_EQ(received(1), 2u);
}

// The two changes are ann arriving and ann leaving, the second without any render. The late packet
// neither brings the session back nor counts as one without a talker.
TEST_F(Family, AfterClosePacketsAreIgnoredAndThePersonLeavesHeardAtOnce) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "Ann's laptop"});
  send(1, 1, t0);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
  family.close(bp::SessionId{1}, voice);
  EXPECT_TRUE(hub->heard().empty());
  EXPECT_EQ(heard_changes, 2);
  send(1, 2, t0 + 10'000);
  EXPECT_FALSE(hub->has_session(1));
  EXPECT_EQ(hub->without_talker(), 0u);
}

// `heard` goes by person, not by session, so ann stays through session 2.
TEST_F(Family, AfterCloseAnotherTalkingSessionKeepsThePersonHeard) {
  ASSERT_TRUE(open(1, voice));
  ASSERT_TRUE(open(2, voice));
  hub->set_talker(1, {"ann", "laptop"});
  hub->set_talker(2, {"ann", "phone"});
  send(1, 1, t0);
  send(2, 1, t0);
  family.close(bp::SessionId{1}, voice);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
}

// The packets arrive as 9, 5, 3, but the list follows the session ids: 3 is bob, 5 is ann, and 9
// is ann again and adds nothing.
TEST_F(Family, TwoSessionsOfOnePersonAreHeardOnceInSessionOrder) {
  for (std::uint64_t s : {5, 3, 9}) ASSERT_TRUE(open(s, voice));
  hub->set_talker(5, {"ann", "phone"});
  hub->set_talker(3, {"bob", "desk"});
  hub->set_talker(9, {"ann", "laptop"});
  send(9, 1, t0);
  send(5, 1, t0);
  send(3, 1, t0);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"bob", "ann"}));
}

// The session is open but nobody is named for it, so its packets are counted apart and never reach
// the jitter buffer. A render afterwards finds nothing to decode or conceal.
TEST_F(Family, ASessionWithoutTalkerEntryIsCountedAndNeverDecoded) {
  ASSERT_TRUE(open(1, voice));
  for (std::uint16_t s = 0; s < 4; ++s) send(1, s, t0 + s * 10'000ull);
  EXPECT_EQ(hub->without_talker(), 4u);
  EXPECT_EQ(received(1), 0u);
  float mono[480];
  hub->render(mono, 480, 48000, t0 + 50'000, 48000.0);
  hub->inspect(1, [](SessionVoice& v) {
    EXPECT_EQ(v.decoded + v.concealed + v.fec, 0u);
    EXPECT_FALSE(v.has_render);
  });
  EXPECT_TRUE(hub->heard().empty());
}

// Unlike an open session without a talker, an unopened one does not even raise `without_talker`.
TEST_F(Family, PacketsOfUnopenedSessionsAreIgnored) {
  send(4, 1, t0);
  EXPECT_FALSE(hub->has_session(4));
  EXPECT_EQ(hub->without_talker(), 0u);
}

// A payload of 1276 bytes is one over the Opus frame limit, and an empty one holds no sound.
// Neither is stored, yet both show that the person is sending.
TEST_F(Family, UnstorablePayloadsStillCountAsVoiceForHeard) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "laptop"});
  const std::vector<std::uint8_t> too_long(1276, 1);
  send(1, 1, t0, too_long);
  EXPECT_EQ(received(1), 0u);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
  // Takes ann out of `heard`, so that the second check can only be met by the empty packet.
  hub->clear_talker(1);
  hub->set_talker(1, {"ann", "laptop"});
  send(1, 2, t0, {});
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
}

// The limit is inclusive: at exactly 1'000'000 µs ann is still heard, and one microsecond later
// she is gone. Here it is the render's time that moves the clock, since no packet arrives to do
// it.
TEST_F(Family, APersonLeavesHeardOneSecondAfterTheLastPacket) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "laptop"});
  send(1, 1, t0);
  float mono[480];
  hub->render(mono, 480, 48000, t0 + 1'000'000, 48000.0);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
  hub->render(mono, 480, 48000, t0 + 1'000'001, 48000.0);
  EXPECT_TRUE(hub->heard().empty());
  EXPECT_EQ(heard_changes, 2);
  // Back after the silence: heard again at once.
  send(1, 2, t0 + 2'500'000);
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"ann"}));
}

// Clearing forgets the stream but leaves the track open, so the session still shows in the stats,
// now without a name. The two talker changes are the set and the clear.
TEST_F(Family, TalkerClearResetsTheJitterStateButKeepsTheSession) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "laptop"});
  for (std::uint16_t s = 0; s < 3; ++s) send(1, s, t0 + s * 10'000ull);
  hub->clear_talker(1);
  EXPECT_TRUE(hub->has_session(1));
  EXPECT_EQ(received(1), 0u);
  hub->inspect(1, [](SessionVoice& v) {
    EXPECT_EQ(v.state, Playout::idle);
    EXPECT_FALSE(v.has_arrival);
  });
  EXPECT_TRUE(hub->heard().empty());
  EXPECT_EQ(talker_changes, 2);
  const auto stats = hub->stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].name, std::nullopt);
}

TEST_F(Family, SessionEndDropsTalkerAndState) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "laptop"});
  send(1, 1, t0);
  hub->end_session(1);
  EXPECT_FALSE(hub->has_session(1));
  EXPECT_TRUE(hub->heard().empty());
  EXPECT_EQ(talker_changes, 2);
  // A new open of the same id starts afresh.
  ASSERT_TRUE(open(1, voice));
  send(1, 2, t0 + 10'000);
  // The packet counts as one without a talker, which shows that ann's entry did not survive the
  // end of the session.
  EXPECT_EQ(hub->without_talker(), 1u);
}

// The second packet repeats sequence number 1 and so counts as a duplicate, not as received. The
// name shown is the talker's device, "laptop", not the person "ann". The target of 20 ms is the
// lowest one.
TEST_F(Family, StatsListEverySessionInOrderWithItsTalkerName) {
  ASSERT_TRUE(open(2, voice));
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(2, {"ann", "laptop"});
  send(2, 1, t0);
  send(2, 1, t0 + 1);
  const auto stats = hub->stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].session, 1u);
  EXPECT_EQ(stats[0].name, std::nullopt);
  EXPECT_EQ(stats[1].session, 2u);
  EXPECT_EQ(stats[1].name, "laptop");
  EXPECT_EQ(stats[1].received, 1u);
  EXPECT_EQ(stats[1].duplicates, 1u);
  EXPECT_EQ(stats[1].target_ms, 20u);
  EXPECT_EQ(stats[1].depth_ms, 0.0);
}

// The fixed seed makes every run send the same bytes. Sizes run from 0 to 1299, so empty and
// oversized payloads occur, and the times and sequence numbers jump at random.
TEST_F(Family, AcceptAudioNeverFails) {
  ASSERT_TRUE(open(1, voice));
  hub->set_talker(1, {"ann", "laptop"});
  std::mt19937_64 random(3);
  std::vector<std::uint8_t> bytes;
  float mono[960];
  for (int i = 0; i < 2000; ++i) {
    bytes.resize(random() % 1300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const bp::VoicePacket p{bytes, random(), random(), static_cast<std::uint16_t>(random())};
    ASSERT_TRUE(family.accept_audio(bp::SessionId{1}, voice, p));
    // True for i = 0 as well, so `mono` is filled before the check after the loop, which looks at
    // the last rendered block. A NaN would fail that check too.
    if (i % 8 == 0) hub->render(mono, 960, 48000, t0 + static_cast<std::uint64_t>(i) * 10'000, 48000.0);
  }
  for (float s : mono) ASSERT_LE(std::abs(s), 1.0f);
}

}  // namespace
}  // namespace brindlet_voice
