// The Player's datagrams, reports and statistics against the test host in
// this process. The Player's handlers put the picture back together with the
// reassembler and keep the connection's traffic (`SessionTraffic`): receiver
// reports on the report tick, the `stats` event after it, voice, frame
// acknowledgements and recovery requests from the run's channels. The host's
// side is read where it lands: the video track's report slot, and the
// session's events through a tee in front of the program's hooks.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "player_net.hpp"

#include "brindlet_msp/reassembly.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_player/net/session_traffic.hpp"
#include "brindlet_voice/hub.hpp"

namespace {

namespace net = brindlet_player::net;
namespace mq = brindlet_msp_quic;
namespace ts = brindlet_app_host::test_support;
namespace bp = brindlet_pipeline;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kNativePlayerTrafficLimit = 60s;

// What the Player's side saw, shared between its net thread and the test.
struct TrafficSeen {
  std::mutex mutex;
  std::vector<Clock::time_point> stats_at;
  std::vector<brindlet_player::Event> stats;
  std::atomic<std::uint64_t> video_packets{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<bool> voice_configured{false};
  std::atomic<bool> video_configured{false};
};

// The connection's handlers as the Player's track dispatch uses them for one
// video track and the `voice` track.
class TrafficHandlers final : public net::SessionHandlers {
 public:
  TrafficHandlers(const net::ConnectionContext& context, std::shared_ptr<TrafficSeen> seen)
      : seen_(std::move(seen)),
        traffic_(context, net::TrafficParts{{},
                                            [seen = seen_](const brindlet_player::Event& e) {
                                              std::lock_guard lock(seen->mutex);
                                              seen->stats_at.push_back(Clock::now());
                                              seen->stats.push_back(e);
                                            },
                                            {}}) {}

  void on_video(std::span<const std::uint8_t> datagram, std::uint64_t player_us) override {
    ++seen_->video_packets;
    (void)reassembler_.push(datagram, player_us);
    const auto& c = reassembler_.counters();
    seen_->completed = c.completed;
    seen_->keyframes = c.keyframes;
  }
  net::Task<void> on_control(net::ControlAction action, std::span<const std::uint8_t> body, bool) override {
    if (action == net::ControlAction::TrackConfig) {
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      if (auto config = brindlet_msp::TrackConfig::deserialize(text)) {
        if (config->track_class == brindlet_msp::TrackClass::video) {
          traffic_.sends().set_video_track(config->id);
          seen_->video_configured = true;
        }
        if (config->track == "voice") {
          traffic_.sends().set_voice_track(config->id);
          seen_->voice_configured = true;
        }
      }
    }
    traffic_.on_control(action, body);
    co_return;
  }
  net::Task<void> on_voice(brindlet_player::VoicePacket packet) override {
    traffic_.sends().voice(packet);
    co_return;
  }
  net::Task<void> on_frame_timing(brindlet_player::video::PresentedFrame frame) override {
    traffic_.sends().frame_timing(frame);
    co_return;
  }
  net::Task<void> on_recovery(brindlet_player::video::RecoveryRequest request) override {
    co_await traffic_.sends().recovery(request);
  }
  net::Task<void> on_report() override {
    traffic_.report(net::reception_counters(reassembler_.counters()));
    co_return;
  }
  void on_stats() override { traffic_.emit_stats(); }

 private:
  std::shared_ptr<TrafficSeen> seen_;
  net::SessionTraffic traffic_;
  brindlet_msp::reassembly::Reassembler reassembler_;
};

// The host's side of the session: its shared state, and the events its
// readers sent the program, copied on their way through a tee.
struct HostSide {
  /// Weak: the session's state must go with the host's runtime.
  std::weak_ptr<mq::session::SessionShared> session;
  std::vector<mq::session::event::Voice> voice;
  std::vector<mq::session::event::FrameAck> acks;
  int recoveries = 0;

  // The video track's report slot, read under the session's locks.
  std::optional<mq::session::FeedbackReport> latest_report() const {
    const auto shared = session.lock();
    if (!shared) return std::nullopt;
    std::lock_guard tracks(shared->tracks_mutex);
    for (const auto& [number, track] : shared->video) {
      std::lock_guard lock(track->mutex);
      if (track->feedback.latest) return track->feedback.latest;
    }
    return std::nullopt;
  }
};

// Keeps the session's state and passes its events on to the program through a
// channel of the test's, noting the ones the test looks for.
void tee_session(brindlet_app_host::DoorSession& session, boost::asio::io_context& io, HostSide& side) {
  side.session = session.handle.control.shared();
  auto from = session.handle.events;
  auto to = std::make_shared<mq::session::EventChannel>(io.get_executor());
  session.handle.events = to;
  boost::asio::co_spawn(
      io,
      [from, to, &side]() -> boost::asio::awaitable<void> {
        while (auto e = co_await from->recv()) {
          if (const auto* v = std::get_if<mq::session::event::Voice>(&*e)) side.voice.push_back(*v);
          if (const auto* a = std::get_if<mq::session::event::FrameAck>(&*e)) side.acks.push_back(*a);
          if (std::holds_alternative<mq::session::event::Recovery>(*e)) ++side.recoveries;
          to->try_send(std::move(*e));
        }
        to->close();
      },
      boost::asio::detached);
}

TEST(NativePlayerTraffic, ReportsAcksVoiceKeyFrameAndStatsReachTheHost) {
  HostSide side;
  auto hub = std::make_shared<brindlet_voice::VoiceHub>();
  ts::NativeHostOptions options;
  options.gate = player_e2e::admitting_gate();
  options.voice = true;
  options.add_families = [&](bp::Tracks& t) {
    if (!t.add_family(std::make_unique<brindlet_voice::VoiceFamily>(hub))) throw std::runtime_error("voice not taken");
  };
  ts::NativeHost* host_ptr = nullptr;
  options.on_session = [&](brindlet_app_host::DoorSession& session) { tee_session(session, host_ptr->io, side); };
  ts::NativeHost host(options);
  host_ptr = &host;
  // The first session of a fresh host is number 1; the program lets it talk.
  host.table()->with([](bp::Tracks& t) { t.gate().set_voice(bp::SessionId{1}, std::nullopt); });

  auto seen = std::make_shared<TrafficSeen>();
  player_e2e::PlayerNet player(
      host.pin(), host.port(),
      [seen](const net::ConnectionContext& context) { return std::make_unique<TrafficHandlers>(context, seen); },
      [](brindlet_msp::Hello& hello) {
        hello.caps.frame_acks = true;
        hello.caps.tracks.push_back(brindlet_msp::TrackCap::current("voice"));
        brindlet_msp::Subscribe voice;
        voice.track = "voice";
        hello.subscribe.push_back(std::move(voice));
      });
  const auto turn = [&](const std::function<bool()>& done) {
    return player_e2e::turn_host(host, done, kNativePlayerTrafficLimit);
  };

  // Pictures arrive and are put back together; the clock probes are answered.
  ASSERT_TRUE(turn([&] {
    return seen->completed > 10 && seen->keyframes >= 1 && player.shared->clock_known.load() &&
           seen->video_configured && seen->voice_configured;
  })) << "completed " << seen->completed << ", keyframes " << seen->keyframes << ", clock "
      << player.shared->clock_known.load() << ", video " << seen->video_configured << ", voice "
      << seen->voice_configured;
  EXPECT_GT(player.shared->rtt_us.load(), 0u);

  // The Player's reports fill the video track's report slot, as the Player
  // counted: an interval, the packets it received, the units it completed, the
  // key frames among them. Each report counts its own interval and the slot
  // keeps only the latest, so the key frame is looked for in every report seen
  // (on a loaded machine the one that had it was replaced before it was read).
  // Unasked, no other key frame comes: while none is reported the Player asks
  // for one every few seconds, so a later report can count it.
  std::uint32_t keyframes_reported = 0;
  std::optional<Clock::time_point> asked_at;
  std::uint32_t asked = 0;
  ASSERT_TRUE(turn([&] {
    const auto r = side.latest_report();
    if (r) keyframes_reported = std::max(keyframes_reported, r->keyframes);
    if (r && keyframes_reported == 0 && (!asked_at || Clock::now() - *asked_at > 3s)) {
      asked_at = Clock::now();
      if (player.senders.video_records.try_send(brindlet_player::video::RecoveryRequest{}) == mq::TrySend::Sent) ++asked;
    }
    return r && r->packets_received > 0 && r->units_completed > 0 && keyframes_reported >= 1;
  })) << "key frames reported " << keyframes_reported;
  EXPECT_GE(keyframes_reported, 1u);
  const auto report = *side.latest_report();
  EXPECT_NE(report.interval_ms, 0);
  EXPECT_LE(report.interval_ms, 1000);
  EXPECT_LE(report.packets_received, seen->video_packets.load());

  // Frame acknowledgements, negotiated in the Welcome, reach the host.
  const auto session = side.session.lock();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->frame_acks);
  brindlet_player::video::PresentedFrame frame;
  frame.unit = 77;
  frame.first_arrival = 1'000;
  frame.last_arrival = 2'000;
  frame.decode_us = 300;
  frame.present_us = 400;
  ASSERT_EQ(player.senders.render_records.try_send(frame), mq::TrySend::Sent);
  ASSERT_TRUE(turn([&] { return !side.acks.empty(); }));
  EXPECT_EQ(side.acks.front().at4, 77u);
  EXPECT_EQ(side.acks.front().at8, 1'000u);
  EXPECT_EQ(side.acks.front().at16, 2'000u);
  EXPECT_EQ(side.acks.front().at24, 300u);
  EXPECT_EQ(side.acks.front().at28, 400u);

  // The viewer's voice reaches the host as the voice track's packets.
  brindlet_player::VoicePacket voice;
  voice.capture_us = 5'000'000;
  voice.seq = 41;
  voice.len = 3;
  voice.data[0] = 0xF8;  // an Opus TOC byte, then two bytes of payload
  voice.data[1] = 1;
  voice.data[2] = 2;
  ASSERT_EQ(player.senders.voice.try_send(voice), mq::TrySend::Sent);
  ASSERT_TRUE(turn([&] { return !side.voice.empty(); }));
  EXPECT_EQ(side.voice.front().track, "voice");
  EXPECT_EQ(side.voice.front().sequence, 41);
  EXPECT_EQ(side.voice.front().payload, (std::vector<std::uint8_t>{0xF8, 1, 2}));
  EXPECT_GE(player.shared->voice_sent.load(), 1u);

  // A key-frame request makes the host send a key frame; unasked, none comes
  // after the first.
  const auto keyframes_before = seen->keyframes.load();
  const auto quiet_until = Clock::now() + 1s;
  ASSERT_TRUE(turn([&] { return Clock::now() >= quiet_until; }));
  ASSERT_EQ(seen->keyframes.load(), keyframes_before) << "a key frame came unasked";
  const int recoveries_before = side.recoveries;
  ASSERT_EQ(player.senders.video_records.try_send(brindlet_player::video::RecoveryRequest{}), mq::TrySend::Sent);
  ASSERT_TRUE(turn([&] { return side.recoveries > recoveries_before; }));
  ASSERT_TRUE(turn([&] { return seen->keyframes > keyframes_before; }))
      << "keyframes " << seen->keyframes << " (were " << keyframes_before << ")";

  // A `stats` event about every second.
  ASSERT_TRUE(turn([&] {
    std::lock_guard lock(seen->mutex);
    return seen->stats_at.size() >= 4;
  }));
  {
    std::lock_guard lock(seen->mutex);
    for (std::size_t i = 1; i < seen->stats_at.size(); ++i) {
      const auto gap = seen->stats_at[i] - seen->stats_at[i - 1];
      EXPECT_GE(gap, 900ms) << i;
      EXPECT_LE(gap, 1500ms) << i;
    }
    // The figures come from what the Player counted, each second's own: the
    // picture flowed through every second after the first (which may have
    // begun before it), the one voice packet and each recovery request (the
    // one above, and those asked while no report counted a key frame) were
    // counted once.
    std::uint32_t voice_sent = 0;
    std::uint32_t recoveries = 0;
    for (std::size_t i = 0; i < seen->stats.size(); ++i) {
      const auto* stats = std::get_if<brindlet_player::Event::Stats>(&seen->stats[i].kind);
      ASSERT_TRUE(stats);
      if (i > 0) {
        EXPECT_GT(stats->bitrate_kbps, 0u) << i;
      }
      EXPECT_EQ(stats->voice_unsent, 0u);
      voice_sent += stats->voice_sent;
      recoveries += stats->recoveries;
    }
    EXPECT_EQ(voice_sent, 1u);
    EXPECT_EQ(recoveries, 1u + asked);
  }

  player.shared->finish = true;
  ASSERT_TRUE(turn([&] { return player.last_end().has_value(); }));
  ASSERT_TRUE(turn([&] { return host.live_sessions() == 0; }));
  player.join();
}

}  // namespace
