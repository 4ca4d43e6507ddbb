// The relay of participants' social commands to the service, the presence reports and
// `session.join` through the service. Participant 1 is the owner's (its grant may
// widen rights), 2 a guest's. What goes to the service is read back from the link's
// outbox as one line per record; what the model queues for participants as the
// model tests describe it.
#include "brindlet_host/model_service.hpp"
#include "brindlet_host/social_mirror.hpp"

#include "support/scenario.hpp"
#include "support/service_fixture.hpp"
#include "support/social_value.hpp"

#include <brindlet_link/queue.hpp>
#include <brindlet_model/host/state.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace brindlet_host {
// Named: the component's tests share one unity file.
namespace social_relay_tests {

namespace bm = brindlet_model;
using bm::ModelRecord;
using bm::Value;
using bm::testing::map_of;
using bm::testing::value_text;
using testing::social_value;

bm::DomainSpec social_spec() {
  bm::DomainSpec spec;
  spec.name = "social";
  spec.version = 1;
  return spec;
}

// `rev` is the service's revision, not the model's local one. A first snapshot at 11 becomes local
// revision 1, which is the number participants see in their answers.
ModelRecord snapshot(std::uint64_t rev, Value value) {
  return ModelRecord::Snapshot{"social", rev, bm::Shared<Value>(std::move(value))};
}

// Sets one field that names its own revision, so patch(8) writes "R8" and a queued line shows
// which patch it came from. The path needs a copy that already has friend f0, as social_value(1)
// makes.
ModelRecord patch(std::uint64_t rev) {
  return ModelRecord::Patch{"social", rev,
                            bm::Shared<std::vector<bm::PatchOp>>(std::vector<bm::PatchOp>{
                                bm::PatchOp::Set{bm::Path{"friends", "f0", "name"}, Value("R" + std::to_string(rev))}})};
}

// `id` is the number the mirror gave the command it sent, not the participant's own. `rev` is the
// service revision the answer belongs to, and it decides whether the mirror delivers the answer
// now or holds it.
ModelRecord answer(std::uint64_t id, std::uint64_t rev, AnswerResult result) {
  return ModelRecord::Answer{id, rev, std::move(result)};
}

bm::CommandError error(std::string code) { return bm::CommandError{std::move(code), {}}; }

// `if_rev` is given as a participant would give it, in local revisions. Without arguments the
// command carries an empty map, which prints as "{}".
ModelRecord::Command command(std::uint64_t id, std::string name, Value args = Value(bm::Map{}),
                             std::optional<std::uint64_t> if_rev = std::nullopt) {
  return ModelRecord::Command{id, std::move(name), std::move(args), if_rev};
}

/// One line per record sent to the service.
std::string line(const ModelRecord& record) {
  if (const auto* c = record.get_if<ModelRecord::Command>()) {
    std::string out = "#" + std::to_string(c->id) + " " + c->name;
    // Printed whenever it is set, so a condition on revision 0 ("if_rev=0") stays distinct from no
    // condition at all.
    if (c->if_rev) out += " if_rev=" + std::to_string(*c->if_rev);
    return out + " " + value_text(c->args);
  }
  if (const auto* ack = record.get_if<ModelRecord::Ack>()) return "Ack " + ack->id;
  if (const auto* open = record.get_if<ModelRecord::Open>()) return "Open " + open->domain;
  // A record of some other kind still yields a line, so an unexpected one breaks the comparison
  // instead of passing unseen.
  return "kind " + std::to_string(record.kind());
}

using Lines = std::vector<std::string>;

// The single door is fixed and `playing` and `link_reach` are left alone, so two calls with the
// same name and scope give equal presences. The duplicate check in PresenceReports relies on that.
Presence presence(std::string name, bm::Scope scope = bm::Scope::Everyone) {
  Presence p;
  p.computer = std::move(name);
  p.scope = scope;
  p.doors = {bm::Door{bm::DoorKind::Lan, bm::DoorProtocol::Quic, "10.0.0.2", 4433, "ab"}};
  return p;
}

// Drives a bare mirror and model by hand, with no running service and no lock. Commands go in
// through relay(), the service's records through apply(); the results are read with sent() and
// queued(). It starts with the link up and both sides drained, so the first command of a test is
// #1.
struct Relay {
  Relay() {
    model.register_domain(social_spec());
    bm::Grant owner = bm::testing::grant_of("owner", {{"social", {""}}}, {"*"}, {"*"});
    owner.may_widen = true;
    model.add_participant(1, std::move(owner));
    bm::Grant guest = bm::testing::grant_of("p2", {{"social", {""}}}, {"*"}, {"*"});
    guest.may_widen = false;
    model.add_participant(2, std::move(guest));
    // Only participant 1 opens the domain. Participant 2 can still send commands and be answered,
    // but no Snapshot or Patch lines are expected for it.
    model.open(1, ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false});
    (void)model.take_outbox();
    // Coming up sends "Open social". The constructor drops that line so that cases list it only
    // for links they bring up themselves.
    up();
    (void)sent();
  }

  void up() {
    // Has to come before the receiver is replaced, because unread records go away with the old
    // one. In the id case this keeps "#1 friend.answer {}" from the first link ahead of the second
    // link's lines.
    earlier = sent();
    auto [outbox, receiver] = brindlet_link::make_outbox();
    to_service.emplace(std::move(receiver));
    mirror.link_up(std::move(outbox));
  }
  // The receiver stays in place, so what was sent before the loss can still be read afterwards.
  void lost() { mirror.link_lost(model); }

  /// What was sent since the last call, over every link.
  Lines sent() {
    // Taking the saved lines empties the store, so no line is returned twice.
    Lines out = std::exchange(earlier, {});
    // Reached by the first up() in the constructor, which calls sent() before there is a receiver.
    if (!to_service) return out;
    for (;;) {
      auto polled = to_service->poll();
      // A poll that gives anything but a record, such as nothing pending, ends the drain.
      auto* record = std::get_if<ModelRecord>(&polled);
      if (record == nullptr) return out;
      out.push_back(line(*record));
    }
  }

  // Empties the model's outbox as it reads. Cases call it and ignore the result to discard the
  // lines caused by their setup, such as the snapshot's.
  Lines queued() {
    Lines out;
    for (const bm::Outgoing& outgoing : model.take_outbox()) out.push_back(bm::testing::describe(outgoing));
    return out;
  }

  // With `then` left empty the answer goes to the participant as an ordinary Answer, which is what
  // these tests read through queued().
  void relay(ParticipantId who, const ModelRecord::Command& c, AnswerContinuation then = {}) {
    ModelService::relay_social_command(mirror, who, c, std::move(then), model);
  }
  void apply(const ModelRecord& record) { mirror.apply_record(record, model); }

  /// A signer that signs everything "sig(purpose,nonce)" and notes the purposes.
  void sign_all() {
    // The signer holds `this`, so a Relay must not be copied or moved once it is set. The fake
    // signature spells out both inputs, which lets the sent line show that the right purpose and
    // nonce were signed.
    mirror.proof_signer = [this](std::string_view purpose, std::string_view nonce) {
      purposes.emplace_back(purpose);
      return std::optional<std::pair<std::string, std::string>>(
          std::pair{std::string(nonce), "sig(" + std::string(purpose) + "," + std::string(nonce) + ")"});
    };
  }

  bm::Model model;
  SocialMirror mirror;
  std::optional<brindlet_link::RecordReceiver> to_service;
  Lines earlier;
  Lines purposes;
};

// Each case runs against a new Relay and is then compared on both sides: the lines that went to
// the service and the lines queued for participants. Answers print as "#id@revision" with the
// participant's id and the local revision.
TEST(SocialRelay, RelayCases) {
  struct Case {
    const char* name;
    std::function<void(Relay&)> run;
    Lines sent;
    Lines queued;
  };
  const std::vector<Case> cases = {
      {"no link: answered no_server with the local revision, nothing queued",
       [](Relay& r) {
         // The copy outlives the loss: the refusal carries local revision 1, which this snapshot
         // produced from service revision 11.
         r.apply(snapshot(11, social_value(1)));
         r.lost();
         (void)r.queued();
         r.relay(1, command(5, "friend.answer", map_of({{"id", Value("f0")}})));
       },
       {},
       {"p1 Answer #5@1 no_server"}},
      {"ids start at 1 and keep rising across link losses",
       [](Relay& r) {
         r.relay(1, command(5, "friend.answer"));
         r.lost();
         (void)r.queued();
         r.up();
         // Gets #2 although the link is new. If ids restarted, a late answer to an earlier command
         // could be matched to a different one.
         r.relay(1, command(6, "friend.answer"));
       },
       {"#1 friend.answer {}", "Open social", "#2 friend.answer {}"},
       {}},
      {"if_rev carries the copy's service revision, or 0 without a copy",
       [](Relay& r) {
         // Without a copy there is no service revision to translate to, so 0 goes out.
         r.relay(1, command(4, "friend.answer", Value(bm::Map{}), 0));
         r.apply(snapshot(11, social_value(1)));
         (void)r.queued();
         // The participant's condition on local revision 1 is translated to service revision 11,
         // the one that local revision mirrors. The next command has no condition and none is
         // added.
         r.relay(1, command(5, "friend.answer", Value(bm::Map{}), 1));
         r.relay(1, command(6, "friend.answer"));
       },
       {"#1 friend.answer if_rev=0 {}", "#2 friend.answer if_rev=11 {}", "#3 friend.answer {}"},
       {}},
      {"an answer at the copy's revision is delivered at once",
       [](Relay& r) {
         r.apply(snapshot(7, social_value(1)));
         (void)r.queued();
         r.relay(1, command(5, "friend.answer"));
         // The answer's revision 7 equals the copy's, so there is no change left to wait for.
         r.apply(answer(1, 7, Value("done")));
       },
       {"#1 friend.answer {}"},
       {"p1 Answer #5@1 ok \"done\""}},
      {"an answer ahead of the copy waits for the Patch that reaches it, then follows it",
       [](Relay& r) {
         r.apply(snapshot(7, social_value(1)));
         (void)r.queued();
         r.relay(1, command(5, "friend.answer"));
         // Revision 8 is ahead of the copy's 7. Delivered now, the participant would learn of a
         // result before seeing the state it describes.
         r.apply(answer(1, 8, Value("done")));
         EXPECT_EQ(r.queued(), Lines{});
         // Brings the copy to service revision 8 and the local one from 1 to 2. The held answer is
         // queued behind the patch and stamped @2.
         r.apply(patch(8));
       },
       {"#1 friend.answer {}"},
       {"p1 Patch social@2 set friends.f0.name=\"R8\"", "p1 Answer #5@2 ok \"done\""}},
      {"an answer ahead of the copy is delivered at a loss with the service's result",
       [](Relay& r) {
         r.apply(snapshot(7, social_value(1)));
         (void)r.queued();
         r.relay(1, command(5, "friend.answer"));
         r.apply(answer(1, 8, Value("done")));
         // The patch for revision 8 can no longer arrive on this link, so the held answer is
         // released with its own result, not no_server. It is stamped @1 because the copy never
         // moved.
         r.lost();
       },
       {"#1 friend.answer {}"},
       {"p1 Answer #5@1 ok \"done\""}},
      {"a service error reaches the participant as it came",
       [](Relay& r) {
         r.relay(2, command(9, "friend.answer"));
         bm::CommandError refused{"not_friends", bm::Map{{"id", Value("f3")}}};
         // Revision 0 matches having no copy at all, so the error is delivered at once. Its code
         // and details are unchanged, and service id 1 is turned back into the participant's 9.
         r.apply(answer(1, 0, std::unexpected(refused)));
       },
       {"#1 friend.answer {}"},
       {"p2 Answer #9@0 not_friends{id:\"f3\"}"}},
      {"an answer to nothing sent is dropped",
       [](Relay& r) { r.apply(answer(40, 0, Value(1))); },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one per case, since the expected lines count ids from #1.
    Relay r;
    c.run(r);
    EXPECT_EQ(r.sent(), c.sent);
    EXPECT_EQ(r.queued(), c.queued);
  }
}

// Covers commands that need a signed proof. The mirror first asks for a nonce with
// account.challenge, has the signer sign the action's purpose with it, and then sends the command
// with the proof added. When no proof can be made the command still goes, unchanged, and the
// service decides.
TEST(SocialRelay, StepUpCases) {
  const Value proof_null = map_of({{"device", Value("d1")}, {"proof", Value()}});
  const Value proof_given = map_of({{"device", Value("d1")}, {"proof", Value("p")}});
  struct Case {
    const char* name;
    ParticipantId who;
    ModelRecord::Command command;
    bool signer;
    // Left empty where no challenge is expected; there #1 is the command itself.
    std::optional<AnswerResult> challenge_answer;  // to the first command sent
    Lines sent;
    Lines purposes;
    Lines warnings;
  };
  const Value nonce = map_of({{"nonce", Value("N1")}});
  // A challenge uses up id #1, so the command behind it goes as #2. The purpose depends on the
  // command: device.remove signs "remove-device", while answer_link signs "approve-device:abc",
  // which ties the proof to that one request. An id such as "a.b" is not put into a purpose, so
  // that command goes without a challenge.
  const std::vector<Case> cases = {
      {"device.remove is challenged, then goes with its proof under a new id",
       1,
       command(5, "device.remove", map_of({{"device", Value("d1")}})),
       true,
       nonce,
       {"#1 account.challenge {}", "#2 device.remove {device:\"d1\",proof:{nonce:\"N1\",signature:\"sig(remove-device,N1)\"}}"},
       {"remove-device"},
       {}},
      {"a non-null proof goes at once", 1, command(5, "device.remove", proof_given), true, std::nullopt,
       {"#1 device.remove {device:\"d1\",proof:\"p\"}"}, {}, {}},
      {"a null proof is challenged and replaced", 1, command(5, "device.remove", proof_null), true, nonce,
       {"#1 account.challenge {}", "#2 device.remove {device:\"d1\",proof:{nonce:\"N1\",signature:\"sig(remove-device,N1)\"}}"},
       {"remove-device"},
       {}},
      {"answer_link not letting in goes at once", 1,
       command(5, "device.answer_link", map_of({{"id", Value("abc")}, {"let_in", Value(false)}})), true, std::nullopt,
       {"#1 device.answer_link {id:\"abc\",let_in:false}"}, {}, {}},
      {"answer_link letting in is approved for its id", 1,
       command(5, "device.answer_link", map_of({{"id", Value("abc")}, {"let_in", Value(true)}})), true, nonce,
       {"#1 account.challenge {}",
        "#2 device.answer_link {id:\"abc\",let_in:true,proof:{nonce:\"N1\",signature:\"sig(approve-device:abc,N1)\"}}"},
       {"approve-device:abc"},
       {}},
      {"answer_link for an id that is no token text gets no proof", 1,
       command(5, "device.answer_link", map_of({{"id", Value("a.b")}, {"let_in", Value(true)}})), true,
       std::nullopt, {"#1 device.answer_link {id:\"a.b\",let_in:true}"}, {}, {}},
      {"no text nonce: warned and sent unchanged", 1, command(5, "device.remove"), true,
       map_of({{"nonce", Value(3)}}), {"#1 account.challenge {}", "#2 device.remove {}"}, {},
       {"brindlet_host::social: social mirror: no step-up proof for device.remove action=remove-device"}},
      {"an error to the challenge: warned and sent unchanged", 1, command(5, "account.delete"), true,
       AnswerResult(std::unexpected(error("rate_limited"))), {"#1 account.challenge {}", "#2 account.delete {}"}, {},
       {"brindlet_host::social: social mirror: no step-up proof for account.delete action=delete-account"}},
      {"a guest's grant gets nothing signed", 2, command(5, "device.remove"), true, std::nullopt,
       {"#1 device.remove {}"}, {}, {}},
      {"without a signer nothing is challenged", 1, command(5, "device.remove"), false, std::nullopt,
       {"#1 device.remove {}"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Relay so the loggers are in place before the mirror can log, and are
    // dropped only after it is gone.
    testing::LogCapture logs;
    Relay r;
    if (c.signer) r.sign_all();
    r.relay(c.who, c.command);
    // Id 1 is the challenge here, being the first command this Relay sent.
    if (c.challenge_answer) r.apply(answer(1, 0, *c.challenge_answer));
    EXPECT_EQ(r.sent(), c.sent);
    EXPECT_EQ(r.purposes, c.purposes);
    // Compared in every case, so the cases with an empty list also prove that going without a
    // challenge is no cause for a warning.
    EXPECT_EQ(logs.take(), c.warnings);
  }
}

// The signer is asked but returns an empty optional. The command then goes without a proof, and
// the service's refusal has to travel back under the participant's own id.
TEST(SocialRelay, ASignerGivingNothingIsWarnedAndTheAnswerStillReachesTheParticipant) {
  testing::LogCapture logs;
  Relay r;
  r.mirror.proof_signer = [](std::string_view, std::string_view) {
    return std::optional<std::pair<std::string, std::string>>();
  };
  r.relay(1, command(5, "device.sign_out_others"));
  // The nonce is a recognisable text because the warning is compared whole below: a log line that
  // leaked it would fail the test.
  r.apply(answer(1, 0, Value(map_of({{"nonce", Value("SECRET-NONCE")}}))));
  EXPECT_EQ(r.sent(), (Lines{"#1 account.challenge {}", "#2 device.sign_out_others {}"}));
  const Lines warned = logs.take();
  EXPECT_EQ(warned, Lines{"brindlet_host::social: social mirror: no step-up proof for device.sign_out_others "
                          "action=revoke-sessions"});
  // Id 2 is the command itself. Exactly one line is expected for participant 1, so the answer to
  // the challenge was kept from it.
  r.apply(answer(2, 0, std::unexpected(error("proof_required"))));
  EXPECT_EQ(r.queued(), Lines{"p1 Answer #5@0 proof_required"});
}

// Follows one presence through its life: one report in flight at a time, the newest waiting behind
// it, and a repeat on every new link. Ids are given at sending, not at asking, so the numbers in
// the expected lines record the real order.
TEST(SocialRelay, PresenceReports) {
  testing::LogCapture logs;
  Relay r;
  const std::string first =
      "#1 presence.set {computer:\"Den\",doors:[{cert_sha256:\"ab\",host:\"10.0.0.2\",kind:\"lan\",port:4433,"
      "protocol:\"quic\"}],scope:\"everyone\",sharing:false}";
  r.mirror.report_presence(presence("Den"));
  r.mirror.report_presence(presence("Den"));
  EXPECT_EQ(r.sent(), Lines{first}) << "the same presence twice is one report";

  // A newer one while the first is in flight waits; so does a squad.share.
  Presence playing = presence("Den");
  playing.playing = Presence::Playing{"Chess", "chess"};
  // The reach appears in the report only once it is set; the first report above has no link_reach
  // entry.
  playing.link_reach = bm::ReachMode::ThisNetwork;
  r.mirror.report_presence(playing);
  // The flag marks a newer presence that is still waiting for the one in flight to be answered.
  EXPECT_TRUE(r.mirror.presence_dirty);
  r.relay(1, command(7, "squad.share", map_of({{"squad", Value("q1")}})));
  // An unrelated command does not wait. It overtakes both the presence and the share and takes #2,
  // which is why those later become #3 and #4.
  r.relay(1, command(8, "friend.answer"));
  EXPECT_EQ(r.sent(), Lines{"#2 friend.answer {}"});

  // A refusal frees the way just as a success does. The error is logged, and the waiting presence
  // goes out as #3.
  r.apply(answer(1, 0, std::unexpected(error("bad_doors"))));
  // Id 3 is that second presence; id 2 stays unanswered and holds nothing up.
  r.apply(answer(3, 0, Value()));
  EXPECT_EQ(logs.take(), Lines{"brindlet_host::social: presence.set refused by the server error=bad_doors"});
  EXPECT_EQ(r.sent(), (Lines{"#3 presence.set {computer:\"Den\",doors:[{cert_sha256:\"ab\",host:\"10.0.0.2\","
                             "kind:\"lan\",port:4433,protocol:\"quic\"}],link_reach:\"this_network\","
                             "playing:{key:\"chess\",title:\"Chess\"},scope:\"everyone\",sharing:false}",
                             "#4 squad.share {squad:\"q1\"}"}));
  EXPECT_FALSE(r.mirror.presence_dirty);

  // The scope a relayed command comes with; then a new link sends the last presence again.
  r.mirror.report_presence_with(bm::Scope::Everyone);
  EXPECT_EQ(r.sent(), Lines{});
  // The scope differs from the last one reported, so a report goes out as #5, while the same scope
  // above sent nothing.
  r.mirror.report_presence_with(bm::Scope::OnlyMe);
  ASSERT_EQ(r.sent().size(), 1u);
  // Report #5 is still unanswered here. The loss must clear it, or the report on the next link
  // would wait for an answer that cannot come.
  r.lost();
  r.mirror.report_presence(presence("Attic"));
  EXPECT_EQ(r.sent(), Lines{}) << "no link: it waits for the next";
  r.up();
  const Lines again = r.sent();
  ASSERT_EQ(again.size(), 2u);
  // The domain is opened before the presence is sent. The presence is the one set while the link
  // was down, and its id carries on at #6.
  EXPECT_EQ(again[0], "Open social");
  EXPECT_TRUE(again[1].starts_with("#6 presence.set {computer:\"Attic\"")) << again[1];
}

// The "s:" prefix marks a moment that came from the service, and it is cut off before the ack goes
// out. "s:17" becomes "17", a plain "17" is not forwarded, and a bare "s:" goes as an empty id.
TEST(SocialRelay, OnlyAcksOfTheServicesMomentsGoToIt) {
  Relay r;
  r.mirror.forward_ack("s:17");
  r.mirror.forward_ack("17");
  r.mirror.forward_ack("s:");
  EXPECT_EQ(r.sent(), (Lines{"Ack 17", "Ack "}));
}

// --- through the model service ------------------------------------------------------

bm::Value pass_value(std::string computer) {
  return map_of({{"pass", Value("PASS")},
                 {"computer", map_of({{"id", Value(std::move(computer))}, {"name", Value("Den")}})},
                 {"owner", map_of({{"id", Value("42")}, {"name", Value("Ana")}})},
                 {"expires_at", Value(1700)}});
}

// Runs joins through a real ModelService with tracks, a social copy and a list of met computers.
// No link exists until up() is called, which the no-server test depends on.
struct JoinRig {
  JoinRig() {
    service = s.service;
    service->set_social(std::make_shared<MirrorRelay>(*service));
    // Notes each report as "kind/reason/source", so tests can check both that one was made and
    // that it was made once.
    service->set_report_starter([this](std::string_view kind, std::string_view reason, std::string_view source) {
      reports.push_back(std::string(kind) + "/" + std::string(reason) + "/" + std::string(source));
    });
    // The program's state belongs to the service's mutex; it is held until the constructor ends.
    std::lock_guard lock(service->mutex());
    bm::HostState& state = s.program->state;
    // Me (id "7") and friend "9" with an open computer.
    bm::Value social = social_value(0);
    bm::Value buddy = testing::friend_value("9876", "Bo");
    bm::Rows hosting;
    hosting.push("C0FFEE00C0FFEE00-den",
                 map_of({{"id", Value("C0FFEE00C0FFEE00-den")}, {"name", Value("Den")}, {"sharing", Value(true)}}));
    (*buddy.if_map())["hosting"] = Value(std::move(hosting));
    bm::Rows friends;
    friends.push("9876", std::move(buddy));
    (*social.if_map())["friends"] = Value(std::move(friends));
    state.social = social;
    // Lower case and without a suffix, while the friend's computer is "C0FFEE00C0FFEE00-den". The
    // join must still see the two as the same computer and answer first_time false;
    // "0123456789abcdef" is not in the list and gives true.
    state.met_pins = {"c0ffee00c0ffee00"};
  }
  // Unlike Relay::up() this keeps nothing of an earlier link, so read sent() before calling it
  // again.
  void up() {
    auto [outbox, receiver] = brindlet_link::make_outbox();
    to_service.emplace(std::move(receiver));
    std::lock_guard lock(service->mutex());
    service->social_link_up(std::move(outbox));
  }
  Lines sent() {
    Lines out;
    if (!to_service) return out;
    for (;;) {
      auto polled = to_service->poll();
      auto* record = std::get_if<ModelRecord>(&polled);
      if (record == nullptr) return out;
      out.push_back(line(*record));
    }
  }
  // Takes the mutex as the service's callers must, and flushes so that an answer caused by the
  // record is in the track's log when this returns.
  void from_service(const ModelRecord& record) {
    std::lock_guard lock(service->mutex());
    service->social_record(record);
    service->flush();
  }

  testing::Service s;
  std::shared_ptr<ModelService> service;
  std::optional<brindlet_link::RecordReceiver> to_service;
  Lines reports;
};

ModelRecord::Command join(std::uint64_t id, bm::Map args) {
  return ModelRecord::Command{id, "session.join", Value(std::move(args)), std::nullopt};
}

// The link is up on purpose: the empty sent() then shows that the join needed no service, not
// merely that none could be reached.
TEST(SessionJoin, APastedLinkIsPreparedHereWithNoServiceTraffic) {
  JoinRig rig;
  rig.up();
  (void)rig.sent();
  const TrackSession owner = rig.s.owner(3);
  auto commands = rig.s.open(owner, "model.commands");
  // The part after the dot equals the entry in met_pins, which is why the answer says first_time
  // false.
  const std::string link = "https://h.example/v/AAAAAAAAAAA.c0ffee00c0ffee00#SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS";
  ASSERT_TRUE(rig.s.send(owner, "model.commands", join(4, bm::Map{{"text", Value(link)}})));
  EXPECT_EQ(rig.sent(), Lines{});
  ASSERT_EQ(testing::kinds(*commands), "Answer");
  const auto* answered = commands->records[0].get_if<ModelRecord::Answer>();
  ASSERT_TRUE(answered != nullptr);
  ASSERT_TRUE(answered->result.has_value()) << answered->result.error().code;
  EXPECT_EQ(*answered->result->get("first_time").if_bool(), false) << "its pin was met before";
  EXPECT_TRUE(rig.reports.empty());
}

// up() is not called, so the friend's join cannot be sent. The answer comes back during send()
// itself, and the failure is reported a single time.
TEST(SessionJoin, AFriendJoinWithoutALinkAnswersNoServerAndReportsOnce) {
  JoinRig rig;
  const TrackSession owner = rig.s.owner(3);
  auto commands = rig.s.open(owner, "model.commands");
  ASSERT_TRUE(rig.s.send(owner, "model.commands", join(4, bm::Map{{"text", Value("#9876")}})));
  ASSERT_EQ(testing::kinds(*commands), "Answer");
  const auto* answered = commands->records[0].get_if<ModelRecord::Answer>();
  ASSERT_FALSE(answered->result.has_value());
  EXPECT_EQ(answered->result.error().code, "no_server");
  EXPECT_EQ(answered->id, 4u);
  EXPECT_EQ(rig.reports, Lines{"join_failed/no_server/pass"});
}

TEST(SessionJoin, ServiceAnswersBecomeTheJoinsAnswer) {
  // The error for an answer of the wrong shape, such as a plain text or null where a pass belongs.
  // It goes to the participant but, unlike an error from the service, makes no report.
  const bm::CommandError bad{"server", bm::Map{{"code", Value("bad_answer")}}};
  struct Case {
    const char* name;
    bm::Map args;
    Lines sent;
    AnswerResult from_service;
    std::function<void(const AnswerResult&)> check;
    Lines reports;
  };
  const auto first_time = [](bool expected) {
    // Captures by value, since the outer call's parameter is gone by the time the check runs.
    return [expected](const AnswerResult& got) {
      ASSERT_TRUE(got.has_value()) << got.error().code;
      EXPECT_EQ(*got->get("first_time").if_bool(), expected);
      EXPECT_EQ(*got->get("pass").get("pass").if_text(), "PASS");
    };
  };
  const auto refused = [](bm::CommandError expected) {
    return [expected](const AnswerResult& got) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), expected);
    };
  };
  // "#9876" is resolved to the friend's hosting row, whose id is sent unchanged in friend.join. An
  // invite is sent by its id, and its answer may hold a pass, a squad or both; with a squad alone
  // first_time is still present and false.
  const std::vector<Case> cases = {
      {"a friend's computer met before", bm::Map{{"text", Value("#9876")}},
       {"#1 friend.join {computer:\"C0FFEE00C0FFEE00-den\"}"}, pass_value("C0FFEE00C0FFEE00-den"), first_time(false),
       {}},
      {"a computer not met", bm::Map{{"text", Value("#9876")}}, {"#1 friend.join {computer:\"C0FFEE00C0FFEE00-den\"}"},
       pass_value("0123456789abcdef"), first_time(true), {}},
      {"a text where a pass belongs", bm::Map{{"text", Value("#9876")}},
       {"#1 friend.join {computer:\"C0FFEE00C0FFEE00-den\"}"}, Value("PASS"), refused(bad), {}},
      {"an invite's map with a pass", bm::Map{{"invite", Value("i1")}}, {"#1 invite.join {id:\"i1\"}"},
       Value(bm::Map{{"pass", pass_value("c0ffee00c0ffee00")}}), first_time(false), {}},
      {"an invite's map with a squad only", bm::Map{{"invite", Value("i1")}}, {"#1 invite.join {id:\"i1\"}"},
       Value(bm::Map{{"squad", Value("q1")}, {"pass", Value()}}),
       [](const AnswerResult& got) {
         ASSERT_TRUE(got.has_value());
         EXPECT_EQ(*got->get("squad").if_text(), "q1");
         EXPECT_EQ(*got->get("first_time").if_bool(), false);
       },
       {}},
      {"an invite's empty answer", bm::Map{{"invite", Value("i1")}}, {"#1 invite.join {id:\"i1\"}"}, Value(),
       refused(bad), {}},
      {"a service error is passed on and reported", bm::Map{{"invite", Value("i1")}}, {"#1 invite.join {id:\"i1\"}"},
       std::unexpected(error("Invite Gone!")), refused(error("Invite Gone!")), {"join_failed/Invite Gone!/pass"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinRig rig;
    rig.up();
    (void)rig.sent();
    const TrackSession owner = rig.s.owner(3);
    auto commands = rig.s.open(owner, "model.commands");
    ASSERT_TRUE(rig.s.send(owner, "model.commands", join(4, c.args)));
    EXPECT_EQ(rig.sent(), c.sent);
    // Nothing is answered until the service has spoken; a send that succeeded is not yet a join.
    EXPECT_TRUE(commands->records.empty());
    rig.from_service(answer(1, 0, c.from_service));
    ASSERT_EQ(testing::kinds(*commands), "Answer");
    const auto* answered = commands->records[0].get_if<ModelRecord::Answer>();
    EXPECT_EQ(answered->id, 4u);
    // A failed ASSERT inside the check leaves only that lambda, so the reports below are still
    // compared.
    c.check(answered->result);
    EXPECT_EQ(rig.reports, c.reports);
  }
}

// The service must know the current scope before it acts on a command, so a changed scope is
// reported first. The order of the two lines is the point of the test.
TEST(SessionJoin, TheRelayReportsTheScopeBeforeACommandAndForwardsServiceAcks) {
  JoinRig rig;
  rig.up();
  {
    std::lock_guard lock(rig.service->mutex());
    rig.service->social_mirror().report_presence(presence("Den", bm::Scope::Everyone));
    // Answers the first report. While it was in flight, the scope report below would have had to
    // wait and could not precede the command.
    rig.service->social_record(answer(1, 0, Value()));
  }
  (void)rig.sent();
  const TrackSession owner = rig.s.owner(3);
  rig.s.open(owner, "model.commands");
  // Uses friend.add because the fixture's social domain declares it.
  ASSERT_TRUE(rig.s.send(owner, "model.commands", command(6, "friend.add")));
  const Lines sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("#2 presence.set ") && sent[0].find("scope:\"off\"") != std::string::npos)
      << sent[0];
  EXPECT_EQ(sent[1], "#3 friend.add {}");
  ASSERT_TRUE(rig.s.send(owner, "model.state", ModelRecord::Ack{"s:17"}));
  ASSERT_TRUE(rig.s.send(owner, "model.state", ModelRecord::Ack{"17"}));
  // Both acks are accepted on the track, but just the one with the service's prefix goes on,
  // without that prefix.
  EXPECT_EQ(rig.sent(), Lines{"Ack 17"});
}

}  // namespace social_relay_tests
}  // namespace brindlet_host
