/*
 * Drives the track table, which holds the sessions, their phases and their subscriptions, against
 * fake families and links that write their calls to one shared log. A subscription runs from the
 * name check through the session and gate rules to the link's outlet, then to the family, and back
 * to the link. What happened is also queued as events, which the caller drains. Most tests
 * therefore bring a session to the state they need, clear the log and the events, take one step,
 * and compare both records exactly, since the order of calls is part of what the table promises.
 */
#include "brindlet_pipeline/track_table.hpp"

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace brindlet_pipeline {
namespace {

using testing::Bench;
using testing::CallLog;
using testing::FakeFamily;
using testing::FakeLink;

std::string error_text(const std::expected<Subscription, TrackError>& r) {
  return r ? std::string("ok") : r.error().display();
}

// A short form of each event, to check their order.
std::vector<std::string> event_words(const std::vector<TrackEvent>& events) {
  // The words keep what the tests compare: the track, the cause or the transition. The last branch
  // names every remaining kind Track, so the content of family reports is not checked through this
  // helper.
  std::vector<std::string> out;
  for (const TrackEvent& e : events) {
    if (const auto* s = std::get_if<track_event::Subscribed>(&e)) {
      out.push_back("Subscribed " + std::string(s->track.text()));
    } else if (const auto* s = std::get_if<track_event::Session>(&e)) {
      out.push_back("Session " + s->transition.debug_text());
    } else if (const auto* u = std::get_if<track_event::Unsubscribed>(&e)) {
      out.push_back("Unsubscribed " + std::string(u->track.text()) + " " + u->cause);
    } else if (const auto* r = std::get_if<track_event::RightsChanged>(&e)) {
      std::string words = "RightsChanged";
      for (const auto& t : r->dropped) words += " " + std::string(t.text());
      out.push_back(words);
    } else if (const auto* r = std::get_if<track_event::Refused>(&e)) {
      out.push_back("Refused " + std::string(r->refusal.code));
    } else {
      out.push_back("Track");
    }
  }
  return out;
}

TEST(TrackError, ExactTexts) {
  Bench b{infos::video, infos::audio};
  b.admitted(3);
  b.connecting(4);

  struct Case {
    std::string got;
    std::string want;
  };
  // Pause has to be tried before the subscription below. That subscription moves session 3 to
  // Streaming, where Pause would be valid and give no error.
  auto pause = b.tracks.apply(SessionId{3}, session_event::Pause{});
  // The first End leaves the session in the table in state Ended, so the second is refused as not
  // valid there and not as an unknown session.
  auto end_twice = [&] {
    b.connecting(9);
    (void)b.tracks.apply(SessionId{9}, session_event::End{EndReason::ClientQuit});
    return b.tracks.apply(SessionId{9}, session_event::End{EndReason::Kicked}).error().display();
  }();
  // This gives session 3 one live subscription, needed for the case of subscribing twice. Audio is
  // registered but not subscribed, which gives the other not subscribed texts.
  ASSERT_TRUE(b.tracks.subscribe(SessionId{3}, "video.main"));
  auto second = std::make_unique<FakeFamily>(infos::video, b.log);
  // A family has to be a bare name. video.main is a good track name, but its variant makes it a
  // bad family name.
  auto dotted = std::make_unique<FakeFamily>(TrackInfo{"video.main", 1, 0, TrackClass::video,
                                                       Direction::host_to_client, Reliability::lossy_fec},
                                             b.log);
  // The quote and the backslash show that a rejected name is escaped when it is put into the error
  // text.
  auto quote = std::make_unique<FakeFamily>(TrackInfo{"a\"b\\", 1, 0, TrackClass::video, Direction::host_to_client,
                                                      Reliability::lossy_fec},
                                            b.log);
  const Case cases[] = {
      {error_text(b.tracks.subscribe(SessionId{7}, "video")), "no session SessionId(7)"},
      {pause.error().display(), "session SessionId(3): Pause is not valid in state Admitted"},
      {end_twice, "session SessionId(9): End(Kicked) is not valid in state Ended"},
      {error_text(b.tracks.subscribe(SessionId{3}, "X")),
       R"(bad track name "X": want family[.variant], lowercase letters/digits/_)"},
      {error_text(b.tracks.subscribe(SessionId{3}, "a\"b")),
       R"(bad track name "a\"b": want family[.variant], lowercase letters/digits/_)"},
      {error_text(b.tracks.subscribe(SessionId{3}, "videos.main")), R"(no track family "videos")"},
      {error_text(b.tracks.subscribe(SessionId{3}, "video.main")), "already subscribed to video.main"},
      {error_text(b.tracks.subscribe(SessionId{4}, "video.main")), "session SessionId(4) is not admitted"},
      {b.tracks.add_family(std::move(second)).error().display(), R"(track family "video" is already registered)"},
      {b.tracks.add_family(std::move(dotted)).error().display(), R"(bad family name "video.main")"},
      {b.tracks.add_family(std::move(quote)).error().display(), R"(bad family name "a\"b\\")"},
      {b.tracks.unsubscribe(SessionId{3}, *TrackName::parse("audio"), "unsubscribed", true).error().display(),
       "not subscribed to audio"},
      {b.tracks.control(SessionId{3}, "audio", control::KeyFrame{}).error().display(), "not subscribed to audio"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // These two kinds are filled in by hand to pin their layout: a refusal prints its code in
  // brackets after the text, a transport error prints the text alone.
  TrackError refused;
  refused.kind = TrackError::Kind::Refused;
  refused.text = "video.main: not with these rights";
  refused.code = "rights";
  EXPECT_EQ(refused.display(), "refused: video.main: not with these rights (rights)");
  TrackError transport;
  transport.kind = TrackError::Kind::Transport;
  transport.text = "peer gone";
  EXPECT_EQ(transport.display(), "transport: peer gone");
}

TEST(TrackError, SessionEventDiagnosticForms) {
  // Permissions are printed in decimal, so 0x1e appears as 30, and a null guest prints as None.
  EXPECT_EQ(debug_text(SessionEvent{session_event::Admit{Role::owner, 0x1e, nullptr}}),
            "Admit { role: Owner, permissions: 30, guest: None }");
  EXPECT_EQ(debug_text(SessionEvent{session_event::End{EndReason::ClientQuit}}), "End(ClientQuit)");
  // The third field of the refusal is empty here and does not appear in the text.
  EXPECT_EQ(debug_text(TransitionReason{transition_reason::Refused{Refusal{"busy", "full", std::nullopt}}}),
            R"(Refused(Refusal { code: "busy", message: "full" }))");
}

TEST(TrackTable, FirstClientBoundSubscribeQueuesSubscribedThenStreaming) {
  Bench b{infos::video, infos::voice};
  FakeLink& link = b.admitted(1);
  b.gate->set_voice(SessionId{1}, std::nullopt);

  // voice flows from the client: no outlet, phase unchanged, flag false.
  auto voice = b.tracks.subscribe(SessionId{1}, "voice");
  ASSERT_TRUE(voice) << voice.error().display();
  // A track that flows from the client needs no outlet, so the family is opened with none. The
  // link is still told that the track is open.
  EXPECT_EQ(*b.log, (CallLog{"voice.open 1 voice none", "link1.opened voice"}));
  EXPECT_EQ(b.tracks.session(SessionId{1})->phase, SessionPhase::Admitted);
  EXPECT_EQ(event_words(b.tracks.drain_events()), (std::vector<std::string>{"Subscribed voice"}));
  // to_client is what the phase depends on: only subscriptions that have it set move a session to
  // Streaming and keep it there.
  EXPECT_FALSE(b.tracks.session(SessionId{1})->subscriptions.at(*TrackName::parse("voice")).to_client);

  b.log->clear();
  auto video = b.tracks.subscribe(SessionId{1}, "video.main");
  ASSERT_TRUE(video);
  // The outlet comes first because the family is opened with it, and the link hears of the track
  // only after the family has accepted.
  EXPECT_EQ(*b.log, (CallLog{"link1.video_outlet video.main", "video.open 1 video.main video",
                             "link1.opened video.main"}));
  // Subscribed is queued before the change of phase it causes, so a reader of the events knows the
  // track before the session is said to stream.
  EXPECT_EQ(event_words(b.tracks.drain_events()),
            (std::vector<std::string>{"Subscribed video.main",
                                      "Session Transition { from: Admitted, to: Streaming, reason: Subscribed }"}));
  EXPECT_EQ(b.tracks.session(SessionId{1})->phase, SessionPhase::Streaming);
  EXPECT_EQ(link.opened_media.size(), 2u);
}

TEST(TrackTable, LastClientBoundUnsubscribeReturnsToAdmittedEvenWithVoiceLeft) {
  Bench b{infos::video, infos::voice};
  b.admitted(1);
  b.gate->set_voice(SessionId{1}, std::nullopt);
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "voice"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "video.main"));
  // Pausing is possible because video.main made the session Streaming. It lets the test show that
  // the way back to Admitted also leads straight from Paused.
  ASSERT_TRUE(b.tracks.apply(SessionId{1}, session_event::Pause{}));
  (void)b.tracks.drain_events();
  b.log->clear();

  ASSERT_TRUE(b.tracks.unsubscribe(SessionId{1}, *TrackName::parse("video.main"), "unsubscribed", true));
  // The family closes the track, but the link gets no call for it.
  EXPECT_EQ(*b.log, (CallLog{"video.close 1 video.main"}));
  // Voice is still subscribed, but it does not flow to the client, so losing video.main counts as
  // losing the last track.
  EXPECT_EQ(event_words(b.tracks.drain_events()),
            (std::vector<std::string>{
                "Unsubscribed video.main unsubscribed",
                "Session Transition { from: Paused, to: Admitted, reason: Unsubscribed }"}));
  EXPECT_EQ(b.tracks.session(SessionId{1})->phase, SessionPhase::Admitted);
}

TEST(TrackTable, SubscribeWhilePausedStartsThePausedTrack) {
  Bench b{infos::video, infos::audio};
  b.admitted(1);
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "video.main"));
  ASSERT_TRUE(b.tracks.apply(SessionId{1}, session_event::Pause{}));
  b.log->clear();
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "audio"));
  // The new track is opened as usual and then gets the pause control, logged as 5. Without that
  // step audio would play in a session whose other tracks stand still.
  EXPECT_EQ(*b.log, (CallLog{"link1.audio_outlet audio", "audio.open 1 audio audio", "link1.opened audio",
                             "audio.control 1 audio 5"}));
  // A further track in a paused session is not a first track, so the phase stays as it was.
  EXPECT_EQ(b.tracks.session(SessionId{1})->phase, SessionPhase::Paused);
}

TEST(TrackTable, ApplyMovesOnlyAlongTheAllowedTransitions) {
  using P = SessionPhase;
  struct Case {
    P from;
    SessionEvent event;
    std::optional<P> to;
  };
  // An empty third field means that the event is refused in that phase. FirstTrack and
  // LastTrackGone are applied directly here, so the rules are tested without any real
  // subscription.
  const Case cases[] = {
      {P::Connecting, session_event::Admit{Role::player, 2, nullptr}, P::Admitted},
      {P::Connecting, session_event::Refuse{Refusal{"busy", "full", std::nullopt}}, P::Ended},
      {P::Connecting, session_event::FirstTrack{}, std::nullopt},
      {P::Admitted, session_event::FirstTrack{}, P::Streaming},
      {P::Admitted, session_event::Admit{}, std::nullopt},
      {P::Admitted, session_event::Pause{}, std::nullopt},
      {P::Streaming, session_event::Pause{}, P::Paused},
      {P::Streaming, session_event::Resume{}, std::nullopt},
      {P::Paused, session_event::Resume{}, P::Streaming},
      {P::Paused, session_event::LastTrackGone{}, P::Admitted},
      {P::Admitted, session_event::LastTrackGone{}, std::nullopt},
      {P::Paused, session_event::End{EndReason::Timeout}, P::Ended},
      {P::Ended, session_event::End{EndReason::Timeout}, std::nullopt},
  };
  // The events that lead from Connecting through Admitted and Streaming to Paused, one phase for
  // each step.
  const std::vector<SessionEvent> road = {session_event::Admit{Role::owner, 2, nullptr}, session_event::FirstTrack{},
                                          session_event::Pause{}};
  for (const Case& c : cases) {
    Bench b{};
    b.connecting(1);
    if (c.from == P::Ended) {
      ASSERT_TRUE(b.tracks.apply(SessionId{1}, session_event::End{EndReason::Idle}));
    }
    // The numeric value of the phase is used as the number of steps along the road: Streaming is
    // 2, so Admit and FirstTrack are applied. This relies on the order of the enum, and the check
    // of the phase after the loop catches a change to it. Ended is not on the road and is reached
    // by End above.
    for (std::size_t i = 0; c.from != P::Ended && i < static_cast<std::size_t>(c.from); ++i) {
      ASSERT_TRUE(b.tracks.apply(SessionId{1}, road[i]));
    }
    ASSERT_EQ(b.tracks.session(SessionId{1})->phase, c.from);
    (void)b.tracks.drain_events();
    auto got = b.tracks.apply(SessionId{1}, c.event);
    if (c.to) {
      ASSERT_TRUE(got) << debug_text(c.event);
      EXPECT_EQ(*got, *c.to);
      // An accepted event queues exactly one entry; a refused one queues nothing and leaves the
      // phase alone.
      EXPECT_EQ(b.tracks.events().size(), 1u);
    } else {
      ASSERT_FALSE(got) << debug_text(c.event);
      EXPECT_EQ(got.error().kind, TrackError::Kind::NotValid);
      EXPECT_EQ(b.tracks.session(SessionId{1})->phase, c.from);
      EXPECT_TRUE(b.tracks.events().empty());
    }
  }
}

TEST(TrackTable, AdmitSetsRoleAndRefuseEndsSoSubscribeIsNotAdmitted) {
  Bench b{infos::audio};
  b.connecting(1);
  // Refusing ends the session but leaves it in the table, so its end reason can still be read and
  // a subscription fails as not admitted, not as an unknown session.
  ASSERT_TRUE(b.tracks.apply(SessionId{1}, session_event::Refuse{Refusal{"busy", "full", std::nullopt}}));
  EXPECT_EQ(b.tracks.session(SessionId{1})->end_reason, EndReason::Refused);
  EXPECT_EQ(b.tracks.subscribe(SessionId{1}, "audio").error().kind, TrackError::Kind::NotAdmitted);

  // Session 2 has not been added yet, so even an event that would be invalid for its phase is
  // reported as a missing session.
  ASSERT_TRUE(b.tracks.apply(SessionId{2}, session_event::Pause{}).error().kind == TrackError::Kind::NoSession);
  b.connecting(2);
  ASSERT_TRUE(b.tracks.apply(SessionId{2}, session_event::Admit{Role::viewer, 0x42, nullptr}));
  EXPECT_EQ(b.tracks.session(SessionId{2})->role, Role::viewer);
  EXPECT_EQ(b.tracks.session(SessionId{2})->permissions, 0x42u);
}

TEST(TrackTable, PastSubscriptionsOfRecordsAndClientTracksAreRefused) {
  Bench b{infos::model, infos::voice, infos::audio};
  b.admitted(1);
  b.gate->set_voice(SessionId{1}, std::nullopt);
  // The third argument asks for the track from the past. A records track and a track that comes
  // from the client get the same refusal, because neither is media flowing to the client.
  for (const char* name : {"model.state", "voice"}) {
    auto r = b.tracks.subscribe(SessionId{1}, name, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "refused: only media tracks have a past (nothing_kept)");
  }
  // A refusal is both returned to the caller and queued as an event.
  EXPECT_EQ(event_words(b.tracks.drain_events()), (std::vector<std::string>{"Refused nothing_kept",
                                                                            "Refused nothing_kept"}));
  // audio from the past reaches the past rule; with keeping off it refuses.
  auto audio = b.tracks.subscribe(SessionId{1}, "audio", 5);
  // Audio passes the check of the track's kind and fails at the next one, since this test has not
  // switched keeping on.
  EXPECT_EQ(audio.error().display(), "refused: this computer keeps nothing to go back to (nothing_kept)");
  // Both rules are checked before the link or a family is touched, so a refused request leaves
  // nothing to undo.
  EXPECT_TRUE(b.log->empty());
}

TEST(TrackTable, PastSubscriptionReachesOpenPast) {
  Bench b{infos::audio};
  b.admitted(1);
  // Keeping and the session's past record are both set so that the gate lets the request through
  // and the answer comes from the family.
  b.gate->set_keeping(true, 0);
  b.gate->set_past_record(SessionId{1}, PastRecord{500, 1, false});
  // The fake family keeps the default open_past.
  auto r = b.tracks.subscribe(SessionId{1}, "audio", 5);
  EXPECT_EQ(r.error().display(), "refused: this track family keeps nothing (nothing_kept)");
  // The outlet was already made when the family refused. There is no opened call, and no
  // subscription stays behind.
  EXPECT_EQ(*b.log, (CallLog{"link1.audio_outlet audio"}));
  EXPECT_TRUE(b.tracks.session(SessionId{1})->subscriptions.empty());
}

TEST(TrackTable, FailedOutletIsTransportAndTheFamilyIsNotCalled) {
  Bench b{infos::cursor};
  FakeLink& link = b.admitted(1);
  // The link is made to fail when it is asked for an outlet, the step before the family would be
  // opened.
  link.outlet_error = OutletError::peer_gone();
  auto r = b.tracks.subscribe(SessionId{1}, "cursor");
  EXPECT_EQ(r.error().display(), "transport: peer gone");
  EXPECT_EQ(*b.log, (CallLog{"link1.records_outlet cursor"}));
  // Unlike a refusal, a transport error is only returned; no event is queued for it.
  EXPECT_TRUE(b.tracks.events().empty());
}

TEST(TrackTable, FamilyRefusalIsReturnedAndQueued) {
  Bench b{infos::cursor};
  b.admitted(1);
  b.families.at("cursor")->refusal = Refusal{"busy", "no room", std::nullopt};
  EXPECT_EQ(b.tracks.subscribe(SessionId{1}, "cursor").error().display(), "refused: no room (busy)");
  auto events = b.tracks.drain_events();
  // The refusal is the only event. A track that the family turned down does not count as the first
  // one, so no change of phase follows.
  ASSERT_EQ(events.size(), 1u);
  const auto& refused = std::get<track_event::Refused>(events[0]);
  EXPECT_EQ(refused.track->text(), "cursor");
  EXPECT_TRUE(b.tracks.session(SessionId{1})->subscriptions.empty());
  EXPECT_EQ(b.tracks.session(SessionId{1})->phase, SessionPhase::Admitted);
}

TEST(TrackTable, DropSessionClosesInNameOrderThenEnds) {
  Bench b{infos::video, infos::audio, infos::cursor};
  b.admitted(1);
  // The order of subscribing differs from the order of the names, so the log below can show which
  // of the two decides the order of closing.
  for (const char* name : {"video.main", "cursor", "audio"}) ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, name));
  (void)b.tracks.drain_events();
  b.log->clear();
  b.tracks.drop_session(SessionId{1}, EndReason::Kicked);
  // Every family lets go of its track before the link is told that the session ended.
  EXPECT_EQ(*b.log, (CallLog{"audio.close 1 audio", "cursor.close 1 cursor", "video.close 1 video.main",
                             "link1.ended Kicked"}));
  // Dropping a session queues an Unsubscribed event for each track but no Session event. Whoever
  // calls it has to know by itself that the session is gone.
  EXPECT_EQ(event_words(b.tracks.drain_events()),
            (std::vector<std::string>{"Unsubscribed audio session ended", "Unsubscribed cursor session ended",
                                      "Unsubscribed video.main session ended"}));
  EXPECT_EQ(b.tracks.session(SessionId{1}), nullptr);
  b.tracks.drop_session(SessionId{1}, EndReason::Kicked);  // gone: nothing happens
  EXPECT_EQ(b.log->size(), 4u);
}

TEST(TrackTable, EndSessionOfAnEndedSessionStillDropsIt) {
  Bench b{infos::audio};
  b.admitted(1);
  ASSERT_TRUE(b.tracks.apply(SessionId{1}, session_event::End{EndReason::ClientQuit}));
  b.log->clear();
  // End is not valid in state Ended, but end_session still succeeds and removes the session. The
  // link gets the reason given here, Timeout, and not the earlier ClientQuit.
  ASSERT_TRUE(b.tracks.end_session(SessionId{1}, EndReason::Timeout));
  EXPECT_EQ(*b.log, (CallLog{"link1.ended Timeout"}));
  EXPECT_EQ(b.tracks.session(SessionId{1}), nullptr);
  EXPECT_EQ(b.tracks.end_session(SessionId{1}, EndReason::Timeout).error().kind, TrackError::Kind::NoSession);
}

TEST(TrackTable, MaintainTellsOnlySessionsOfThatExactTrack) {
  Bench b{infos::video};
  // The sessions are added out of order to show that the link calls go by session number, 1 before
  // 3.
  for (std::uint64_t id : {3, 1, 2}) b.admitted(id);
  ASSERT_TRUE(b.tracks.subscribe(SessionId{3}, "video.main"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "video.main"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{2}, "video.guests_hd"));
  b.log->clear();
  const TrackMedia fresh{VideoMedia{VideoFormat{}, Size{1280, 720}, Rational{30, 1}, 4000, std::nullopt}};
  FakeFamily& video = *b.families.at("video");
  // The two changes differ: the first carries new media, the second has none. Session 2, which
  // watches only the second track, gets no call.
  video.changes.push_back(MediaChange{*TrackName::parse("video.main"), fresh});
  video.changes.push_back(MediaChange{*TrackName::parse("video.guests_hd"), std::nullopt});
  b.tracks.maintain("video");
  EXPECT_EQ(*b.log, (CallLog{"link1.opened video.main", "link3.opened video.main"}));
  // The link receives the new media exactly as the family reported it.
  EXPECT_EQ(b.links.at(1)->opened_media.back(), fresh);
  b.tracks.maintain("audio");  // not registered: nothing
  EXPECT_EQ(b.log->size(), 2u);
}

TEST(TrackTable, PollActsOnLostAndFailedReports) {
  Bench b{infos::video, infos::audio};
  b.admitted(1);
  b.admitted(2);
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "video.main"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{2}, "video.main"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{2}, "audio"));
  (void)b.tracks.drain_events();
  b.log->clear();
  const TrackName main = *TrackName::parse("video.main");
  // The report names one session that loses its only track, one that has another, and one the
  // table does not know. The unknown one is passed over without an error.
  b.families.at("video")->pending.push_back(
      family_event::Failed{main, {SessionId{1}, SessionId{2}, SessionId{9}}, "encoder died"});
  b.tracks.poll();
  // Session 1 had nothing else: ended with MediaFailure; session 2 keeps audio and its phase.
  EXPECT_EQ(*b.log, (CallLog{"link1.ended MediaFailure"}));
  EXPECT_EQ(b.tracks.session(SessionId{1}), nullptr);
  ASSERT_NE(b.tracks.session(SessionId{2}), nullptr);
  EXPECT_EQ(b.tracks.session(SessionId{2})->subscriptions.size(), 1u);
  EXPECT_EQ(b.tracks.session(SessionId{2})->phase, SessionPhase::Streaming);
  // The failed subscriptions queue no Unsubscribed events. For session 2 the only sign of the loss
  // is the Track event, which is queued after the table has acted on the report.
  EXPECT_EQ(event_words(b.tracks.drain_events()),
            (std::vector<std::string>{"Session Transition { from: Streaming, to: Ended, reason: Ended(MediaFailure) }",
                                      "Track"}));

  b.log->clear();
  // A lost subscriber is treated more mildly than a failed track: session 2 also loses its last
  // track here, yet it goes back to Admitted and is not ended. The text of the report becomes the
  // cause in the Unsubscribed event.
  b.families.at("audio")->pending.push_back(
      family_event::SubscriberLost{SessionId{2}, *TrackName::parse("audio"), "slow subscriber"});
  b.tracks.poll();
  EXPECT_TRUE(b.log->empty());  // the family is not called back
  EXPECT_EQ(event_words(b.tracks.drain_events()),
            (std::vector<std::string>{"Unsubscribed audio slow subscriber",
                                      "Session Transition { from: Streaming, to: Admitted, reason: Unsubscribed }",
                                      "Track"}));
}

TEST(TrackTable, ControlsReachOnlySubscribedTracksOfTheClass) {
  Bench b{infos::video, infos::audio, infos::cursor, infos::voice};
  b.admitted(1);
  b.gate->set_voice(SessionId{1}, std::nullopt);
  for (const char* name : {"video.main", "audio", "cursor", "voice"}) ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, name));
  b.log->clear();
  b.tracks.control_class(SessionId{1}, control::KeyFrame{}, TrackClass::video);
  b.tracks.control_class(SessionId{1}, control::Resume{}, std::nullopt);
  b.tracks.control_class(SessionId{5}, control::Resume{}, std::nullopt);
  // The last number in each line tells the controls apart, 0 for KeyFrame and 6 for Resume. With
  // no class given, the tracks are served in name order. Voice is left out although it is
  // subscribed, because it flows from the client. The unknown session 5 is ignored without an
  // error.
  EXPECT_EQ(*b.log, (CallLog{"video.control 1 video.main 0", "audio.control 1 audio 6", "cursor.control 1 cursor 6",
                             "video.control 1 video.main 6"}));
  b.log->clear();
  ASSERT_TRUE(b.tracks.control(SessionId{1}, "video.main", control::Bitrate{900}));
  // Controlling a track by name reports its errors, unlike control_class: a bad name and an
  // unknown session each give their own kind, and neither reaches a family.
  EXPECT_EQ(b.tracks.control(SessionId{1}, "Video", control::Pause{}).error().kind, TrackError::Kind::BadTrackName);
  EXPECT_EQ(b.tracks.control(SessionId{2}, "audio", control::Pause{}).error().kind, TrackError::Kind::NoSession);
  EXPECT_EQ(*b.log, (CallLog{"video.control 1 video.main 2"}));
}

TEST(TrackTable, PictureSubscribersAndHasSubscriber) {
  Bench b{infos::video};
  for (std::uint64_t id : {1, 2, 3}) b.admitted(id);
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "video.picture"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{2}, "video.main"));
  ASSERT_TRUE(b.tracks.subscribe(SessionId{3}, "video.picture"));
  // The answer comes in session order, not in the order asked. Session 2 is left out because it
  // watches video.main, and 8 because it does not exist.
  EXPECT_EQ(b.tracks.picture_subscribers({SessionId{3}, SessionId{1}, SessionId{2}, SessionId{8}}),
            (std::vector<SessionId>{SessionId{1}, SessionId{3}}));
  // The fake family keeps the default answer, false.
  EXPECT_FALSE(b.tracks.has_subscriber(SessionId{1}, "video.picture"));
  EXPECT_FALSE(b.tracks.has_subscriber(SessionId{1}, "Bad"));
}

TEST(TrackTable, EveryFailureOnStrangeInputIsATrackError) {
  Bench b{infos::video, infos::audio};
  b.admitted(1);
  std::string long_name(100000, 'a');
  // The strings with a zero byte or bytes that are not UTF-8 are built with explicit lengths, so
  // the whole text reaches the table.
  const std::string names[] = {"", ".", "..", "video.", long_name, std::string("\xff\xfe", 2), std::string(1, '\0'),
                               "video.main.x", "audio.\n"};
  for (const std::string& name : names) {
    auto r = b.tracks.subscribe(SessionId{1}, name);
    ASSERT_FALSE(r);
    // The name is checked first, so none of these texts gets as far as the search for a family.
    EXPECT_EQ(r.error().kind, TrackError::Kind::BadTrackName);
    EXPECT_FALSE(b.tracks.control(SessionId{1}, name, control::KeyFrame{}));
    EXPECT_FALSE(b.tracks.has_subscriber(SessionId{1}, name));
  }
  // No link or family was called for any of the names.
  EXPECT_TRUE(b.log->empty());
}

}  // namespace
}  // namespace brindlet_pipeline

namespace brindlet_pipeline {
namespace {

TEST(TrackTable, WakeIsRaisedPerEventAndDrainingHandsThemOverInOrder) {
  testing::Bench b{infos::audio};
  int wakes = 0;
  // The callback is set before the session is added, so it also counts the event from admitting
  // it. It runs once for each queued event, not once for each batch.
  b.tracks.set_wake([&] { ++wakes; });
  b.admitted(1);  // its Session event is queued before and drained
  ASSERT_TRUE(b.tracks.subscribe(SessionId{1}, "audio"));
  EXPECT_EQ(wakes, 3);  // Admit, Subscribed, Session
  // The vector starts with five unrelated events. Two remain after draining, so its old content is
  // replaced and not added to, and a caller can use the same vector again.
  std::vector<TrackEvent> drained(5, track_event::Track{family_event::HoldsBack{SessionId{9}, *TrackName::parse("x")}});
  b.tracks.drain_events(drained);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<track_event::Subscribed>(drained[0]));
  EXPECT_TRUE(std::holds_alternative<track_event::Session>(drained[1]));
  EXPECT_TRUE(b.tracks.events().empty());
  ASSERT_TRUE(b.tracks.unsubscribe(SessionId{1}, *TrackName::parse("audio"), "unsubscribed", true));
  // The same vector is drained into again, still holding the two earlier events, and ends up with
  // just the two new ones.
  b.tracks.drain_events(drained);
  EXPECT_EQ(drained.size(), 2u);  // Unsubscribed, Session back to Admitted
}

}  // namespace
}  // namespace brindlet_pipeline
