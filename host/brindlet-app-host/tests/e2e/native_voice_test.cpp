// A viewer's voice over the native door: the viewer subscribes `voice` and sends a
// 440 Hz tone as 10 ms Opus packets in sealed audio datagrams, with sequence numbers
// from just below the 16-bit wrap and a sender clock of its own. Every packet must
// reach the voice family with its sequence, its sender time and an arrival on the
// media clock, and a render of the voice hub must give back the tone.
#include "e2e/native_host.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "brindlet_media/clock.hpp"
#include "brindlet_voice/hub.hpp"
#include "support/tone.hpp"

namespace brindlet_app_host::test_support {
namespace {

namespace bp = brindlet_pipeline;
using std::chrono::seconds;

constexpr auto kNativeVoiceLimit = seconds(60);

/// The voice family, with every packet it is handed written down.
class WatchedVoice final : public bp::TrackFamily {
 public:
  struct Seen {
    std::uint16_t seq;
    std::uint64_t sent_us, arrived_us;
    std::size_t bytes;
  };
  WatchedVoice(std::shared_ptr<brindlet_voice::VoiceHub> hub, std::shared_ptr<std::vector<Seen>> seen)
      : inner_(std::move(hub)), seen_(std::move(seen)) {}
  bp::TrackInfo info() const override { return inner_.info(); }
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights& rights, const bp::TrackName& track,
                                                  bp::Outlet outlet) override {
    return inner_.open(rights, track, std::move(outlet));
  }
  void close(bp::SessionId session, const bp::TrackName& track) override { inner_.close(session, track); }
  std::expected<void, bp::Refusal> accept_audio(bp::SessionId session, const bp::TrackName& track,
                                                const bp::VoicePacket& packet) override {
    seen_->push_back({packet.seq, packet.sent_us, packet.arrived_us, packet.payload.size()});
    return inner_.accept_audio(session, track, packet);
  }

 private:
  brindlet_voice::VoiceFamily inner_;
  std::shared_ptr<std::vector<Seen>> seen_;
};

TEST(NativeVoice, AViewersVoiceReachesTheHubWithItsSequenceAndTimesAndPlaysItsTone) {
  auto hub = std::make_shared<brindlet_voice::VoiceHub>();
  auto seen = std::make_shared<std::vector<WatchedVoice::Seen>>();
  NativeHostOptions options;
  options.add_families = [&](bp::Tracks& t) {
    if (!t.add_family(std::make_unique<WatchedVoice>(hub, seen))) throw std::runtime_error("voice not taken");
  };
  options.voice = true;
  NativeHost host(std::move(options));
  // The first session of a fresh host is number 1; the program lets it talk.
  host.table()->with([](bp::Tracks& t) { t.gate().set_voice(bp::SessionId{1}, std::nullopt); });
  hub->set_talker(1, {"owner", "Test laptop"});
  boost::asio::io_context io;
  ViewOptions view = host.view_options();
  view.track.clear();  // no picture: only the voice, asked for in the Hello
  view.records = {"voice"};
  ViewClient viewer(io, view);

  ASSERT_TRUE(turn_until(&host, io, {&viewer}, [&] { return viewer.welcome().has_value(); }, kNativeVoiceLimit))
      << ::testing::PrintToString(viewer.seen());
  const auto& offered = viewer.welcome()->tracks;
  ASSERT_TRUE(std::ranges::any_of(offered, [](const auto& t) { return t.name == "voice"; }));
  ASSERT_TRUE(host.table()->with([](bp::Tracks& t) { return t.session(bp::SessionId{1}) != nullptr; }));

  ASSERT_TRUE(turn_until(&host, io, {&viewer}, [&] { return viewer.voice_configs().contains("voice"); }, kNativeVoiceLimit))
      << ::testing::PrintToString(viewer.seen());
  EXPECT_EQ(viewer.voice_configs().at("voice").track_class, brindlet_msp::TrackClass::audio);

  // Paced as a microphone sends: a packet every 10 ms, and a device callback of
  // 10 ms after each arrival.
  constexpr int count = 60;
  brindlet_voice::testing::ToneEncoder tone(440.0, 0.5f);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < count; ++i) packets.push_back(tone.next());
  constexpr std::uint64_t sender_clock = 7'000'000'000;
  std::vector<float> played;
  std::vector<float> mono(480);
  const std::uint64_t before = brindlet_media::now_us();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto seq = static_cast<std::uint16_t>(65'520 + i);  // wraps after 16 packets
    ASSERT_TRUE(viewer.send_voice("voice", seq, sender_clock + static_cast<std::uint64_t>(i) * 10'000, packets[i]));
    ASSERT_TRUE(turn_until(&host, io, {&viewer}, [&] { return seen->size() > static_cast<std::size_t>(i); }, kNativeVoiceLimit))
        << "packets seen: " << seen->size() << " of " << i + 1;
    hub->render(mono, 480, 48000, brindlet_media::now_us(), 48000.0);
    played.insert(played.end(), mono.begin(), mono.end());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
  }
  const std::uint64_t after = brindlet_media::now_us();

  ASSERT_EQ(seen->size(), static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < seen->size(); ++i) {
    const auto& s = (*seen)[i];
    EXPECT_EQ(s.seq, static_cast<std::uint16_t>(65'520 + i)) << i;
    EXPECT_EQ(s.sent_us, sender_clock + i * 10'000) << i;
    EXPECT_EQ(s.bytes, packets[i].size()) << i;
    EXPECT_GE(s.arrived_us, before) << i;
    EXPECT_LE(s.arrived_us, after) << i;
  }
  EXPECT_EQ(hub->heard(), (std::vector<std::string>{"owner"}));
  // What is still buffered plays out.
  std::uint64_t now = after;
  for (int i = 0; i < 20; ++i) {
    now += 10'000;
    hub->render(mono, 480, 48000, now, 48000.0);
    played.insert(played.end(), mono.begin(), mono.end());
  }
  const auto stats = hub->stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].restarts, 0u);
  EXPECT_GE(stats[0].decoded, 55u);
  // The tone: in every 10 ms block that sounds, the sign changes as a 440 Hz sine's
  // does (880 times a second) at about its loudness. Blocks are judged one by one,
  // as a frame rebuilt or held may start at another phase.
  std::size_t sounding = 0, crossings = 0;
  double power = 0;
  for (std::size_t block = 0; block + 480 <= played.size(); block += 480) {
    const std::span<const float> b(played.data() + block, 480);
    if (std::ranges::count(b, 0.0f) > 0) continue;
    ++sounding;
    for (std::size_t i = 1; i < b.size(); ++i) crossings += (b[i - 1] < 0) != (b[i] < 0);
    for (float x : b) power += static_cast<double>(x) * x;
  }
  ASSERT_GT(sounding, 50u);
  const double hz = static_cast<double>(crossings) / 2.0 / (static_cast<double>(sounding) * 479.0 / 48000.0);
  EXPECT_NEAR(hz, 440.0, 15.0);
  EXPECT_NEAR(std::sqrt(power / static_cast<double>(sounding * 480)), 0.5 / std::sqrt(2.0), 0.08);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
