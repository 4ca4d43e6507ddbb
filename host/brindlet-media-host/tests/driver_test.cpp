// The driver's requests, end handling and path classification.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/rig.hpp"

namespace brindlet_media_host {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A plain live subscription: the second field is the time to seek to, and none means live.
request::Subscribe subscribe(std::string track) { return {std::move(track), std::nullopt, {}}; }

// Requests go in through handle(), and the rig records what comes out: messages to the viewer in
// peer, calls to the families in calls, and events by name.
TEST(Driver, AnUnofferedTrackIsRefusedAndNothingIsSubscribed) {
  Rig rig;
  rig.started().handle(subscribe("audio.other"));
  ASSERT_EQ(rig.peer->of<TrackRefused>().size(), 1u);
  EXPECT_EQ(rig.peer->of<TrackRefused>()[0],
            (TrackRefused{"audio.other", 404, "no_such_track", "not offered to this session"}));
  EXPECT_TRUE(rig.calls_starting("open").empty());
  // The request is still reported as an event although it was refused.
  EXPECT_EQ(rig.events_named("subscribe").size(), 1u);
}

// Several kinds share one answer, so the viewer cannot tell them apart: a bad name and a missing
// family are both 404, while Transport, NotAdmitted and NoSession are all 422. refusal_for is
// called directly, without a session.
TEST(Driver, ASubscriptionFailureIsAnsweredWithItsStatusAndCode) {
  struct Case {
    bp::TrackError::Kind kind;
    std::uint16_t status;
    std::string_view code;
  };
  const Case cases[] = {
      {bp::TrackError::Kind::BadTrackName, 404, "no_such_track"},
      {bp::TrackError::Kind::NoFamily, 404, "no_such_track"},
      {bp::TrackError::Kind::Refused, 403, "refused"},
      {bp::TrackError::Kind::Transport, 422, "unavailable"},
      {bp::TrackError::Kind::AlreadySubscribed, 409, "already_subscribed"},
      {bp::TrackError::Kind::NotAdmitted, 422, "unavailable"},
      {bp::TrackError::Kind::NoSession, 422, "unavailable"},
  };
  for (const Case& c : cases) {
    bp::TrackError e;
    e.kind = c.kind;
    EXPECT_EQ(refusal_for(e), (std::pair<std::uint16_t, std::string_view>{c.status, c.code})) << e.display();
  }
}

TEST(Driver, AFamilyRefusalReachesTheViewerAs403WithTheTableText) {
  Rig rig;
  // Makes the audio family turn down the open, so the refusal comes from the family and not from
  // the check of offered tracks.
  rig.audio->refuse.insert("audio");
  rig.started().handle(subscribe("audio"));
  ASSERT_EQ(rig.peer->of<TrackRefused>().size(), 1u);
  const TrackRefused r = rig.peer->of<TrackRefused>()[0];
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error, "refused");
  EXPECT_EQ(r.message, "refused: no room for audio (busy)");
}

// Asking again for an open track is not answered with the 409 of AlreadySubscribed. The family is
// not opened twice, and the viewer just gets the configuration again.
TEST(Driver, ASecondSubscribeResendsTheConfigurationOnly) {
  Rig rig;
  MediaDriver& d = rig.started();
  d.handle(subscribe("audio"));
  d.handle(subscribe("audio"));
  EXPECT_EQ(rig.calls_starting("open").size(), 1u);
  EXPECT_EQ(rig.peer->resent, (std::vector<std::string>{"audio"}));
  EXPECT_TRUE(rig.peer->of<TrackRefused>().empty());
}

// The join's own subscription to a track the join already opened sends no
// second configuration; the same subscription asked again later does.
TEST(Driver, TheJoinsOwnSubscriptionToAnOpenTrackIsNotConfiguredAgain) {
  Rig rig;
  MediaDriver& d = rig.started();
  d.handle(subscribe("audio"));
  auto from_hello = subscribe("audio");
  // The flag belongs to this one request. The next subscribe without it resends the configuration
  // as usual.
  from_hello.from_hello = true;
  d.handle(from_hello);
  EXPECT_TRUE(rig.peer->resent.empty());
  d.handle(subscribe("audio"));
  EXPECT_EQ(rig.peer->resent, (std::vector<std::string>{"audio"}));
  EXPECT_EQ(rig.calls_starting("open").size(), 1u);
}

TEST(Driver, ASeekRequestAtZeroAsksTheFamilyForTime1AndReportsTheShift) {
  Rig rig;
  // The fake family's answer to where its past begins. It comes back as from_us in the event, next
  // to the time that was asked for.
  rig.video->past_from = 5000;
  MediaDriver& d = rig.started();
  d.handle(subscribe("video.main"));
  d.handle(request::Subscribe{"video.main", 0, {}});
  // The requested 0 reaches the family as 1, while the event below still reports at_user as 0.
  EXPECT_EQ(rig.video->past_asked, (std::vector<std::uint64_t>{1}));
  auto shifts = rig.events_named("shift");
  ASSERT_EQ(shifts.size(), 1u);
  EXPECT_EQ(shifts[0].dump(),
            R"j({"at_user":0,"code":null,"event":"shift","from_us":5000,"session":7,"state":"behind","track":"video.main"})j");
  EXPECT_TRUE(d.shifted().contains("video.main"));
  // Back to live without at_user.
  d.handle(subscribe("video.main"));
  shifts = rig.events_named("shift");
  ASSERT_EQ(shifts.size(), 2u);
  EXPECT_EQ(shifts[1]["state"], "live");
  EXPECT_FALSE(d.shifted().contains("video.main"));
}

TEST(Driver, ABitrateOnThePictureTrackIsHeldToTheBudgetCap) {
  Rig rig;
  brindlet_netctl::BudgetRecord record;
  record.measured_kbps = 3600;  // 3000 kbps of video at 20% FEC
  // One day, 86,400 seconds, before 1,800,000,000.
  record.measured_at = 1'800'000'000 - 86'400;
  brindlet_netctl::BudgetConfig config;
  config.learning = true;
  // With 100 percent and no margin the guard takes nothing off, so the cap is the measured rate
  // without FEC: 3600 / 1.2 = 3000.
  config.guard_percent = 100;
  config.guard_margin_kbps = 0;
  rig.settings->budget = std::make_shared<brindlet_netctl::SharedBudget>(record, brindlet_netctl::BudgetStore{}, config);
  // This address counts as an internet path, as the table in PathOfTheViewersAddress shows.
  rig.peer_ip = "100.64.1.2";
  MediaDriver& d = rig.started();
  d.handle(subscribe("video.main"));
  d.handle(subscribe("audio"));
  rig.advance(1s);
  d.tick();
  ASSERT_EQ(d.budget_cap_kbps(), 3000u);
  // Drops the calls made while subscribing, so the comparison below covers just the two bitrate
  // requests.
  rig.calls->clear();
  d.handle(request::Bitrate{"video.main", 8000});
  d.handle(request::Bitrate{"audio", 8000});
  // The picture track is cut from 8000 to the cap of 3000, while audio passes through with its
  // 8000 unchanged.
  EXPECT_EQ(*rig.calls, (Calls{"control 7 video.main bitrate 3000", "control 7 audio bitrate 8000"}));
}

TEST(Driver, UnsubscribeClosesTheTrackInTheTableAndOnTheTransport) {
  Rig rig;
  MediaDriver& d = rig.started();
  d.handle(subscribe("audio"));
  d.handle(request::Unsubscribe{"audio"});
  EXPECT_EQ(rig.calls_starting("close"), (std::vector<std::string>{"close 7 audio"}));
  ASSERT_EQ(rig.peer->of<TrackClosed>().size(), 1u);
  EXPECT_EQ(rig.peer->of<TrackClosed>()[0].reason, "unsubscribed");
}

// The same command has different effects by phase. Before any track is open, pause does nothing
// and is no error. While streaming, resume asks for a key frame and pause is passed on. Once the
// session is gone, pause becomes an error event.
TEST(Driver, PauseAndResumeFollowThePhase) {
  Rig rig;
  MediaDriver& d = rig.started();
  d.handle(request::Command{command::Pause{}});  // Admitted: nothing
  EXPECT_TRUE(rig.events_named("error").empty());
  d.handle(subscribe("video.main"));
  rig.calls->clear();
  d.handle(request::Command{command::Resume{}});  // Streaming: a key frame instead
  EXPECT_EQ(*rig.calls, (Calls{"control 7 video.main keyframe"}));
  rig.calls->clear();
  d.handle(request::Command{command::Pause{}});
  EXPECT_EQ(*rig.calls, (Calls{"control 7 video.main pause"}));
  // Removes the session in the table behind the driver's back, so the next command finds none.
  rig.table->with([&](bp::Tracks& t) { t.drop_session(rig.id, bp::EndReason::HostStopped); });
  d.handle(request::Command{command::Pause{}});
  auto errors = rig.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].dump(), R"j({"event":"error","message":"no session SessionId(7)","stage":"session"})j");
}

TEST(Driver, ARecordFromTheViewerReachesItsFamilyOrBecomesAnErrorEvent) {
  Rig rig;
  MediaDriver& d = rig.started();
  // The track is not open yet, so the record becomes an error event. The driver stays usable: the
  // same record gets through after the subscribe.
  d.handle(request::Records{"input", {ClientRecord{1, 0, {1, 2}}}, 0});
  auto errors = rig.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "record");
  EXPECT_EQ(errors[0]["message"], "not subscribed to input");
  d.handle(subscribe("input"));
  d.handle(request::Records{"input", {ClientRecord{1, 0, {1, 2}}}, 0});
  EXPECT_EQ(rig.calls_starting("records"), (std::vector<std::string>{"records input 1800000000000001"}));
}

TEST(Driver, AVoicePacketReachesItsFamilyWithSequenceSenderTimeAndMediaClockArrival) {
  Rig rig;
  MediaDriver& d = rig.started();
  d.handle(subscribe("voice"));
  // The fields after the bytes are the sequence number, the receive time, where 0 means not given,
  // and the sender's time. The sequence goes from 65535 to 0 in the next packet, and both are
  // passed on as they are.
  d.handle(request::Audio{"voice", {1, 2, 3}, 65535, 0, 9'000'000'000});
  d.handle(request::Audio{"voice", {4}, 0, 77, 9'000'010'000});
  // The arrival is the media clock (42 in the rig), not the wall clock; a given
  // receive time is kept.
  EXPECT_EQ(rig.calls_starting("audio"),
            (std::vector<std::string>{"audio voice seq=65535 sent=9000000000 arrived=42 bytes=3",
                                      "audio voice seq=0 sent=9000010000 arrived=77 bytes=1"}));
  EXPECT_TRUE(rig.events_named("error").empty());
}

TEST(Driver, EndReasonsCloseWithTheirCodes) {
  struct Case {
    bp::EndReason reason;
    std::uint8_t code;
  };
  const Case cases[] = {{bp::EndReason::Idle, 5},        {bp::EndReason::Kicked, 3},
                        {bp::EndReason::ClientQuit, 1},  {bp::EndReason::Timeout, 5},
                        {bp::EndReason::ProtocolError, 4}, {bp::EndReason::TransportLost, 2}};
  for (const Case& c : cases) {
    // A new rig for each reason, as a session ends once and closes must hold one code.
    Rig rig;
    MediaDriver& d = rig.started();
    EXPECT_FALSE(d.ended_elsewhere());
    rig.state->set_ended(c.reason);
    // More than a query: on finding the end set from outside, the call also closes the peer with
    // the code for the reason.
    EXPECT_TRUE(d.ended_elsewhere());
    EXPECT_EQ(rig.peer->closes, (std::vector<std::uint8_t>{c.code})) << bp::end_reason_name(c.reason);
  }
}

TEST(Driver, AnEndCommandEndsTheSessionAndTheNextTurnClosesIt) {
  boost::asio::io_context io;
  Rig rig;
  auto [tx, rx] = request_channel(8);
  bool done = false;
  run_media_session(io, rig.handover(), std::move(rx), [&] { done = true; });
  // Queued before the io_context runs. tx stays alive through the run, so the session ends by this
  // command and not by a closed channel.
  ASSERT_TRUE(tx.try_send(request::Command{command::End{bp::EndReason::Kicked}}));
  // Five seconds is an upper bound; run_for returns earlier once no work is left.
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_EQ(rig.peer->closes, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(rig.events_named("ended")[0].dump(), R"j({"event":"ended","reason":"Kicked"})j");
}

TEST(Driver, ClosedChannelEndsWithTransportLostAndNoCloseFrame) {
  boost::asio::io_context io;
  Rig rig;
  bool done = false;
  {
    auto [tx, rx] = request_channel(8);
    run_media_session(io, rig.handover(), std::move(rx), [&] { done = true; });
    // Still handled although the sender is gone before the loop starts: requests already queued
    // are worked off first, which the open call below proves.
    ASSERT_TRUE(tx.try_send(subscribe("audio")));
  }  // every sender gone
  io.run_for(5s);
  EXPECT_TRUE(done);
  // With the transport lost no close code is sent, but the reason is still recorded and the
  // session leaves the table.
  EXPECT_TRUE(rig.peer->closes.empty());
  EXPECT_EQ(rig.state->end_reason, static_cast<std::uint8_t>(bp::EndReason::TransportLost));
  EXPECT_EQ(rig.calls_starting("open"), (std::vector<std::string>{"open 7 audio"}));
  EXPECT_FALSE(rig.table->with([&](bp::Tracks& t) { return t.session(rig.id) != nullptr; }));
}

TEST(Driver, PathOfTheViewersAddress) {
  struct Case {
    const char* ip;
    bool internet;
  };
  const Case cases[] = {
      {"100.64.1.2", true},     {"fd7a:115c:a1e0::5", true}, {"192.168.1.10", false}, {"fe80::1", false},
      {"10.1.2.3", false},      {"172.16.0.1", false},       {"172.32.0.1", true},    {"127.0.0.1", false},
      {"169.254.3.4", false},   {"8.8.8.8", true},           {"::1", false},          {"fd00::1", false},
      {"fc12::1", false},       {"2001:db8::1", true},       {"::ffff:192.168.0.4", false},
      {"::ffff:8.8.8.8", true}, {"febf::1", false},          {"fec0::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_internet(c.ip), c.internet) << c.ip;
}

TEST(Driver, TheSessionLimitEndsTheSessionAsHostStopped) {
  Rig rig;
  rig.settings->session_limit = 5000ms;
  MediaDriver& d = rig.started();
  // One millisecond short of the limit the session goes on. At exactly 5000 ms tick() returns true
  // and the session is over.
  rig.advance(4999ms);
  EXPECT_FALSE(d.tick());
  rig.advance(1ms);
  EXPECT_TRUE(d.tick());
  EXPECT_EQ(rig.peer->closes, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(rig.state->end_reason, static_cast<std::uint8_t>(bp::EndReason::HostStopped));
}

TEST(Driver, AShiftedTrackThatLostItsPastReturnsLive) {
  Rig rig;
  rig.video->past_from = 900;
  MediaDriver& d = rig.started();
  d.handle(request::Subscribe{"video.main", 2000, {}});
  // The driver is not told of the loss; it finds out by itself on the next tick.
  rig.video->lost.insert("video.main");
  d.tick();
  auto shifts = rig.events_named("shift");
  ASSERT_EQ(shifts.size(), 2u);
  // No viewer asked for this return, so the event has no at_user, and from_us is null because
  // there is no past position any more.
  EXPECT_EQ(shifts[1].dump(), R"j({"event":"shift","from_us":null,"session":7,"state":"live","track":"video.main"})j");
  EXPECT_TRUE(d.shifted().empty());
}

}  // namespace
}  // namespace brindlet_media_host

