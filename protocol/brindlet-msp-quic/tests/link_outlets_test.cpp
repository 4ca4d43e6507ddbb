// The session link's audio and records outlets and the opening of audio and
// records tracks.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/link.hpp"
#include "brindlet_msp_quic/records_stream.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::link {
namespace {

using brindlet_msp::TrackClass;
using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;

// A session offering one audio and one records track, with an attachment prepared but not yet
// attached, so that a test can change the settings in a first or leave the link unattached.
struct Linked {
  explicit Linked(std::uint16_t welcome_max = 1200) {
    // The offers are written under the tracks mutex, which stays held until the constructor ends.
    std::lock_guard lock(s.shared->tracks_mutex);
    s.shared->offers = {{"audio.main", TrackClass::audio}, {"marks", TrackClass::records}};
    a.session = s.shared;
    a.control = std::make_shared<session::ControlSender>(s.shared, s.io.get_executor());
    a.executor = s.io.get_executor();
    a.join.max_datagram = welcome_max;
    a.join.audio_redundancy = 2;
    a.settings.audio_redundancy_limit = 2;
  }
  void attach() { link.attach(a); }

  // Drains the control queue and returns the track configs in it, skipping frames whose kind byte
  // is not 4. As frames are taken out, a second call returns only what was queued since the first.
  std::vector<brindlet_msp::TrackConfig> configs() {
    std::vector<brindlet_msp::TrackConfig> out;
    while (auto f = s.shared->control->take()) {
      if ((*f)[2] != 4) continue;
      auto c = brindlet_msp::TrackConfig::deserialize(
          std::string_view(reinterpret_cast<const char*>(f->data() + 4), f->size() - 4));
      EXPECT_TRUE(c.has_value());
      if (c) out.push_back(*c);
    }
    return out;
  }

  // Declared first and so destroyed last: the attachment and the link use its session and its
  // executor.
  SessionParts s;
  Attachment a;
  SessionLink link;
};

TEST(LinkOutlets, WithoutAnAttachmentOutletsArePeerGone) {
  Linked l;
  auto audio = l.link.audio_outlet("audio.main");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().display(), "peer gone");
  auto records = l.link.records_outlet("marks");
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().display(), "peer gone");
}

// The sinks returned here are dropped at once, yet the tracks stay live. That is why a second
// request for "marks" is refused, with a different error from that for a name never offered.
TEST(LinkOutlets, OutletsMakeTheirTrackLiveAndRefuseWhatWasNotOffered) {
  Linked l;
  l.attach();
  ASSERT_TRUE(l.link.audio_outlet("audio.main"));
  ASSERT_TRUE(l.link.records_outlet("marks"));
  EXPECT_EQ(l.s.shared->audio.size(), 1u);
  EXPECT_EQ(l.s.shared->records.size(), 1u);
  auto again = l.link.records_outlet("marks");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "track already live: marks");
  auto wrong = l.link.audio_outlet("marks.other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "track not offered: marks.other");
}

TEST(LinkOutlets, RecordsTracksOpenWithMaxRecordKeptInRangeAndAFullBudget) {
  struct Case {
    std::uint32_t setting;
    std::uint32_t max_record;
    double cap;
  };
  // Settings are kept within 16 to 16,777,216. The budget's cap is the larger of max_record and
  // 16,384, so 4 gives a record limit of 16 but a cap of 16,384.
  for (auto c : {Case{4, 16, 16'384}, Case{65'536, 65'536, 65'536}, Case{100'000'000, 16'777'216, 16'777'216}}) {
    Linked l;
    l.a.settings.records_max_record = c.setting;
    l.a.settings.records_budget_kbps = 64;
    l.attach();
    auto sink = l.link.records_outlet("marks");
    ASSERT_TRUE(sink);
    l.link.open_track("marks", RecordsSetup{});
    const auto& sender = (*sink)->sender();
    EXPECT_EQ(sender->max_record.load(), c.max_record) << c.setting;
    // 64 kbps is 8,000 bytes a second, or 0.008 bytes a microsecond.
    EXPECT_DOUBLE_EQ(sender->budget.rate, 0.008);
    EXPECT_DOUBLE_EQ(sender->budget.cap, c.cap);
    EXPECT_DOUBLE_EQ(sender->budget.tokens, c.cap);
    auto configs = l.configs();
    ASSERT_EQ(configs.size(), 1u);
    ASSERT_TRUE(configs[0].records);
    // The client is told the limit after it was brought into range, not the raw setting.
    EXPECT_EQ(configs[0].records->max_record, c.max_record);
    EXPECT_EQ(configs[0].records->budget_kbps, 64u);
    EXPECT_EQ(configs[0].track, "marks");
  }
}

// Covers the same sink before opening, after opening, and after a second attachment with other
// limits.
TEST(LinkOutlets, AudioSendsOnlyOnceOpenedWithTheSmallerRedundancyAndTheClientsDatagramLimit) {
  Linked l(/*welcome_max=*/900);
  l.a.settings.audio_redundancy_limit = 1;
  l.attach();
  auto sink = l.link.audio_outlet("audio.main");
  ASSERT_TRUE(sink);
  const Bytes packet(400, 7);
  // Sending before the track is opened succeeds, but no datagram goes out.
  ASSERT_TRUE((*sink)->send(audio::SoundPacket{1, packet, 1}));
  EXPECT_TRUE(l.s.link->datagrams.empty());  // not configured yet

  l.link.open_track("audio.main", AudioSetup{48'000, 2, 480, 64'000});
  auto configs = l.configs();
  ASSERT_EQ(configs.size(), 1u);
  ASSERT_TRUE(configs[0].audio);
  const auto& audio = *configs[0].audio;
  // The smaller of the client's 2 and the host's limit of 1.
  EXPECT_EQ(audio.redundancy, 1);
  // 480 samples at 48,000 a second last 10 ms; the 960 used further down last 20 ms.
  EXPECT_EQ(audio.block_ms, 10);
  EXPECT_EQ(audio.streams, 1);
  EXPECT_EQ(audio.coupled_streams, 1);
  EXPECT_EQ(audio.mapping, (std::vector<std::uint8_t>{0, 1}));

  l.a.settings.audio_redundancy_limit = 2;
  l.a.join.audio_redundancy = 2;
  // Attaching again makes the link take up the values just changed in a; the sink obtained earlier
  // goes on working.
  l.attach();
  l.link.open_track("audio.main", AudioSetup{48'000, 1, 960, 32'000});
  configs = l.configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].audio->redundancy, 2);
  EXPECT_EQ(configs[0].audio->block_ms, 20);
  // With one channel the stream count stays 0, whereas two channels gave one coupled stream and a
  // mapping.
  EXPECT_EQ(configs[0].audio->streams, 0);
  for (std::uint16_t i = 2; i <= 4; ++i) ASSERT_TRUE((*sink)->send(audio::SoundPacket{i, packet, i}));
  ASSERT_EQ(l.s.link->datagrams.size(), 3u);
  // Two copies of 400 bytes would make 1,220 bytes; the client takes 900.
  for (const auto& d : l.s.link->datagrams) EXPECT_LE(d.size(), 900u);
  // By the third packet there are two earlier ones to repeat and the config allows both, but only
  // one fits into 900 bytes, so this byte is 1.
  EXPECT_EQ(l.s.link->datagrams[2][3], 1);
}

}  // namespace
}  // namespace brindlet_msp_quic::link
