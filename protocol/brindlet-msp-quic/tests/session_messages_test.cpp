// The control reader's decisions, frame by frame, at chosen instants: the
// subscribe budget, recoveries through the throttle, the pause guard and the
// protocol errors that close with code 4. The same code runs on the wire in
// session_test.cpp.
#include "brindlet_msp_quic/session_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp_quic::session {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
const Clock::time_point session_messages_t0 = Clock::time_point{} + std::chrono::hours(2);

// Builds the parsed frame directly, without the length field of the wire. The body is not checked,
// so tests can pass broken JSON.
brindlet_reach::wire::ControlFrame json(std::uint8_t kind, std::string_view body, std::uint8_t flags = 0) {
  return {kind, flags, Bytes(body.begin(), body.end())};
}

// The body holds the track number in two bytes, the request kind in one, then first and last in
// four each: 2 + 1 + 4 + 4 = 11. The buffer has at least 11 bytes while the fields are stored, so
// the writes stay in bounds, and only then is it cut to the wanted size. Size 3 gives a key frame
// request without a range; 2 and 10 give truncated bodies.
brindlet_reach::wire::ControlFrame recovery_body(std::uint16_t track, std::uint8_t kind, std::uint32_t first = 0,
                                                 std::uint32_t last = 0, std::size_t size = 11) {
  Bytes b(std::max<std::size_t>(size, 11));
  brindlet_msp::store_u16(b.data(), track);
  b[2] = kind;
  brindlet_msp::store_u32(b.data() + 3, first);
  brindlet_msp::store_u32(b.data() + 7, last);
  b.resize(size);
  return {7, 0, b};
}

class SessionMessages : public ::testing::Test {
 protected:
  // Replaces the whole session state, so budgets, events and frames start afresh. The tracks are
  // only offered here; a test that needs one open calls open_video after this.
  void build(DoorLimits limits) {
    shared_ = std::make_shared<SessionShared>(io_.get_executor(), limits);
    shared_->offers = {{"video.a", brindlet_msp::TrackClass::video}, {"video.b", brindlet_msp::TrackClass::video}};
  }
  // make_live gives the track its number, which is the key that recovery frames use to find the
  // video state.
  std::shared_ptr<VideoTrackState> open_video(std::string_view name) {
    auto live = make_live(*shared_, name, brindlet_msp::TrackClass::video);
    EXPECT_TRUE(live.has_value());
    auto state = std::make_shared<VideoTrackState>(std::string(name), live->number);
    std::lock_guard lock(shared_->tracks_mutex);
    shared_->video[live->number] = state;
    return state;
  }
  // Takes the events out of the channel, so each check covers only what came since the previous
  // call.
  std::vector<SessionEvent> events() {
    std::vector<SessionEvent> out;
    while (auto e = shared_->events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    while (auto f = shared_->control->take()) out.push_back(std::move(*f));
    return out;
  }
  // Times count from the common start. The result is false when the frame makes the session close.
  bool at(int ms, const brindlet_reach::wire::ControlFrame& f) { return on_control_frame(*shared_, f, session_messages_t0 + milliseconds(ms)); }

  boost::asio::io_context io_;
  std::shared_ptr<SessionShared> shared_;
};

const Bytes close4(std::begin(protocol_close_frame), std::end(protocol_close_frame));

TEST_F(SessionMessages, SubscribeBudgetOfTwoDropsTheThirdSilently) {
  DoorLimits limits;
  limits.subscribe_limit = 2;
  build(limits);
  EXPECT_TRUE(at(0, json(3, R"({"track":"video.a"})")));
  EXPECT_TRUE(at(10, json(3, R"({"track":"video.a","video":{"fps":30}})")));
  // Over budget is not a protocol error: the call still returns true, but the request leaves no
  // event, no table entry and no reply.
  EXPECT_TRUE(at(20, json(3, R"({"track":"video.b"})")));
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(shared_->limits.subscribes_dropped, 1u);
  // The table keeps the last admitted request of each name.
  ASSERT_EQ(shared_->subscriptions.size(), 1u);
  EXPECT_EQ(shared_->subscriptions.at("video.a").video->fps, 30u);
  // One second after the first subscribe the budget is fresh, so the same request now passes.
  EXPECT_TRUE(at(1000, json(3, R"({"track":"video.b"})")));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SessionMessages, TemporalLayersApplyAtOnce) {
  build(DoorLimits::none());
  auto a = open_video("video.a");
  EXPECT_TRUE(at(0, json(3, R"({"track":"video.a","video":{"temporal_layers":0}})")));
  // A request for 0 layers is raised to 1, the lowest value the track is given.
  EXPECT_EQ(a->max_temporal_layer.load(), 1);
  EXPECT_TRUE(at(0, json(3, R"({"track":"video.a","video":{"temporal_layers":3}})")));
  EXPECT_EQ(a->max_temporal_layer.load(), 3);
}

TEST_F(SessionMessages, RangesMergeAndARangeWhileAKeyframeIsPendingIsDropped) {
  build(DoorLimits::webtransport());  // key frames 500 ms apart, ranges 50 ms
  auto a = open_video("video.a");
  EXPECT_TRUE(at(0, recovery_body(a->number, 2, 1, 2)));
  EXPECT_TRUE(at(10, recovery_body(a->number, 2, 5, 9)));
  EXPECT_TRUE(at(20, recovery_body(a->number, 2, 7, 12)));
  // Only the first range went out. The next two, 10 and 20 ms later, fall within the 50 ms
  // interval and wait as one merged range.
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Recovery{"video.a", Range{1, 2}}}));
  // Released by the next frame after the interval, whatever that frame is.
  EXPECT_TRUE(at(60, json(5, R"({"track":"x"})")));
  // The release comes ahead of the event of the frame that set it off.
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Recovery{"video.a", Range{5, 12}}, event::Unsubscribe{"x"}}));

  EXPECT_TRUE(at(100, recovery_body(a->number, 1, 0, 0, 3)));
  EXPECT_TRUE(at(110, recovery_body(a->number, 1, 0, 0, 3)));  // held back
  EXPECT_TRUE(at(700, recovery_body(a->number, 2, 20, 30)));  // a key frame is pending: dropped
  // The first key frame was granted at 100 ms; the second had to wait until 600 ms and went out
  // with the frame at 700. The range 20 to 30 is not among them.
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Recovery{"video.a", Keyframe{}}, event::Recovery{"video.a", Keyframe{}}}));
  // At 2000 ms every interval has passed, so a range that had been kept would come out now.
  release_due(*shared_, session_messages_t0 + milliseconds(2000));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(frames().empty());
}

TEST_F(SessionMessages, RecoveryForATrackNotOpenIsIgnored) {
  build(DoorLimits::none());
  EXPECT_TRUE(at(0, recovery_body(9, 1, 0, 0, 3)));
  EXPECT_TRUE(events().empty());
  // A request for an unknown track must not become the target either, since a held-back key frame
  // is later sent to that target.
  EXPECT_FALSE(shared_->recovery_target.set);
}

TEST_F(SessionMessages, SessionWideKeyframeGrantsTheFirstTrackAndHoldsTheSecond) {
  build(DoorLimits::webtransport());
  open_video("video.a");
  auto b = open_video("video.b");
  // A request without a track goes to the open video tracks in turn, and all of them share one
  // throttle. The first uses up the grant and the second falls within its interval.
  EXPECT_TRUE(at(0, json(9, R"({"action":"keyframe"})")));
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Recovery{"video.a", Keyframe{}}}));
  // The held-back one goes to the last recovery target, here none yet.
  release_due(*shared_, session_messages_t0 + milliseconds(600));
  EXPECT_TRUE(events().empty());
  // The release at 600 ms counts as a grant: 500 ms later the next is granted.
  EXPECT_TRUE(at(1100, recovery_body(b->number, 1, 0, 0, 3)));
  // Held back until 1100 + 500 = 1600 ms. At 1599 only the event granted at 1100 is there, and one
  // millisecond later the waiting one goes to video.b.
  EXPECT_TRUE(at(1150, recovery_body(b->number, 1, 0, 0, 3)));
  release_due(*shared_, session_messages_t0 + milliseconds(1599));
  EXPECT_EQ(events().size(), 1u);
  release_due(*shared_, session_messages_t0 + milliseconds(1600));
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Recovery{"video.b", Keyframe{}}}));
}

TEST_F(SessionMessages, PauseWithinTheGuardChangesNothingLaterItResendsConfigs) {
  build(DoorLimits::webtransport());
  auto a = open_video("video.a");
  open_video("video.b");  // never configured: nothing to re-send
  {
    std::lock_guard lock(a->mutex);
    brindlet_msp::TrackConfig config;
    config.track = "video.a";
    config.id = a->number;
    a->config = config;
  }
  EXPECT_TRUE(at(0, json(9, R"({"action":"resume"})")));
  // Only 100 ms after the resume, so the 500 ms guard swallows it: no event, no paused flag, just
  // the counter. The one at 600 ms is past the guard and takes effect.
  EXPECT_TRUE(at(100, json(9, R"({"action":"pause"})")));
  EXPECT_FALSE(shared_->paused.load());
  EXPECT_EQ(shared_->limits.pauses_ignored, 1u);
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Resumed, std::nullopt}}}));
  EXPECT_TRUE(at(600, json(9, R"({"action":"pause"})")));
  EXPECT_TRUE(shared_->paused.load());
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Paused, std::nullopt}}}));
  auto sent = frames();
  // The single frame is video.a's config; a track without a config is skipped.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], 4);  // TrackConfig
  auto config = brindlet_msp::TrackConfig::deserialize(std::string_view(reinterpret_cast<const char*>(sent[0].data() + 4), sent[0].size() - 4));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->track, "video.a");
}

TEST_F(SessionMessages, TrackControlMarksTheTrackAndIsPassedOn) {
  build(DoorLimits::none());
  auto a = open_video("video.a");
  EXPECT_TRUE(at(0, json(9, R"({"track":"video.a","action":"pause"})")));
  EXPECT_TRUE(a->paused.load());
  // A name that matches no open track is still passed on as an event and does not close the
  // session.
  EXPECT_TRUE(at(0, json(9, R"({"track":"nothing","action":"keyframe"})")));
  // The same message may come as an array of track and action instead of an object.
  EXPECT_TRUE(at(0, json(9, R"(["video.a","resume"])")));
  EXPECT_FALSE(a->paused.load());
  EXPECT_EQ(events(), (std::vector<SessionEvent>{event::TrackControl{"video.a", brindlet_msp::TrackAction::pause},
                                                  event::TrackControl{"nothing", brindlet_msp::TrackAction::keyframe},
                                                  event::TrackControl{"video.a", brindlet_msp::TrackAction::resume}}));
}

TEST_F(SessionMessages, ProtocolErrorsCloseWithCodeFour) {
  struct Case {
    const char* name;
    brindlet_reach::wire::ControlFrame frame;
    bool closes;
  };
  // Flag 0x80 lets a receiver skip a kind it does not know; without it the same kind is an error.
  // A range needs all 11 bytes, so 10 is too short, while a key frame needs only the first 3 and
  // ignores what follows.
  const Case cases[] = {
      {"kind 40 with flags 0x80", json(40, "", 0x80), false},
      {"kind 40 with flags 0", json(40, ""), true},
      {"kind-7 body of 2 bytes", recovery_body(1, 1, 0, 0, 2), true},
      {"kind-7 request kind 3", recovery_body(1, 3, 0, 0, 3), true},
      {"range of 10 bytes", recovery_body(1, 2, 1, 2, 10), true},
      {"range with first > last", recovery_body(1, 2, 3, 2), true},
      {"keyframe with trailing bytes", recovery_body(1, 1, 0, 0, 11), false},
      {"Subscribe with trailing text", json(3, R"({"track":"a"} x)"), true},
      {"Unsubscribe without track", json(5, "{}"), true},
      {"TrackControl without action", json(9, R"({"track":"a"})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing flag stays set once raised, so each case needs a new session.
    build(DoorLimits::none());
    EXPECT_EQ(at(0, c.frame), !c.closes);
    EXPECT_EQ(shared_->closing.load(), c.closes);
    // A closing case must queue exactly the one close frame, and a tolerated one must send
    // nothing.
    EXPECT_EQ(frames(), c.closes ? std::vector<Bytes>{close4} : std::vector<Bytes>{});
    // Even the accepted key frame gives no event, because track 1 is not open in a freshly built
    // session.
    EXPECT_TRUE(events().empty());
  }
}

}  // namespace
}  // namespace brindlet_msp_quic::session
