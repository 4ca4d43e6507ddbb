// The rate tick: what it reports to the controller, the program and the
// client, and the send rate it leaves in the connection's record.
#include "brindlet_msp_quic/rate_tick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/session.hpp"
#include "support/quiet_link.hpp"

namespace brindlet_msp_quic::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A controller that answers what the test tells it and keeps what it was told.
class ScriptedControl final : public brindlet_netctl::RateControl {
 public:
  // Each sample is kept before the answer goes back, so a test can check what the tick passed in.
  // The answer is whatever out holds at that moment: changing out between two ticks is how a test
  // plays a controller that has changed its mind.
  brindlet_netctl::RateOutput on_feedback(const brindlet_netctl::FeedbackSample& sample) override {
    samples.push_back(sample);
    return out;
  }
  brindlet_netctl::RateOutput output() const override { return out; }
  const brindlet_netctl::RateSettings& settings() const override { return settings_; }
  std::uint8_t loss_percent() const override { return 42; }
  // Fills three fields and leaves the others as the caller had them. The list of adaptations is
  // replaced, not appended to, so a snapshot that is used again does not pile up old entries.
  void snapshot_into(brindlet_netctl::RateSnapshot& s) const override {
    s.adaptations = history;
    s.output = out;
    s.settings = settings_;
  }
  brindlet_netctl::RateSnapshot snapshot() const override {
    brindlet_netctl::RateSnapshot s;
    snapshot_into(s);
    return s;
  }
  // The last element counts as the newest, so a test must put its adaptations into history oldest
  // first.
  std::optional<brindlet_netctl::Adaptation> latest_adaptation() const override {
    if (history.empty()) return std::nullopt;
    return history.back();
  }

  // The starting answer is 8000 kbit/s with 20 for parity. Of the three flags only the first,
  // smooth, is set; the tests below switch on trial and congested and later clear smooth.
  brindlet_netctl::RateOutput out{3.0, 8000, 20, true, false, false};
  std::vector<brindlet_netctl::Adaptation> history;
  std::vector<brindlet_netctl::FeedbackSample> samples;

 private:
  brindlet_netctl::RateSettings settings_;
};

// Collects the three kinds of output of a tick in the order they come, so that back() is the
// result of the latest tick.
struct Seen {
  std::vector<RateReport> stats;
  std::vector<Decision> decisions;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> frames;
  // The callbacks capture this, so the Seen object has to outlive the outputs built from it and
  // must not move meanwhile. Calling it again for each tick is fine, because all of them append to
  // the same vectors.
  TickOutputs outputs() {
    return {[this](const std::string&, const RateReport& r, std::uint8_t) { stats.push_back(r); },
            [this](const std::string&, const Decision& d) { decisions.push_back(d); },
            [this](std::uint8_t kind, std::span<const std::uint8_t> body) {
              // The body arrives as a span that owns nothing, so its bytes are copied here to be
              // still readable after the callback returns.
              frames.emplace_back(kind, std::vector<std::uint8_t>(body.begin(), body.end()));
            }};
  }
  std::size_t count(std::uint8_t kind) const {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](auto& f) { return f.first == kind; }));
  }
};

class RateTickTest : public ::testing::Test {
 protected:
  // Each test gets its own session and its own rate record, so a send rate written in one test
  // cannot show up in another.
  void SetUp() override {
    shared_ = std::make_shared<SessionShared>(io_.get_executor(), DoorLimits::none());
    shared_->rate = std::make_shared<brindlet_netctl::SharedSendRate>();
  }
  // Puts a track with a scripted controller into the session. The pointer is taken before the
  // move, since control is empty afterwards. The track owns the controller, so the returned
  // pointer is good only while the track lives and must not be deleted or used after the track is
  // gone.
  ScriptedControl* add_track(std::uint16_t number) {
    auto track = std::make_shared<VideoTrackState>("video.t" + std::to_string(number), number);
    auto control = std::make_unique<ScriptedControl>();
    auto* raw = control.get();
    track->controller = std::move(control);
    shared_->video[number] = track;
    return raw;
  }

  boost::asio::io_context io_;
  std::shared_ptr<SessionShared> shared_;
  RateTick tick_;
  Seen seen_;
  // Read once per test. Ticks are given t0_ plus an offset, so periods of seconds pass without any
  // waiting.
  Clock::time_point t0_ = Clock::now();
};

// Checks the layout byte by byte: 22 fixed bytes, then the text, whose length stands in byte 21.
// Numbers of two bytes have the low byte first.
TEST(TrackReport, TwentyTwoBytesAndTheTextUpTo200) {
  brindlet_netctl::RateSnapshot e;
  e.latest_rtt = 12.34;
  e.loss_fast = 0.0125;
  e.output.kbps = 6800;
  e.output.smooth = true;
  e.settings.ceiling_kbps = 8000;
  brindlet_netctl::Adaptation a;
  a.kind = brindlet_netctl::AdaptationKind::parity;
  a.reason = 5;
  e.adaptations = {a};
  // 200 characters is the longest text accepted, giving 22 + 200 = 222 bytes. One character more
  // yields no report at all rather than a shortened text.
  const auto body = track_report(9, e, std::string(200, 'x'));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 222u);
  EXPECT_EQ((*body)[0], 9);
  EXPECT_EQ((*body)[2], 1);
  EXPECT_EQ((*body)[3] & 1, 1);
  EXPECT_EQ((*body)[14] | ((*body)[15] << 8), 125);  // 0.0125 × 10,000
  // 12.34 × 10 is 123.4, and the fraction is lost in the whole number on the wire.
  EXPECT_EQ((*body)[16] | ((*body)[17] << 8), 123);  // 12.34 ms × 10
  EXPECT_EQ((*body)[18], 1);
  EXPECT_EQ((*body)[19], 5);
  EXPECT_EQ((*body)[21], 200);
  EXPECT_FALSE(track_report(9, e, std::string(201, 'x')));
  // With no adaptation, bytes 18 and 19 hold 255, which keeps that case apart from a real kind or
  // reason. A missing round-trip time is written as 0.
  e.adaptations.clear();
  e.latest_rtt.reset();
  const auto empty = track_report(9, e, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);
  EXPECT_EQ((*empty)[16], 0);
  EXPECT_EQ((*empty)[18], 255);
  EXPECT_EQ((*empty)[19], 255);
}

TEST_F(RateTickTest, ASessionWithoutVideoNeverWritesTheRateRecord) {
  // 777 is a marker: if the tick wrote anything to the record, even zero, it would be gone.
  shared_->rate->bytes_per_second = 777;
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), 777u);
}

TEST_F(RateTickTest, TheTotalFallsToZeroOnceTheLastTrackCloses) {
  add_track(1);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), brindlet_netctl::SharedSendRate::share_of(8000, 20));
  // Unlike a session that never had video, this one has already written a rate, so the next tick
  // must write zero or the old share would stay in force. The tick also drops what it kept for the
  // track, as tracks() shows.
  shared_->video.clear();
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 250ms);
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), 0u);
  EXPECT_EQ(tick_.tracks(), 0u);
}

// The first tick always makes a decision event, having nothing earlier to compare with. After that
// an event needs a change in bitrate, parity or pacing, while the track's published decision
// follows every flag.
TEST_F(RateTickTest, OnlyBitrateFecOrPacingChangesMakeADecisionEvent) {
  auto* control = add_track(1);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  ASSERT_EQ(seen_.decisions.size(), 1u);
  control->out.trial = true;  // second flag only
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 250ms);
  control->out.congested = true;  // third flag only
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 500ms);
  EXPECT_EQ(seen_.decisions.size(), 1u);
  // smooth is 1, trial is 2 and congested is 4, so all three together read 7 although neither of
  // the last two changes made an event.
  EXPECT_EQ(shared_->video[1]->decision.read().flags, 1 | 2 | 4) << "published all the same";
  // smooth is the pacing flag, so clearing it makes the second event. The reports do not depend on
  // changes: four ticks gave four.
  control->out.smooth = false;
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 750ms);
  EXPECT_EQ(seen_.decisions.size(), 2u);
  EXPECT_EQ(seen_.stats.size(), 4u);
}

TEST_F(RateTickTest, ReceivedRateNeedsTwoHundredMillisecondsOfFeedback) {
  add_track(1);
  auto& track = *shared_->video[1];
  struct Case {
    std::uint64_t interval_ms;
    std::optional<double> kbps;
  };
  // Bytes × 8 / milliseconds is kbit/s: 800,000 bits over 200 ms make 4000. The same bytes over
  // 150 ms give no rate, because the interval is too short.
  const Case cases[] = {{150, std::nullopt}, {200, 100'000.0 * 8 / 200}};
  auto now = t0_;
  for (const auto& c : cases) {
    {
      // The feedback is written under the track's mutex, and the block ends before the tick so
      // that the lock is not held across it.
      std::lock_guard lock(track.mutex);
      track.feedback.arrived = now;
      track.feedback.received_bytes = 100'000;
      track.feedback.interval_ms = c.interval_ms;
      track.feedback.peer_delay_ms = 4.0;
    }
    tick_.tick(*shared_, 20.0, seen_.outputs(), now);
    EXPECT_EQ(seen_.stats.back().received_kbps, c.kbps) << c.interval_ms;
    EXPECT_EQ(seen_.stats.back().peer_delay_ms, 4.0);
    now += 250ms;
  }
  // Feedback older than a second is not fresh: no received rate, no peer delay.
  {
    std::lock_guard lock(track.mutex);
    track.feedback.arrived = now - 1001ms;
    track.feedback.received_bytes = 100'000;
    // 250 ms would be long enough for a rate, so only the age of 1001 ms can be what suppresses
    // it.
    track.feedback.interval_ms = 250;
  }
  tick_.tick(*shared_, 20.0, seen_.outputs(), now);
  EXPECT_FALSE(seen_.stats.back().received_kbps);
  // The round-trip time is handed to the tick by its caller and does not come from the feedback,
  // so it survives when the feedback is stale.
  EXPECT_EQ(seen_.stats.back().rtt_ms, 20.0);
}

TEST_F(RateTickTest, TimingReportIs42BytesAndComesAfterASecond) {
  add_track(1);
  auto& stats = shared_->video[1]->stats;
  stats.frames_recent = 30;
  stats.encode.add(1000);
  stats.encode.add(3000);
  stats.partial_frames = 1;
  // The first tick only starts the period. At 999 ms nothing goes out yet; at exactly 1000 ms the
  // report does.
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 999ms);
  EXPECT_EQ(seen_.count(timing_report_kind), 0u);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 1000ms);
  ASSERT_EQ(seen_.count(timing_report_kind), 1u);
  // This reference points into seen_.frames, so it holds only as long as no further tick adds a
  // frame.
  const auto& body = std::find_if(seen_.frames.begin(), seen_.frames.end(), [](auto& f) { return f.first == 12; })->second;
  ASSERT_EQ(body.size(), 42u);
  EXPECT_EQ(body[3], 1);
  EXPECT_EQ(body[4], 30);
  EXPECT_EQ(body[6] | (body[7] << 8), 1000);  // ms since the state began
  // Two samples of 1000 and 3000 give an average of 4000 / 2 = 2000 and a maximum of 3000.
  EXPECT_EQ(body[18] | (body[19] << 8), 2000);  // encode average
  EXPECT_EQ(body[22] | (body[23] << 8), 3000);  // encode maximum
  // Sending the report empties the counters, so the next one covers its own period and counts
  // nothing twice.
  EXPECT_EQ(stats.frames_recent.load(), 0u);
  EXPECT_EQ(stats.encode.count.load(), 0u);
}

TEST_F(RateTickTest, ATrackReportGoesOutWithEachNewAdaptationUnlessItsTextIsTooLong) {
  auto* control = add_track(1);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  EXPECT_EQ(seen_.count(track_report_kind), 0u);  // nothing new, not yet 2 s
  brindlet_netctl::Adaptation a;
  a.sequence = 1;
  a.from = 8000;
  a.to = 6800;
  // A new sequence number is what triggers a report at once. At 500 ms the same adaptation is
  // still the latest and sends nothing; at 2250 ms, 2000 ms after the report at 250 ms, one goes
  // out without any new adaptation.
  control->history = {a};
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 250ms);
  EXPECT_EQ(seen_.count(track_report_kind), 1u);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 500ms);
  EXPECT_EQ(seen_.count(track_report_kind), 1u);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 2250ms);  // 2 s since the export
  EXPECT_EQ(seen_.count(track_report_kind), 2u);
}

TEST_F(RateTickTest, SendingRateAndPacketsComeFromTheSinksCounters) {
  auto* control = add_track(1);
  auto& stats = shared_->video[1]->stats;
  // This tick records the counters at zero as the baseline. The next one takes the difference over
  // the time between them: 250,000 bytes × 8 / 250 ms = 8000 kbit/s.
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_);
  stats.bytes_sent = 250'000;
  stats.packets_sent = 200;
  stats.note_queue_delay(1500);
  tick_.tick(*shared_, 20.0, seen_.outputs(), t0_ + 250ms);
  const auto& r = seen_.stats.back();
  ASSERT_TRUE(r.sending_kbps);
  EXPECT_NEAR(*r.sending_kbps, 8000.0, 1e-6);
  EXPECT_EQ(r.packets_sent, 200u);
  EXPECT_EQ(r.queue_delay, 1500us);
  // The largest delay is taken out when it is reported, so each report shows the worst delay since
  // the one before.
  EXPECT_EQ(stats.max_queue_delay.load(), 0u);
  // The controller and the program must be told the same rate, so the two values are compared
  // exactly.
  EXPECT_EQ(control->samples.back().sent_kbps, r.sending_kbps);
}

// A link that reports a fixed round-trip time and does nothing else.
class RoundTripLink final : public test_support::QuietLink {
 public:
  RoundTripLink(Kind kind, std::optional<std::chrono::nanoseconds> rtt) : QuietLink(kind), rtt_(rtt) {}
  std::optional<std::chrono::nanoseconds> round_trip() const override { return rtt_; }

 private:
  std::optional<std::chrono::nanoseconds> rtt_;
};

// Uses the form of tick that takes no round-trip time and asks the session's link instead. A link
// that knows none must lead to an empty value in both the report and the sample, never to zero:
// 23,500 µs becomes 23.5 ms, and nothing stays nothing.
TEST_F(RateTickTest, ATickOverTheSessionsLinkPassesItsRoundTripOn) {
  struct Case {
    binding::Link::Kind kind;
    std::optional<std::chrono::nanoseconds> rtt;
    std::optional<double> rtt_ms;
  };
  const Case cases[] = {
      {binding::Link::Kind::Quic, 23'500us, 23.5},
      {binding::Link::Kind::Quic, std::nullopt, std::nullopt},
      {binding::Link::Kind::Carrier, std::nullopt, std::nullopt},
  };
  auto* control = add_track(1);
  auto now = t0_;
  for (const auto& c : cases) {
    // Only the binding is replaced from case to case. The track and its controller stay, so the
    // samples add up and back() is the one for this case.
    shared_->binding = std::make_shared<Binding>(std::make_shared<RoundTripLink>(c.kind, c.rtt), nullptr,
                                                 DatagramPrefix{}, 1200);
    tick_.tick(*shared_, seen_.outputs(), now);
    ASSERT_FALSE(seen_.stats.empty());
    EXPECT_EQ(seen_.stats.back().rtt_ms, c.rtt_ms);
    ASSERT_FALSE(control->samples.empty());
    EXPECT_EQ(control->samples.back().rtt_ms, c.rtt_ms);
    now += 250ms;
  }
}

// Zero means that nothing has been measured yet. The smoothed value wins even when the latest is
// lower, as with 7 ms against 5 ms.
TEST(QuicRoundTrip, SmoothedElseLatestElseNothing) {
  struct Case {
    std::chrono::nanoseconds smoothed, latest;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {7ms, 5ms, 7ms},
      {0ns, 5ms, 5ms},
      {0ns, 0ns, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(binding::quic_round_trip(c.smoothed, c.latest), c.expected);
}

}  // namespace
}  // namespace brindlet_msp_quic::session
