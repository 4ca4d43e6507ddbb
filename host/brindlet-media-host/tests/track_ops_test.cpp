// Tier moves without a gap, seeks, closing a track on the transport, and the status
// objects of the table's events.
#include <gtest/gtest.h>

#include "brindlet_pipeline/runner_events.hpp"
#include "support/rig.hpp"

namespace brindlet_media_host {
namespace {

using namespace testing;

struct Ops : ::testing::Test {
  void SetUp() override {
    (void)rig.table->with([&](bp::Tracks& t) { return t.subscribe(rig.id, "video.main"); });
    // The subscription above leaves its own entries in the log, and the tests compare the log as a
    // whole. The peer's messages are not cleared, so subscribing must send none.
    rig.calls->clear();
  }
  // Asks for a move away from video.main with a fixed reason. The lambda captures the tier steps
  // by value, so it holds its own copy of the handle while move_track uses it.
  std::optional<MovedTrack> move(const std::string& tier) {
    auto steps = three_tiers();
    DescribeTier describe = [steps](const std::string& t) { return steps->settings(t); };
    return move_track(*rig.table, rig.id, rig.offered, *rig.sender, describe, "video.main", tier, "moved to a lower tier");
  }
  Rig rig;
};

TEST_F(Ops, AMoveOpensTheNewTrackFirstAndSendsExactlyOneTrackClosed) {
  auto moved = move("main_720");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->track, "video.main_720");
  EXPECT_EQ(moved->settings.height, 720u);
  // The whole sequence is compared, so closing the old track before opening the new one fails here
  // even though both end with the same track open.
  EXPECT_EQ(*rig.calls, (Calls{"open 7 video.main_720", "close 7 video.main"}));
  // The message carries id 1, the id of the track being left, and not that of the new one.
  EXPECT_EQ(rig.peer->sent, (std::vector<ControlMessage>{TrackClosed{"video.main", 1, "moved to a lower tier"}}));
}

TEST_F(Ops, MovesThatDoNothing) {
  EXPECT_FALSE(move("main"));         // the tier it watches
  EXPECT_FALSE(move("main_360"));     // not offered
  // Offering the tier gets it past the offer check, so the next refusal has to come from the
  // missing settings.
  rig.offered.push_back({"video.main_360", ""});
  EXPECT_FALSE(move("main_360"));     // no settings
  // This tier is offered and has settings, so the attempt gets as far as opening the track and
  // fails there.
  rig.video->refuse.insert("video.main_720");
  EXPECT_FALSE(move("main_720"));     // the new subscription fails
  EXPECT_TRUE(rig.peer->sent.empty());
  // A failed open must leave the old track alone: no close call, no message to the viewer, and
  // video.main still known to the sender.
  EXPECT_TRUE(rig.calls_starting("close").empty());
  EXPECT_TRUE(rig.sender->track_id("video.main"));
}

TEST_F(Ops, SeekOfAnUnofferedTrackIsRefused404) {
  auto out = seek(*rig.table, rig.id, rig.offered, *rig.sender, "video.secret", true, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SeekFailure::no_such_track);
  EXPECT_EQ(rig.peer->sent, (std::vector<ControlMessage>{
                                TrackRefused{"video.secret", 404, "no_such_track", "not offered to this session"}}));
  // The offer is checked before any source is touched, so the running video.main is neither closed
  // nor reopened.
  EXPECT_TRUE(rig.calls->empty());
}

TEST_F(Ops, SeekToThePastStartsBehindAndTellsTheViewerWhere) {
  // The source will report 777 as the place where it really starts, which differs from the
  // requested 0. The viewer must be told the real one.
  rig.video->past_from = 777;
  auto out = seek(*rig.table, rig.id, rig.offered, *rig.sender, "video.main", true, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<SeekBehind>(*out).from_us, 777u);
  // Position 0 reaches the source as 1, while the 5000 of the next test is passed on unchanged.
  EXPECT_EQ(rig.video->past_asked, (std::vector<std::uint64_t>{1}));
  // The id is read after the seek because the track was closed and opened again, and the notice
  // must name the track as it is now open.
  const auto id = rig.sender->track_id("video.main");
  ASSERT_TRUE(id);
  EXPECT_EQ(rig.peer->sent, (std::vector<ControlMessage>{TrackClosed{"video.main", 1, "shifted"},
                                                         NoticeBehind{"video.main", *id, 777}}));
}

TEST_F(Ops, SeekWithNothingKeptReopensLive) {
  auto out = seek(*rig.table, rig.id, rig.offered, *rig.sender, "video.main", true, 5000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SeekFailure::nothing_kept);
  // The running track is closed before the past is tried. When that fails, live is opened again,
  // so the viewer keeps a picture although seek returns an error.
  EXPECT_EQ(*rig.calls, (Calls{"close 7 video.main", "open_past 7 video.main 5000", "open 7 video.main"}));
  const auto refused = rig.peer->of<TrackRefused>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 409);
  EXPECT_EQ(refused[0].error, "nothing_kept");
  EXPECT_EQ(refused[0].message, "refused: nothing kept of video.main (nothing_kept)");
}

TEST_F(Ops, AFailedLiveReopenAfterAFailedSeekIsToldToTheViewer) {
  // Lets the seek into the past fail first and then fails the live open that follows it, so both
  // refusals must arrive, in that order.
  rig.video->refuse_live_after_past.insert("video.main");
  auto out = seek(*rig.table, rig.id, rig.offered, *rig.sender, "video.main", true, 5000);
  ASSERT_FALSE(out);
  const auto refused = rig.peer->of<TrackRefused>();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].error, "nothing_kept");
  EXPECT_EQ(refused[1], (TrackRefused{"video.main", 503, "unavailable", "refused: no room for video.main (busy)"}));
}

TEST_F(Ops, SeekToLiveThatFailsIsRefused503) {
  // The fixture already holds video.main, so this refusal affects only the reopening done by the
  // seek.
  rig.video->refuse.insert("video.main");
  auto out = seek(*rig.table, rig.id, rig.offered, *rig.sender, "video.main", false, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SeekFailure::unavailable);
  EXPECT_EQ(rig.peer->of<TrackRefused>().at(0).status, 503);
  // The close goes out before the reopening is tried, so the viewer gets it even though the seek
  // fails. Its reason is "live" here and "shifted" for a seek into the past.
  EXPECT_EQ(rig.peer->of<TrackClosed>().at(0).reason, "live");
}

TEST(ControlSenderTest, ClosingATrackThatIsNotOpenSendsNothing) {
  auto peer = std::make_shared<RecordingPeer>();
  ControlSender sender(peer);
  EXPECT_FALSE(sender.close_track("audio", "unsubscribed"));
  EXPECT_TRUE(peer->sent.empty());
}

TEST(ControlSenderTest, ClosingGivesTheRateBackAndNeverGoesBelowZero) {
  // The reserved bytes per second before the close, the track's rate, and what must be left
  // afterwards.
  struct Case {
    std::uint64_t reserved;
    std::uint32_t kbps;
    std::uint8_t fec;
    std::uint64_t left;
  };
  // 8000 kbps at 20% FEC: 8000 × 1000 × 0.125 × 1.2 = 1,200,000 bytes/s.
  const Case cases[] = {{2'000'000, 8000, 20, 800'000},
                        {1'200'000, 8000, 20, 0},
                        {1'000'000, 8000, 20, 0},
                        {0, 8000, 20, 0},
                        {500'000, 0, 0, 500'000},
                        {5'000'000, 4'000'000'000u, 255, 0}};
  // Row one leaves 2,000,000 - 1,200,000 = 800,000. Row three holds less than the track's share
  // and must stop at 0, where a plain unsigned subtraction would wrap to a huge number. In the
  // last row the rate is 500,000,000,000 bytes/s even before FEC, which does not fit in 32 bits.
  for (const Case& c : cases) {
    auto peer = std::make_shared<RecordingPeer>();
    ControlSender sender(peer);
    auto rate = std::make_shared<SenderRate>();
    rate->set(c.kbps, c.fec);
    sender.track_opened("video.main", 3, rate);
    // Set after track_opened, so that opening the track cannot change the starting amount of the
    // case.
    sender.reserved_rate() = c.reserved;
    ASSERT_TRUE(sender.close_track("video.main", "unsubscribed"));
    EXPECT_EQ(sender.reserved_rate().load(), c.left) << c.reserved << " " << c.kbps;
    EXPECT_TRUE(rate->closed());
    EXPECT_EQ(peer->sent, (std::vector<ControlMessage>{TrackClosed{"video.main", 3, "unsubscribed"}}));
  }
}

TEST(Status, ObjectsOfTheTableEvents) {
  using namespace bp;
  const SessionId s{7};
  const TrackName video = *TrackName::parse("video.main");
  // The 4 comes out as "pipeline" and the 7 as "removed"; the 2 and the 0 do not appear in the
  // object.
  auto transition = std::make_shared<PipelineEvent>(
      PipelineEvent{4, 2, 0, PipelineEventKind{PipelineEventKind::OutletRemoved{7, "closed"}}});
  struct Case {
    TrackEvent event;
    std::string text;
  };
  // The texts are compared exactly, so the keys must come out sorted by name. A refusal without a
  // track writes "track":null and does not drop the key.
  const std::vector<Case> cases = {
      {track_event::Session{s, Transition{SessionPhase::Admitted, SessionPhase::Streaming, transition_reason::Subscribed{}}},
       R"j({"event":"session","from":"Admitted","reason":"Subscribed","session":7,"to":"Streaming"})j"},
      {track_event::Subscribed{s, video, TrackMedia{RecordsMedia{0}}},
       R"j({"event":"track","session":7,"subscribed":true,"track":"video.main"})j"},
      {track_event::Unsubscribed{s, video, "rights"},
       R"j({"cause":"rights","event":"track","session":7,"subscribed":false,"track":"video.main"})j"},
      {track_event::RightsChanged{s, Role::viewer, 2, {}}, R"j({"event":"rights","role":"Viewer","session":7})j"},
      {track_event::Refused{s, std::nullopt, Refusal{"rights", "no", std::nullopt}},
       R"j({"code":"rights","event":"refused","message":"no","session":7,"track":null})j"},
      {track_event::Track{family_event::HoldsBack{s, video}},
       R"j({"event":"holds_back","session":7,"track":"video.main"})j"},
      {track_event::Track{family_event::Failed{video, {s, SessionId{9}}, "encoder gone"}},
       R"j({"event":"track_failed","reason":"encoder gone","sessions":[7,9],"track":"video.main"})j"},
      {track_event::Track{family_event::Pipeline{video, transition}},
       R"j({"cause":"closed","event":"pipeline","pipeline":4,"removed":7,"track":"video.main"})j"},
  };
  for (const Case& c : cases) {
    auto o = to_status(c.event);
    ASSERT_TRUE(o) << c.text;
    EXPECT_EQ(o->dump(), c.text);
  }
  // Some events have no status object, so callers of to_status must handle an empty result.
  EXPECT_FALSE(to_status(track_event::Track{family_event::SubscriberLost{s, video, "gone"}}));
}

class Subscriber final : public bp::RecordsSender {
 public:
  // The list behind got is borrowed and must outlive the subscriber. An empty answer means every
  // send succeeds.
  explicit Subscriber(std::optional<bp::OutletError> answer, std::vector<std::string>* got)
      : answer_(std::move(answer)), got_(got) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& r) override {
    // Stored before the answer is given, so the list counts attempts, including those that fail.
    got_->emplace_back(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    if (answer_) return std::unexpected(*answer_);
    return {};
  }

 private:
  std::optional<bp::OutletError> answer_;
  std::vector<std::string>* got_;
};

TEST(Publish, EventsGoToSubscribersInKeyOrderAndFailingOnesAreRemoved) {
  Rig rig;
  rig.settings->track_events = true;
  auto subs = std::make_shared<StatusSubscribers>();
  std::vector<std::string> got1, got2, got3;
  subs->subscribers[3] = {std::nullopt, "c", std::make_unique<Subscriber>(std::nullopt, &got3)};
  subs->subscribers[1] = {11, "a", std::make_unique<Subscriber>(bp::OutletError::queue_full(), &got1)};
  subs->subscribers[2] = {std::nullopt, "b", std::make_unique<Subscriber>(bp::OutletError::peer_gone(), &got2)};
  rig.settings->status_subscribers = subs;
  (void)rig.table->with([&](bp::Tracks& t) { return t.subscribe(rig.id, "audio"); });
  std::vector<StatusObject> sunk;
  publish_track_events(*rig.table, *rig.settings, [&](const StatusObject& o) { sunk.push_back(o); },
                       [] { return std::uint64_t{42}; });
  // The first subscription: a "track" object, then the session's move to Streaming.
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0]["event"], "track");
  EXPECT_EQ(sunk[1]["event"], "session");
  EXPECT_EQ(sunk[1]["reason"], "Subscribed");
  EXPECT_EQ(got1.size(), 2u);  // a full queue loses the record, not the subscriber
  EXPECT_EQ(got2.size(), 1u);  // removed at its first failure
  EXPECT_EQ(got3.size(), 2u);
  EXPECT_EQ(got3[0], sunk[0].dump());
  // Keys 1 and 3 remain: a full queue is survived, a peer that is gone is not.
  EXPECT_EQ(subs->subscribers.size(), 2u);
  ASSERT_EQ(subs->failures.size(), 1u);
  EXPECT_EQ(subs->failures[0].key, 2u);
  EXPECT_EQ(subs->failures[0].name, "b");
  EXPECT_EQ(subs->failures[0].error, "peer gone");
}

TEST(Publish, OffLeavesTheEventsQueuedAndAHoldsBackMarkReachesTheBudget) {
  Rig rig;
  (void)rig.table->with([&](bp::Tracks& t) { return t.subscribe(rig.id, "audio"); });
  std::vector<StatusObject> sunk;
  auto sink = [&](const StatusObject& o) { sunk.push_back(o); };
  publish_track_events(*rig.table, *rig.settings, sink, [] { return std::uint64_t{1}; });
  EXPECT_TRUE(sunk.empty());
  // With track_events off, publishing returns without draining the table, so both events of the
  // subscription are still there for later.
  EXPECT_EQ(rig.table->with([](bp::Tracks& t) { return t.events().size(); }), 2u);

  rig.settings->track_events = true;
  rig.settings->budget = std::make_shared<brindlet_netctl::SharedBudget>(brindlet_netctl::BudgetRecord{},
                                                                         brindlet_netctl::BudgetStore{},
                                                                         brindlet_netctl::BudgetConfig{});
  // Placed on the video source and not in the table's queue, so publishing has to collect it from
  // there.
  rig.video->pending.push_back(bp::family_event::HoldsBack{rig.id, *bp::TrackName::parse("video.main")});
  publish_track_events(*rig.table, *rig.settings, sink, [] { return std::uint64_t{1}; });
  // The two events kept from before plus the mark.
  EXPECT_EQ(sunk.size(), 3u);
  EXPECT_TRUE(rig.settings->budget->take_holds_back(7, "video.main"));
}

}  // namespace
}  // namespace brindlet_media_host
