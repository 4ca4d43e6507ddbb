// The host reading what the Player writes: the rate tick fed by a receiver
// report from the Player's writer (the packets accounted for are those
// received and those lost, the lost ones are lost, the units given up reach
// the controller as unrepaired), the session's datagram reader taking the
// Player's reports, frame acknowledgements and voice, and its control reader
// taking the Player's recovery requests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/datagram_reader.hpp"
#include "brindlet_msp_quic/rate_tick.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/session_messages.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "support/fake_session.hpp"

namespace brindlet_msp_quic::session {
namespace {

using namespace std::chrono_literals;

// A controller that keeps each sample it is fed and always returns the same output, so the test
// can look at exactly what the tick worked out from the reports.
class PlayerReportControl final : public brindlet_netctl::RateControl {
 public:
  brindlet_netctl::RateOutput on_feedback(const brindlet_netctl::FeedbackSample& sample) override {
    samples.push_back(sample);
    return out_;
  }
  brindlet_netctl::RateOutput output() const override { return out_; }
  const brindlet_netctl::RateSettings& settings() const override { return settings_; }
  std::uint8_t loss_percent() const override { return 0; }
  void snapshot_into(brindlet_netctl::RateSnapshot& s) const override { s.output = out_; }
  brindlet_netctl::RateSnapshot snapshot() const override { return {}; }
  std::optional<brindlet_netctl::Adaptation> latest_adaptation() const override { return std::nullopt; }

  std::vector<brindlet_netctl::FeedbackSample> samples;

 private:
  brindlet_netctl::RateOutput out_{1.0, 6000, 10, true, false, false};
  brindlet_netctl::RateSettings settings_;
};

TEST(RateTickPlayerReport, LossAndUnrepairedUnitsAreReadWhereThePlayerWritesThem) {
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(io.get_executor(), DoorLimits::none());
  shared->rate = std::make_shared<brindlet_netctl::SharedSendRate>();
  auto track = std::make_shared<VideoTrackState>("video.main", 3);
  auto control = std::make_unique<PlayerReportControl>();
  // Taken before the move, since the track owns the controller from then on. The pointer stays
  // good while the track keeps that controller.
  auto* seen = control.get();
  track->controller = std::move(control);
  // The map key, the track's own number and the report's track field are all 3.
  shared->video[3] = track;

  brindlet_player::net::ReceiverReport written;
  written.track = 3;
  written.interval_ms = 250;
  written.bytes = 250'000;
  // Received and lost are separate counts: 190 and 10 make 200 packets accounted for, not 190 with
  // the lost ones inside.
  written.packets_received = 190;
  written.packets_lost = 10;
  written.units_completed = 14;
  written.units_abandoned = 1;
  written.keyframes = 1;
  written.jitter_us = 1'200;
  const auto bytes = written.bytes_le();
  // Written by the Player's code and read by the host's, so the two layouts are checked against
  // each other. The counts differ from one another, so a swapped field would show.
  const auto read = FeedbackReport::read(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->packets_received, 190u);
  EXPECT_EQ(read->packets_lost, 10u);
  EXPECT_EQ(read->units_abandoned, 1u);

  const auto now = std::chrono::steady_clock::now();
  {
    // The feedback is changed under the track's mutex, and the scope releases it before the tick
    // works on the same track.
    std::lock_guard lock(track->mutex);
    track->feedback.add(*read, now, false);
    // The second report has no loss but keeps the interval of 250 ms and the 250,000 bytes, so the
    // tick has two reports to add up.
    written.packets_received = 200;
    written.packets_lost = 0;
    written.units_abandoned = 0;
    track->feedback.add(*FeedbackReport::read(written.bytes_le()), now, false);
  }
  RateTick tick;
  // The outputs do nothing, because the test reads only the sample given to the controller.
  TickOutputs outputs{[](const std::string&, const RateReport&, std::uint8_t) {},
                      [](const std::string&, const Decision&) {},
                      [](std::uint8_t, std::span<const std::uint8_t>) {}};
  tick.tick(*shared, 20.0, outputs, now + 10ms);
  ASSERT_EQ(seen->samples.size(), 1u);
  const auto& sample = seen->samples[0];
  // 190 + 10 from the first report and 200 + 0 from the second make 400. Lost is 10 + 0 and
  // unrepaired 1 + 0, so a tick that used only the latest report would give 200, 0 and 0.
  EXPECT_EQ(sample.packets, 400u) << "received and lost over both reports";
  EXPECT_EQ(sample.lost, 10u);
  EXPECT_EQ(sample.unrepaired, 1u);
  ASSERT_TRUE(sample.client_kbps);
  // Two reports of 250,000 bytes over 250 ms each: 500,000 bytes times 8 is 4,000,000 bits, and
  // over 500 ms that is 8000 kbps.
  EXPECT_DOUBLE_EQ(*sample.client_kbps, 500'000 * 8.0 / 500.0);
}

TEST(RateTickPlayerReport, TheDatagramReaderTakesThePlayersDatagrams) {
  using brindlet_msp::Direction;
  using brindlet_msp::TrackClass;
  boost::asio::io_context io;
  test_support::FakeSession s(io);
  s.add_track("voice", 3, TrackClass::audio, Direction::client_to_host);
  s.add_track("video.main", 1, TrackClass::video, Direction::host_to_client);
  std::vector<std::uint8_t> scratch;

  brindlet_player::net::ReceiverReport report;
  // The report names the video track it is about, though the Player sends it; the voice track, 3,
  // runs the other way.
  report.track = 1;
  report.interval_ms = 250;
  report.bytes = 40'000;
  report.packets_received = 30;
  report.packets_lost = 2;
  report.units_abandoned = 1;
  report.jitter_us = 800;
  handle_datagram(*s.shared, report.bytes_le(), scratch);
  {
    auto& video = *s.shared->video.at(1);
    std::lock_guard lock(video.mutex);
    ASSERT_TRUE(video.feedback.latest);
    EXPECT_EQ(video.feedback.latest->interval_ms, 250);
    EXPECT_EQ(video.feedback.received_bytes, 40'000u);
    // 30 received and 2 lost make the total of 32, while feedback_count holds just the 2 lost. The
    // jitter of 800 microseconds comes out as 0.8 ms.
    EXPECT_EQ(video.feedback.feedback_total, 32u);
    EXPECT_EQ(video.feedback.feedback_count, 2u);
    EXPECT_EQ(video.feedback.unrepaired, 1u);
    EXPECT_EQ(video.feedback.peer_delay_ms, 0.8);
  }

  const brindlet_player::video::PresentedFrame frame{100, 200, 77, 3'000, 1'000, 1};
  // The same acknowledgement is sent twice. With frame_acks still off it must leave no event, so
  // the one in the final list comes from the second call.
  handle_datagram(*s.shared, brindlet_player::net::frame_ack(1, frame), scratch);
  EXPECT_TRUE(s.events().empty()) << "frame acknowledgements not negotiated";
  s.shared->frame_acks = true;
  handle_datagram(*s.shared, brindlet_player::net::frame_ack(1, frame), scratch);

  brindlet_player::VoicePacket voice;
  voice.capture_us = 5'000;
  voice.seq = 9;
  voice.len = 2;
  voice.data[0] = 0xAA;
  voice.data[1] = 0xBB;
  std::array<std::uint8_t, brindlet_player::net::voice_datagram_max> out{};
  const auto n = brindlet_player::net::write_voice_datagram(3, voice, out);
  // Only the n bytes written are passed on. The buffer has the maximum size, and its zero tail
  // would otherwise be handed over as part of the datagram.
  handle_datagram(*s.shared, std::span(out).first(n), scratch);

  const auto events = s.events();
  ASSERT_EQ(events.size(), 2u);
  // The event puts the frame's third value, 77, ahead of 100 and 200, so its fields are not in the
  // order of PresentedFrame.
  EXPECT_EQ(events[0], (SessionEvent{event::FrameAck{"video.main", 1, 77, 100, 200, 3'000, 1'000, true, false}}));
  EXPECT_EQ(events[1], (SessionEvent{event::Voice{"voice", {0xAA, 0xBB}, 5'000, 9}}));
}

TEST(RateTickPlayerReport, TheControlReaderTakesThePlayersRecoveryRequests) {
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(io.get_executor(), DoorLimits::none());
  shared->offers = {{"video.main", brindlet_msp::TrackClass::video}};
  auto live = make_live(*shared, "video.main", brindlet_msp::TrackClass::video);
  ASSERT_TRUE(live);
  {
    // The track map is filled under tracks_mutex, with the number make_live gave rather than a
    // fixed one.
    std::lock_guard lock(shared->tracks_mutex);
    shared->video[live->number] = std::make_shared<VideoTrackState>("video.main", live->number);
  }
  using K = brindlet_player::video::RecoveryRequest::Kind;
  const auto frame_of = [&](const brindlet_player::video::RecoveryRequest& request) {
    const auto body = brindlet_player::net::recovery_body(live->number, request);
    // EXPECT, because the lambda returns a frame and ASSERT can only leave a function that returns
    // nothing.
    EXPECT_TRUE(body);
    return brindlet_reach::wire::ControlFrame{brindlet_player::net::recovery_frame_kind, 0,
                                              std::vector<std::uint8_t>(body->begin(), body->end())};
  };
  // A made-up time instead of the current one keeps the spacing exact: the requests come at 0, 1
  // and 3 seconds however slowly the test runs.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(on_control_frame(*shared, frame_of({K::Range, 100, 120}), t0));
  EXPECT_TRUE(on_control_frame(*shared, frame_of({K::KeyFrame, 0, 0}), t0 + 1s));
  // A lost range too long to name asks for a key frame instead.
  EXPECT_TRUE(on_control_frame(*shared, frame_of({K::Range, 100, 70'000}), t0 + 3s));
  // Takes events until the queue is empty, so an extra one would also break the comparison.
  std::vector<SessionEvent> events;
  while (auto e = shared->events->try_recv()) events.push_back(std::move(*e));
  // The range from 100 to 120 comes through as it is. The one from 100 to 70,000 spans 69,900 and
  // arrives as a Keyframe, equal to the event for the plain key frame request before it.
  EXPECT_EQ(events, (std::vector<SessionEvent>{event::Recovery{"video.main", Range{100, 120}},
                                               event::Recovery{"video.main", Keyframe{}},
                                               event::Recovery{"video.main", Keyframe{}}}));
}

}  // namespace
}  // namespace brindlet_msp_quic::session
