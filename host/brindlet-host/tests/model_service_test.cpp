/*
 * Runs the model service through a fixture that stands in for sessions, outlets and the program,
 * and reads what each outlet was sent. A session becomes a participant when it opens a track or
 * sends a record the service takes; its records wait in a queue per track, go out on a flush or
 * poll, and are kept when an outlet is full or gone. Answers to commands may also be held until
 * the program has carried out earlier outcomes. Later tests follow commands to the Model, the
 * program or the social relay. Tests hold the service's mutex where they change or flush the Model
 * directly.
 */
#include "brindlet_host/model_family.hpp"
#include "brindlet_host/model_service.hpp"
#include "brindlet_pipeline/facts.hpp"
#include "support/service_fixture.hpp"
#include "support/social_value.hpp"

#include <brindlet_link/queue.hpp>
#include <gtest/gtest.h>

namespace brindlet_host {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
using testing::kinds;
using testing::SentLog;
using testing::Service;
using testing::track;

// The arguments are an empty map; the tests tell commands apart by name and id, and the id comes
// back in the Answer.
bm::ModelRecord command(std::uint64_t id, std::string name) {
  return bm::ModelRecord::Command{id, std::move(name), bm::Value(bm::Map{}), std::nullopt};
}

bm::ModelRecord open_host(bool fresh = false, std::string domain = "host") {
  return bm::ModelRecord::Open{std::move(domain), {""}, std::nullopt, std::nullopt, fresh};
}

bm::ModelRecord ack(std::string id) { return bm::ModelRecord::Ack{std::move(id)}; }

// `at` throws for a missing record, but a record of another kind would give a null pointer that is
// dereferenced here. Check `kinds` before calling this.
const bm::ModelRecord::Answer& answer_at(const SentLog& log, std::size_t i) {
  return *log.records.at(i).get_if<bm::ModelRecord::Answer>();
}

// Other kinds of record are skipped, so the result shows the order in which the answers alone
// left.
std::vector<std::uint64_t> answer_ids(const SentLog& log) {
  std::vector<std::uint64_t> ids;
  for (const auto& record : log.records) {
    if (const auto* a = record.get_if<bm::ModelRecord::Answer>()) ids.push_back(a->id);
  }
  return ids;
}

// Keeps every ending it is told of, in order. The name arrives as a view and is copied, so the
// tests can compare it long after the call.
class RecordingEndings final : public ParticipantEndings {
 public:
  struct Gone {
    ParticipantId id;
    std::string person;
    bool still_here;
    bool operator==(const Gone&) const = default;
  };
  std::vector<Gone> gone;
  void participant_gone(ParticipantId id, std::string_view person, bool still_here) override {
    gone.push_back({id, std::string(person), still_here});
  }
};

// The two checks lie on either side of making the participant: a wrong outlet is refused before
// one exists, an unknown track name only after.
TEST(ModelServiceOpen, RefusesOtherOutletsAndOtherNames) {
  Service s;
  const TrackSession guest{SessionId{7}, true, std::nullopt};
  auto video = s.service->open(guest, track("model.state"), testing::video_outlet());
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error().code, "bad_outlet");
  EXPECT_EQ(video.error().message, "the model tracks need a records outlet");
  EXPECT_EQ(s.service->find(SessionId{7}), nullptr) << "a refused outlet makes no participant";

  std::shared_ptr<SentLog> log;
  auto other = s.service->open(guest, track("model.x"), testing::records_outlet(log));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "unknown_track");
  EXPECT_EQ(other.error().message, "model.x: the model has `state` and `commands`");
  ASSERT_NE(s.service->find(SessionId{7}), nullptr) << "an unknown name still makes the participant";
}

// A record that is out of place is not an error for the sender: the call succeeds, yet nothing
// happens. Only a body that cannot be read is refused.
TEST(ModelServiceAccept, RecordsOfTheWrongKindOrTrackAreDroppedAndBadBodiesRefused) {
  struct Case {
    const char* name;
    const char* track;
    testing::WireRecord record;
    std::optional<std::string> refusal;  // the "malformed" message, or none: accepted
    bool takes_effect = false;
  };
  const std::vector<Case> cases = {
      {"a command on model.state", "model.state", testing::wire(command(1, "probe.touch")), std::nullopt},
      {"an open on model.commands", "model.commands", testing::wire(open_host()), std::nullopt},
      {"kind 5", "model.state", {5, {0xa0}}, std::nullopt},
      {"a command whose body is text", "model.commands", {32, {0x61, 0x61}}, "bad field body"},
      {"a command cut short", "model.commands", {32, {0xa1}}, "cbor: truncated"},
      {"a command on model.commands", "model.commands", testing::wire(command(1, "probe.touch")), std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own service, since a participant made by one row would still be found in
    // the next.
    Service s;
    const TrackSession session = s.owner(7);
    auto got = s.service->accept_records(session, track(c.track), c.record.view());
    if (c.refusal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, "malformed");
      EXPECT_EQ(got.error().message, *c.refusal);
    } else {
      EXPECT_TRUE(got.has_value());
    }
    // Only a record the service takes reaches the participant (and makes it).
    EXPECT_EQ(s.service->find(SessionId{7}) != nullptr, c.takes_effect);
  }
}

TEST(ModelServiceFlush, The257thWaitingRecordDropsTheOldest) {
  Service s;
  const TrackSession owner = s.owner(7);
  {
    std::lock_guard lock(s.service->mutex());
    // The participant is made by hand, without a track, so all that is meant for it has to wait in
    // its state queue.
    s.service->participant(owner);  // its Domains record waits: no outlet yet
    for (int i = 0; i < 256; ++i) s.service->model().tell_moment("owner", "session.ended", i, bm::Value(i));
    s.service->flush();
  }
  EXPECT_EQ(s.logs.take(), std::vector<std::string>{"model: s7: 257 model messages waiting, the oldest dropped"});
  const Participant& p = *s.service->find(SessionId{7});
  // The queue holds 256 records. Domains and 256 moments make 257, so one is dropped, and from the
  // front: the queue now starts with the first moment, id "1", and the client never gets that
  // Domains record.
  ASSERT_EQ(p.state.queue.size(), 256u);
  const auto* first = p.state.queue.front().get_if<bm::ModelRecord::Moment>();
  ASSERT_NE(first, nullptr) << "the Domains record was the oldest";
  EXPECT_EQ(first->id, "1");

  // They all go out once the track opens.
  auto state = s.open(owner, "model.state");
  EXPECT_EQ(state->records.size(), 256u);
  EXPECT_TRUE(s.logs.take().empty());
}

// A fresh Open says that the client gave up its copy. The log names the last revision sent for
// that domain: 4 for "host" after four changes, None for "device", which had not been opened
// before. The resync count runs over the participant's domains together, so the second message
// says 2.
TEST(ModelServiceAccept, AFreshOpenIsCountedAndLoggedWithTheRevisionLeftBehind) {
  Service s;
  for (int n = 1; n <= 4; ++n) s.set_n(n);
  const TrackSession owner = s.owner(7);
  auto state = s.open(owner, "model.state");
  ASSERT_TRUE(s.send(owner, "model.state", open_host()));
  EXPECT_EQ(kinds(*state), "Domains Snapshot");
  EXPECT_TRUE(s.logs.take().empty());

  ASSERT_TRUE(s.send(owner, "model.state", open_host(true)));
  EXPECT_EQ(s.logs.take(), std::vector<std::string>{
                               "model: s7 took 'host' again: its copy stayed behind revision Some(4) (resync 1)"});
  EXPECT_EQ(kinds(*state), "Domains Snapshot Snapshot") << "the fresh Open is then handled as any other";
  ASSERT_TRUE(s.send(owner, "model.state", open_host(true, "device")));
  EXPECT_EQ(s.logs.take(), std::vector<std::string>{
                               "model: s7 took 'device' again: its copy stayed behind revision None (resync 2)"});
}

// An answer is held with the number of outcomes handed to the program when it was made, and leaves
// once that many are carried out. The client thus does not hear of success before the effects that
// came earlier.
TEST(ModelServiceBarrier, AnswersWaitForTheOutcomesBeforeThemAndLeaveInOrder) {
  Service s;
  int wakes = 0;
  s.service->set_program_waker([&] { ++wakes; });
  const TrackSession owner = s.owner(7);
  auto commands = s.open(owner, "model.commands");
  auto hand_outcome = [&] {
    std::lock_guard lock(s.service->mutex());
    // Each call adds one outcome, and the flush hands it over, which raises `handed` by one and
    // wakes the program.
    s.program->state.outcomes.push_back(bm::outcome::ScopeChanged{bm::Scope::Everyone});
    s.service->flush();
  };

  hand_outcome();
  EXPECT_EQ(s.service->handed(), 1u);
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(s.send(owner, "model.commands", command(1, "probe.touch")));
  hand_outcome();
  ASSERT_TRUE(s.send(owner, "model.commands", command(2, "probe.touch")));
  // Without a waker nothing holds an answer back but the answers held before it.
  s.service->set_program_waker(nullptr);
  ASSERT_TRUE(s.send(owner, "model.commands", command(3, "probe.touch")));
  EXPECT_TRUE(commands->records.empty());
  {
    std::lock_guard lock(s.service->mutex());
    const auto& held = s.service->find(SessionId{7})->commands.held;
    // The first of each pair is the number waited for. The third answer waits for 0 outcomes,
    // since no waker was set when it was made, but it may not overtake the two ahead of it.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].first, 1u);
    EXPECT_EQ(held[1].first, 2u);
    EXPECT_EQ(held[2].first, 0u);
    EXPECT_EQ(s.service->handed_outcomes().size(), 2u);

    s.service->carried_out(1);
    EXPECT_EQ(answer_ids(*commands), (std::vector<std::uint64_t>{1}));
    s.service->carried_out(1);  // nothing more is due
    EXPECT_EQ(answer_ids(*commands), (std::vector<std::uint64_t>{1}));
    // The second outcome frees the answer that waits for 2 and, right behind it, the one that
    // waits for 0, so two answers leave on one call.
    s.service->carried_out(2);
    EXPECT_EQ(answer_ids(*commands), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(s.service->done(), 2u);
  }
  ASSERT_TRUE(s.send(owner, "model.commands", command(4, "probe.touch")));
  EXPECT_EQ(answer_ids(*commands), (std::vector<std::uint64_t>{1, 2, 3, 4})) << "nothing held: sent at once";
}

// A failed send marks the outlet as lost, and the next poll reports it once, as an event and as a
// log line. The program is woken because nothing else would make it poll soon.
TEST(ModelServicePoll, AFailedSendIsReportedOnceAsAWarningAndALostSubscriber) {
  Service s;
  int wakes = 0;
  s.service->set_program_waker([&] { ++wakes; });
  const TrackSession owner = s.owner(7);
  auto state = s.open(owner, "model.state");
  // The second track keeps the participant alive after the first is lost, so its slot and queue
  // can still be examined below.
  s.open(owner, "model.commands");
  // Set after the open, so the Domains record has already gone out and the first moment is the
  // send that fails.
  state->mode = SentLog::Mode::peer_gone;
  auto tell = [&](int i) {
    std::lock_guard lock(s.service->mutex());
    s.service->model().tell_moment("owner", "session.ended", i, bm::Value(i));
    s.service->flush();
  };
  tell(1);
  EXPECT_EQ(wakes, 1) << "a loss during a flush wakes the program";
  const std::uint64_t tried = state->sends;
  tell(2);
  EXPECT_EQ(state->sends, tried) << "a lost outlet is not tried again";
  EXPECT_TRUE(s.logs.take().empty()) << "reported by the poll, not the flush";

  std::vector<bp::FamilyEvent> events;
  s.service->poll(events);
  ASSERT_EQ(events.size(), 1u);
  const auto* lost = std::get_if<bp::family_event::SubscriberLost>(&events[0]);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->session, SessionId{7});
  EXPECT_EQ(lost->track, track("model.state"));
  EXPECT_EQ(lost->cause, "peer gone");
  EXPECT_EQ(s.logs.take(), std::vector<std::string>{"host: s7 lost its model.state outlet: peer gone"});

  events.clear();
  s.service->poll(events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(s.logs.take().empty());
  const Participant& p = *s.service->find(SessionId{7});
  EXPECT_EQ(p.state.track, track("model.state")) << "the slot keeps its name and its records";
  // Both moments are still there: the one whose send failed and the one that was not tried at all.
  EXPECT_EQ(p.state.queue.size(), 2u);

  // Subscribing again sends what waited.
  auto again = s.open(owner, "model.state");
  // Only the two waiting moments arrive. The slot was lost and not closed, so it goes on from its
  // queue and does not begin again with Domains.
  EXPECT_EQ(kinds(*again), "Moment Moment");
}

// With its single track lost, the participant has nothing left to close and would stay for ever.
// The poll that reports the loss therefore removes it too, from the service and from the Model,
// and announces its ending.
TEST(ModelServicePoll, AParticipantWhoseLastModelOutletIsLostGoes) {
  Service s;
  auto endings = std::make_shared<RecordingEndings>();
  s.service->set_endings(endings);
  const TrackSession owner = s.owner(7);
  auto state = s.open(owner, "model.state");
  state->mode = SentLog::Mode::peer_gone;
  {
    std::lock_guard lock(s.service->mutex());
    s.service->model().tell_moment("owner", "session.ended", 1, bm::Value(1));
    s.service->flush();
  }
  ASSERT_NE(s.service->find(SessionId{7}), nullptr) << "kept until the loss is reported";
  std::vector<bp::FamilyEvent> events;
  s.service->poll(events);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(s.service->find(SessionId{7}), nullptr) << "nothing would ever close it";
  EXPECT_EQ(endings->gone, (std::vector<RecordingEndings::Gone>{{0, "owner", false}}));
  {
    std::lock_guard lock(s.service->mutex());
    EXPECT_EQ(s.service->model().participant(0), nullptr);
  }
  events.clear();
  s.service->poll(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.logs.take(), std::vector<std::string>{"host: s7 lost its model.state outlet: peer gone"});
}

// Full is a passing state, unlike a peer that is gone: the Snapshot stays queued, the failed try
// is counted, and the next poll sends it without reporting a loss.
TEST(ModelServicePoll, AFullOutletKeepsItsRecordsForTheNextSend) {
  Service s;
  s.set_n(1);
  const TrackSession owner = s.owner(7);
  auto state = s.open(owner, "model.state");
  state->mode = SentLog::Mode::full;
  ASSERT_TRUE(s.send(owner, "model.state", open_host()));
  EXPECT_EQ(s.service->find(SessionId{7})->state.full, 1u);
  state->mode = SentLog::Mode::accept;
  std::vector<bp::FamilyEvent> events;
  s.service->poll(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(kinds(*state), "Domains Snapshot");
}

// A participant lives as long as one of its two model tracks. The first close empties that slot
// and is counted; the second removes the participant and reports its ending.
TEST(ModelServiceClose, OneTrackClosedCountsBothRemoveAndReopeningStartsAfresh) {
  Service s;
  auto endings = std::make_shared<RecordingEndings>();
  s.service->set_endings(endings);
  const TrackSession owner = s.owner(7);
  const TrackSession other = s.owner(8);
  auto state = s.open(owner, "model.state");
  auto commands = s.open(owner, "model.commands");
  // Session 8 belongs to the same person. That is why the first ending says the person is still
  // here, and the ending of session 8 itself says not.
  s.open(other, "model.state");
  EXPECT_EQ(kinds(*state), "Domains");
  EXPECT_EQ(s.service->find(SessionId{7})->id, 0u);

  s.service->close(SessionId{7}, track("model.state"));
  const Participant* p = s.service->find(SessionId{7});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tracks_closed, 1u);
  EXPECT_FALSE(p->state.track.has_value()) << "the closed slot is emptied";

  s.service->close(SessionId{7}, track("model.commands"));
  EXPECT_EQ(s.service->find(SessionId{7}), nullptr);
  {
    std::lock_guard lock(s.service->mutex());
    EXPECT_EQ(s.service->model().participant(0), nullptr) << "the Model forgot it";
  }
  s.service->close(SessionId{8}, track("model.state"));
  EXPECT_EQ(endings->gone, (std::vector<RecordingEndings::Gone>{{0, "owner", true}, {1, "owner", false}}));

  // The same session comes back as a new participant. Ids 0 and 1 were taken by the two earlier
  // ones, so it gets 2, and its track starts with Domains again.
  auto again = s.open(owner, "model.state");
  EXPECT_EQ(s.service->find(SessionId{7})->id, 2u) << "ids are never reused";
  EXPECT_EQ(kinds(*again), "Domains");
}

// Pins the text of the summary, which shows three numbers per slot: records sent, records waiting
// and answers held. Session 3 was sent four on its state track: Domains, two first Snapshots and
// the one for the fresh Open.
TEST(ModelServiceSummary, TwoSessions) {
  Service s;
  s.set_n(1);
  {
    std::lock_guard lock(s.service->mutex());
    s.service->set_grant_override(SessionId{3}, bm::testing::grant_of("owner", {{"host", {""}}, {"device", {""}}},
                                                                      {"*"}, {"*"}, {"*"}));
  }
  const TrackSession owner{SessionId{3}, false, std::nullopt};
  auto state = s.open(owner, "model.state");
  ASSERT_TRUE(s.send(owner, "model.state", open_host()));
  ASSERT_TRUE(s.send(owner, "model.state", open_host(false, "device")));
  ASSERT_TRUE(s.send(owner, "model.state", open_host(true)));
  s.open(owner, "model.commands");
  s.service->close(SessionId{3}, track("model.commands"));

  // From here on an outcome that is handed over is also waited for. One is left unfinished on
  // purpose, so that the guest's answer below is held and shows as the third number of its
  // commands slot.
  s.service->set_program_waker([] {});
  {
    std::lock_guard lock(s.service->mutex());
    s.program->state.outcomes.push_back(bm::outcome::ScopeChanged{bm::Scope::Everyone});
    s.service->flush();
  }
  const TrackSession guest{SessionId{12}, true, std::nullopt};
  auto commands = s.open(guest, "model.commands");
  ASSERT_TRUE(s.send(guest, "model.commands", command(1, "probe.touch")));

  // The guest never opened model.state, so that slot reads "(closed)" with its Domains record
  // waiting. Sessions are written in decimal here, s12, although the person key of a guest without
  // one is in hexadecimal.
  const std::string expected =
      "s3 state 4/0/0 commands 0/0/0 (closed) revs {\"device\": 0, \"host\": 1} resubscribed 1 tracks closed 1; "
      "s12 state 0/1/0 (closed) commands 0/0/1 revs {} resubscribed 0 tracks closed 0";
  {
    std::lock_guard lock(s.service->mutex());
    EXPECT_EQ(s.service->outlets_summary(), expected);
  }
  EXPECT_EQ(s.service->outlets_text(), expected) << "the copy readable without the mutex";

  // This was the guest's one open track, so the participant goes, and the copied text is brought
  // up to date with it.
  s.service->close(SessionId{12}, track("model.commands"));
  EXPECT_EQ(s.service->outlets_text(),
            "s3 state 4/0/0 commands 0/0/0 (closed) revs {\"device\": 0, \"host\": 1} resubscribed 1 tracks closed 1");
}

// A grant names facts one by one or all of them with "*". "facts.*" is no prefix pattern: session
// 3 holds it and does not get "facts.voice".
TEST(ModelServiceFacts, AFactReachesExactlyTheGrantsThatNameItOrEverything) {
  Service s;
  auto facts = std::make_shared<bp::FactsFamily>(s.service);
  const std::vector<std::vector<std::string>> patterns = {{"*"}, {"facts.voice"}, {"facts.*"}, {"*"}};
  std::vector<std::shared_ptr<SentLog>> logs;
  for (std::uint64_t key = 1; key <= patterns.size(); ++key) {
    {
      std::lock_guard lock(s.service->mutex());
      s.service->set_grant_override(SessionId{key},
                                    bm::testing::grant_of("owner", {{"host", {""}}}, {}, {}, patterns[key - 1]));
    }
    std::shared_ptr<SentLog> log;
    // The first three sessions open a facts track through the facts family. The fourth has the
    // right to every fact but opens model.state alone, which separates being allowed from having
    // an outlet.
    if (key < 4) {
      auto opened = facts->open(bp::SessionRights{std::nullopt, SessionId{key}, 0, bp::Role::owner},
                                track("facts"), testing::records_outlet(log));
      ASSERT_TRUE(opened.has_value());
    } else {
      log = s.open(TrackSession{SessionId{key}, false, std::nullopt}, "model.state");  // no facts outlet
    }
    logs.push_back(log);
  }
  std::vector<bool> queued;
  {
    std::lock_guard lock(s.service->mutex());
    for (std::uint64_t key = 1; key <= 4; ++key) {
      queued.push_back(s.service->model().send_fact(s.service->find(SessionId{key})->id, "facts.voice",
                                                    bm::Value(std::int64_t{5})));
    }
    EXPECT_FALSE(s.service->model().send_fact(99, "facts.voice", bm::Value(1))) << "no such participant";
    s.service->flush();
  }
  // The result speaks of the grant and not of delivery: the fourth call returns true although that
  // session has no facts outlet and its record is dropped at the flush.
  EXPECT_EQ(queued, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(kinds(*logs[0]), "Fact");
  EXPECT_EQ(kinds(*logs[1]), "Fact");
  EXPECT_EQ(kinds(*logs[2]), "");
  EXPECT_EQ(kinds(*logs[3]), "Domains") << "no facts outlet: the fact is dropped";
  EXPECT_TRUE(s.service->find(SessionId{4})->facts.queue.empty());

  // Facts do not count among the tracks that keep a participant alive, so closing them empties the
  // slot and changes nothing else.
  facts->close(SessionId{1}, track("facts"));
  EXPECT_NE(s.service->find(SessionId{1}), nullptr) << "closing facts keeps the participant";
  EXPECT_FALSE(s.service->find(SessionId{1})->facts.track.has_value());
}

// The moments are told while nobody is connected. The durable one is stored under the person and
// given to each new participant of that person until one of them acknowledges it; the other is
// gone at once.
TEST(ModelServiceMoments, ADurableMomentReachesEachLaterParticipantOfItsPersonUntilAcknowledged) {
  Service s;
  {
    std::lock_guard lock(s.service->mutex());
    s.service->model().tell_moment("owner", "person.left", 5, bm::Value("p1"));
    s.service->model().tell_moment("owner", "session.ended", 6, bm::Value("p1"));  // not durable
    s.service->flush();
  }
  const TrackSession first = s.owner(1);
  auto a = s.open(first, "model.state");
  EXPECT_EQ(kinds(*a), "Domains Moment");
  // Closed without an ack, so the stored moment stays for the next session.
  s.service->close(SessionId{1}, track("model.state"));

  const TrackSession second = s.owner(2);
  auto b = s.open(second, "model.state");
  ASSERT_EQ(kinds(*b), "Domains Moment");
  EXPECT_EQ(b->records[1].get_if<bm::ModelRecord::Moment>()->id, "1");
  // A guest is another person: the owner's moments never reach it.
  auto guest = s.open(TrackSession{SessionId{9}, true, 3}, "model.state");
  EXPECT_EQ(kinds(*guest), "Domains");

  // An ack from one session settles the moment for the person: the third session gets Domains and
  // nothing more.
  ASSERT_TRUE(s.send(second, "model.state", ack("1")));
  const TrackSession third = s.owner(3);
  auto c = s.open(third, "model.state");
  EXPECT_EQ(kinds(*c), "Domains");
}

// Writes each call down as a line of text and answers nothing, so a command that reaches it leaves
// the sender's track without an Answer.
class RecordingSocial final : public SocialRelay {
 public:
  std::vector<std::string> calls;
  void forward_ack(std::string_view id) override { calls.push_back("ack " + std::string(id)); }
  void relay_command(ParticipantId id, const bm::ModelRecord::Command& command, bm::Scope scope) override {
    calls.push_back("relay " + std::to_string(id) + " " + command.name + " " + std::string(bm::word(scope)));
  }
  void run_session_join(ParticipantId id, const bm::ModelRecord::Command& command) override {
    calls.push_back("join " + std::to_string(id) + " " + std::to_string(command.id));
  }
};

// Commands for the program are checked against the sender's grant first. An allowed one is queued
// and wakes the program, with no answer yet; a refused one is answered at once and never enters
// the queue.
TEST(ModelServiceRouting, ProgramCommandsAreCheckedThenLeftForThePump) {
  Service s;
  int wakes = 0;
  s.service->set_program_waker([&] { ++wakes; });
  const TrackSession owner = s.owner(7);
  auto commands = s.open(owner, "model.commands");
  ASSERT_TRUE(s.send(owner, "model.commands", command(1, "computer.report")));
  EXPECT_TRUE(commands->records.empty()) << "the program answers it later";
  ASSERT_EQ(s.service->program_commands().size(), 1u);
  EXPECT_EQ(s.service->program_commands()[0].participant, 0u);
  EXPECT_EQ(s.service->program_commands()[0].command.name, "computer.report");
  EXPECT_EQ(wakes, 1);

  const TrackSession guest{SessionId{9}, true, std::nullopt};
  auto guest_commands = s.open(guest, "model.commands");
  ASSERT_TRUE(s.send(guest, "model.commands", command(2, "watching.set")));
  EXPECT_EQ(s.service->program_commands().size(), 1u);
  ASSERT_EQ(kinds(*guest_commands), "Answer");
  const auto& refused = answer_at(*guest_commands, 0);
  EXPECT_EQ(refused.id, 2u);
  // The guest has received no Snapshot, so the refusal carries revision 0.
  EXPECT_EQ(refused.rev, 0u);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().code, "not_allowed");
}

// The revision is looked up when the answer is given, not when the command came in. The host
// domain was opened at 2 and moved on to 3 before the answer, so 3 is sent, and the client can
// tell that its copy already includes the change.
TEST(ModelServiceRouting, AnswerLaterCarriesTheRevisionTheParticipantLastGot) {
  Service s;
  s.set_n(1);
  s.set_n(2);
  const TrackSession owner = s.owner(7);
  s.open(owner, "model.state");
  auto commands = s.open(owner, "model.commands");
  ASSERT_TRUE(s.send(owner, "model.state", open_host()));
  s.set_n(3);
  answer_later(*s.service, s.service->find(SessionId{7})->id, 5, "host", bm::Value(true));
  ASSERT_EQ(kinds(*commands), "Answer");
  EXPECT_EQ(answer_at(*commands, 0).id, 5u);
  EXPECT_EQ(answer_at(*commands, 0).rev, 3u);
}

TEST(ModelServiceRouting, WithoutASocialRelayNothingIsSocialAndServerAcksOnlyLeaveTheInbox) {
  Service s;
  const TrackSession owner = s.owner(7);
  auto commands = s.open(owner, "model.commands");
  {
    std::lock_guard lock(s.service->mutex());
    EXPECT_FALSE(s.service->is_social_command("friend.add"));
    // Put straight into the store under an id with the "s:" prefix, the mark of a moment that came
    // from the social service. Without a relay its ack has nobody to go to and just removes the
    // moment here.
    s.service->model().moment_store().append("owner", bm::ModelRecord::Moment{"s:17", "friend.added", 1, {}, true});
  }
  ASSERT_TRUE(s.send(owner, "model.commands", command(1, "friend.add")));
  ASSERT_TRUE(s.send(owner, "model.commands", command(2, "session.join")));
  ASSERT_EQ(kinds(*commands), "Answer Answer") << "both run by the Model's own handlers";
  ASSERT_TRUE(s.send(owner, "model.state", ack("s:17")));
  std::lock_guard lock(s.service->mutex());
  EXPECT_TRUE(s.service->model().moment_store().pending("owner").empty());
}

TEST(ModelServiceRouting, WithASocialRelaySocialCommandsJoinsAndServerAcksGoToIt) {
  Service s;
  auto social = std::make_shared<RecordingSocial>();
  s.service->set_social(social);
  const TrackSession owner = s.owner(7);
  auto commands = s.open(owner, "model.commands");
  {
    std::lock_guard lock(s.service->mutex());
    // With a relay set, only commands of the social domain count as social; a probe command and an
    // unknown name do not.
    EXPECT_TRUE(s.service->is_social_command("friend.add"));
    EXPECT_FALSE(s.service->is_social_command("probe.touch"));
    EXPECT_FALSE(s.service->is_social_command("nosuch.cmd"));
    s.service->model().moment_store().append("owner", bm::ModelRecord::Moment{"s:17", "friend.added", 1, {}, true});
  }
  ASSERT_TRUE(s.send(owner, "model.commands", command(1, "friend.add")));
  ASSERT_TRUE(s.send(owner, "model.commands", command(2, "session.join")));
  ASSERT_TRUE(s.send(owner, "model.state", ack("s:17")));
  ASSERT_TRUE(s.send(owner, "model.state", ack("s")));
  // "s:17" is passed on as "17", without its prefix, which MirrorRelay puts back before it hands
  // the ack to the mirror. The bare "s" has no prefix to strip and is not forwarded. Nothing is
  // answered yet, since that is left to the relay.
  EXPECT_EQ(social->calls, (std::vector<std::string>{"relay 0 friend.add off", "join 0 2", "ack 17"}));
  EXPECT_TRUE(commands->records.empty());
  {
    std::lock_guard lock(s.service->mutex());
    // The ack did both jobs: besides going to the relay, it removed the stored moment here.
    EXPECT_TRUE(s.service->model().moment_store().pending("owner").empty());
  }

  // A guest may not: refused before anything reaches the relay.
  const TrackSession guest{SessionId{9}, true, std::nullopt};
  auto guest_commands = s.open(guest, "model.commands");
  ASSERT_TRUE(s.send(guest, "model.commands", command(3, "friend.add")));
  ASSERT_TRUE(s.send(guest, "model.commands", command(4, "session.join")));
  // Still the three calls made for the owner. Both of the guest's commands were answered with the
  // grant check alone, `session.join` as well.
  EXPECT_EQ(social->calls.size(), 3u);
  EXPECT_EQ(answer_ids(*guest_commands), (std::vector<std::uint64_t>{3, 4}));
}

// The family is a thin layer: rights and role become a track session, and the service does the
// rest. With no person in the rights, a viewer's grant is named after the session, "s4".
TEST(ModelFamilyTest, OpensThroughTheServiceAndTellsRecordsMedia) {
  Service s;
  ModelFamily family(s.service);
  EXPECT_EQ(family.info(), bp::infos::model);
  std::shared_ptr<SentLog> log;
  auto opened = family.open(bp::SessionRights{std::nullopt, SessionId{4}, 0, bp::Role::viewer},
                            track("model.state"), testing::records_outlet(log));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (bp::TrackMedia{bp::RecordsMedia{1}}));
  {
    std::lock_guard lock(s.service->mutex());
    EXPECT_EQ(s.service->model().participant(0)->grant.person, "s4") << "a viewer is a guest";
  }
  auto refused = family.open(bp::SessionRights{std::nullopt, SessionId{4}, 0, bp::Role::viewer},
                             track("model.state"), testing::video_outlet());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "bad_outlet");
  // The refused second open left the first track in place, so this close is the one that ends the
  // participant.
  family.close(SessionId{4}, track("model.state"));
  EXPECT_EQ(s.service->find(SessionId{4}), nullptr);
}

}  // namespace
}  // namespace brindlet_host

namespace brindlet_host {
namespace {

// The command passes the grant check and is answered by the Model's own handler, with the same
// "no_server" code that relay_social_command gives when the mirror has no outbox.
TEST(ModelServiceSocial, WithoutARelayTheSocialDomainsCommandsAreAnsweredNoServer) {
  Service s;
  const TrackSession owner = s.owner(7);
  auto commands = s.open(owner, "model.commands");
  ASSERT_TRUE(s.send(owner, "model.commands", command(1, "friend.add")));
  ASSERT_EQ(kinds(*commands), "Answer");
  const auto& answer = answer_at(*commands, 0);
  EXPECT_EQ(answer.id, 1u);
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error().code, "no_server");
}

// The program's host state holds a copy of the social value: it is replaced by each Snapshot and
// cleared to an empty map when the account is signed out. The observer is called for the Snapshot,
// with its revision 3, but not for the sign-out, so the list stays at one entry.
TEST(ModelServiceSocial, TheHostStatesSocialFollowsTheMirrorAndTheObserverSeesEachView) {
  Service s;
  std::vector<std::uint64_t> seen;
  s.service->set_social_observer([&](std::uint64_t rev, const bm::SocialRoot&) { seen.push_back(rev); });
  auto [outbox, to_service] = brindlet_link::make_outbox();
  std::lock_guard lock(s.service->mutex());
  // The service takes the outbox over. Whether the mirror holds one is how the relay code tells a
  // live link from none, so losing the link must leave it null, as the last line checks.
  s.service->social_link_up(std::move(outbox));
  s.service->social_record(bm::ModelRecord::Snapshot{"social", 3, bm::Shared<bm::Value>(testing::social_value(2))});
  EXPECT_EQ(s.program->state.social, testing::social_value(2));
  s.service->social_record(bm::ModelRecord::Moment{"1", "account.signed_out", 1, bm::Value(bm::Map{}), false});
  EXPECT_EQ(s.program->state.social, bm::Value(bm::Map{}));
  EXPECT_EQ(seen, std::vector<std::uint64_t>{3});
  s.service->social_link_lost();
  EXPECT_FALSE(s.service->social_mirror().outbox != nullptr);
}

}  // namespace
}  // namespace brindlet_host
