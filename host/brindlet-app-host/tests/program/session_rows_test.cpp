// The `session` domain as this host serves it: one row per connected person rendered
// from the host state, the rows kept when the host ends a session (each reason's
// phase, the read-back of a published row, ending twice, coming back), and a viewer
// that reads exactly its own row and the moments about it.
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/model_program.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/session_rows.hpp"
#include "brindlet_app_host/session/service_model.hpp"

#include <brindlet_model/grant.hpp>
#include <brindlet_model/host/inbox.hpp>
#include <brindlet_model/patch.hpp>
#include <brindlet_model/schema.hpp>
#include <brindlet_model/social.hpp>

#include "support/canonical_json.hpp"
#include "support/studio_parts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
using bm::testing::canonical_json;

// A fixed time keeps the results exact. The literal rejoin_at of 1120000 in the expected texts is
// this value plus 120,000, so the two have to be changed together.
constexpr std::int64_t session_rows_now = 1'000'000;

// Sound and clipboard start out allowed for the whole computer, so a case that finds one of them
// off has to have caused it itself.
bm::HostState session_rows_fresh_state() {
  HostModelConfig parts = test_support::studio_parts();
  parts.settings.send_sound = true;
  parts.settings.clipboard = true;
  return build_model(std::move(parts));
}

// A guest at the Controller level, which leaves it something to ask for. Its came_by keeps the
// default, which renders as "friend".
bm::PersonRow session_rows_guest(std::string id) {
  bm::PersonRow row;
  row.id = std::move(id);
  row.name = "Name " + row.id;
  row.level = bm::Level::Controller;
  return row;
}

// Has all a person can be given: mouse and keys, clipboard and microphone, with the level fixed.
// The cases then take away one condition at a time and look at what disappears from the row.
bm::PersonRow own_device(std::string id) {
  bm::PersonRow row = session_rows_guest(std::move(id));
  row.came_by = bm::CameBy::OwnDevice;
  row.level = bm::Level::MouseAndKeys;
  row.fixed = true;
  row.clipboard = true;
  row.microphone = true;
  return row;
}

bm::TalkThroughSettings talk_on() {
  bm::TalkThroughSettings talk;
  talk.on = true;
  return talk;
}

// Gives null both when the domain has no rows and when none has this id. The pointer leads into
// `session`, so it must not be used after that value changes or goes away.
const bm::Value* row_of(const bm::Value& session, std::string_view id) {
  const bm::Rows* rows = session.get("sessions").if_rows();
  return rows == nullptr ? nullptr : rows->find(id);
}

// ---- live rows -------------------------------------------------------------------

TEST(SessionRows, OneRowPerConnectedPersonFromTheHostState) {
  struct Case {
    const char* what;
    // Runs before the row is added to the state, so it can change the host's state, the person's
    // row or both, and even replace the row as long as the id stays.
    std::function<void(bm::HostState&, bm::PersonRow&)> set;
    const char* key;
    const char* expected;  // canonical JSON, or nullptr for an absent key
  };
  // Each case looks at a single key. Several come in pairs around a limit: a delay of 119 is not
  // slow and 120 is, while a flagged reading is slow even at 5.
  const std::vector<Case> cases = {
      {"a controller without point and draw, marks here", [](auto&, auto&) {}, "may_ask",
       R"(["mouse_and_keys","point_and_draw"])"},
      {"the same without marks", [](auto& s, auto&) { s.marks.reset(); }, "may_ask", R"(["mouse_and_keys"])"},
      {"watch only asks for both levels first",
       [](auto&, auto& r) {
         // The levels are listed from the lower to the higher one. Point and draw is left out
         // because this person already has it, although marks are available.
         r.level = bm::Level::WatchOnly;
         r.point_and_draw = true;
       },
       "may_ask", R"(["controller","mouse_and_keys"])"},
      {"an own device is fixed", [](auto&, auto& r) { r = own_device(r.id); }, "may_ask", "[]"},
      {"delay 119 unflagged", [](auto& s, auto& r) { s.readings[r.id] = {bm::Route::Direct, 119, false}; }, "slow",
       "false"},
      {"delay 120 unflagged", [](auto& s, auto& r) { s.readings[r.id] = {bm::Route::Direct, 120, false}; }, "slow",
       "true"},
      {"a flagged reading at any delay", [](auto& s, auto& r) { s.readings[r.id] = {std::nullopt, 5, true}; }, "slow",
       "true"},
      {"no reading: no delay", [](auto&, auto&) {}, "delay_ms", nullptr},
      {"the delay read", [](auto& s, auto& r) { s.readings[r.id] = {bm::Route::Relay, 48, false}; }, "delay_ms", "48"},
      {"the route read", [](auto& s, auto& r) { s.readings[r.id] = {bm::Route::Relay, 48, false}; }, "route",
       R"("relay")"},
      {"rewind on, clips allowed, no clips state",
       [](auto& s, auto&) {
         // The record allows clips, but without a clips state on the host the row must say false.
         // The length is passed on as it is.
         s.rewind = bm::RewindRecord{};
         s.rewind->on = true;
         s.rewind->clips = true;
         s.rewind->length_s = 45;
         s.clips.reset();
       },
       "rewind", R"({"clips":false,"length_s":45})"},
      {"rewind on with clips",
       [](auto& s, auto&) {
         // Differs from the case before only in leaving the clips state in place, which is what
         // turns clips to true.
         s.rewind = bm::RewindRecord{};
         s.rewind->on = true;
         s.rewind->clips = true;
         s.rewind->length_s = 45;
       },
       "rewind", R"({"clips":true,"length_s":45})"},
      {"rewind off",
       [](auto& s, auto&) {
         // `on` keeps its default of false, so the key is absent altogether even though clips are
         // allowed.
         s.rewind = bm::RewindRecord{};
         s.rewind->clips = true;
       },
       "rewind", nullptr},
      {"an own device in its waiting period has no microphone",
       [](auto& s, auto& r) {
         // One past the current time means the person is still waiting. The microphone key is then
         // missing, although talk through and the person's own switch are both on.
         s.settings->talk_through = talk_on();
         r = own_device(r.id);
         r.waiting_until = session_rows_now + 1;
       },
       "microphone", nullptr},
      {"an own device in its waiting period has no clipboard",
       [](auto& s, auto& r) {
         // The clipboard is reported differently from the microphone in the waiting period: as
         // false, not as a missing key.
         s.settings->talk_through = talk_on();
         r = own_device(r.id);
         r.waiting_until = session_rows_now + 1;
       },
       "clipboard", "false"},
      {"an own device past its waiting period has its clipboard",
       [](auto&, auto& r) {
         // A waiting period that ends exactly now is over, so the person waits only while the
         // current time is below waiting_until.
         r = own_device(r.id);
         r.waiting_until = session_rows_now;
       },
       "clipboard", "true"},
      {"a guest below mouse and keys has no clipboard", [](auto&, auto& r) { r.clipboard = true; }, "clipboard",
       "false"},
      {"the computer's clipboard off", [](auto& s, auto& r) {
         // The person's own clipboard permission is on, and the computer's setting still overrules
         // it.
         r = own_device(r.id);
         s.settings->clipboard = false;
       },
       "clipboard", "false"},
      {"talk through off",
       [](auto& s, auto& r) {
         // Default settings have talk through off. `on` tells of the person's own switch and stays
         // true, while the problem says why nothing can be heard.
         s.settings->talk_through = bm::TalkThroughSettings{};
         r = own_device(r.id);
       },
       "microphone", R"({"heard":false,"on":true,"problem":"talk_through_off"})"},
      {"the microphone switched off",
       [](auto& s, auto& r) {
         // With the person's own switch off there is no problem to report: being silent is what
         // was chosen.
         s.settings->talk_through = talk_on();
         r = own_device(r.id);
         r.microphone = false;
       },
       "microphone", R"({"heard":false,"on":false})"},
      {"talk through's own problem",
       [](auto& s, auto& r) {
         // The person is in the playing list and still not heard, because a problem of talk
         // through itself goes before that list.
         s.settings->talk_through = talk_on();
         s.settings->talk_through->problem = "no_device";
         s.settings->talk_through->playing = {r.id};
         r = own_device(r.id);
       },
       "microphone", R"({"heard":false,"on":true,"problem":"no_device"})"},
      {"heard while its voice plays",
       [](auto& s, auto& r) {
         // The same as the case before without the problem, so being in the playing list now
         // counts as heard.
         s.settings->talk_through = talk_on();
         s.settings->talk_through->playing = {r.id};
         r = own_device(r.id);
       },
       "microphone", R"({"heard":true,"on":true})"},
      {"a guest never has a microphone", [](auto& s, auto&) { s.settings->talk_through = talk_on(); }, "microphone",
       nullptr},
      {"no sound chosen", [](auto& s, auto&) { s.share.sound.kind = bm::SoundMode::Kind::None; }, "sound", "false"},
      {"sound switched off", [](auto& s, auto&) { s.settings->send_sound = false; }, "sound", "false"},
      {"sound sent", [](auto&, auto&) {}, "sound", "true"},
      {"the shared source's size",
       [](auto& s, auto&) {
         // Only the size of the chosen source is looked at here. The expected text has height
         // first because canonical JSON sorts its keys.
         s.share.source = bm::SourceEntry{bm::SourceKind::Screen, "display:1", "Main", std::nullopt,
                                          bm::Size{2560, 1440}, true, false};
       },
       "source_size", R"({"height":1440,"width":2560})"},
      {"whose computer", [](auto& s, auto&) { s.owner_account = "Ada"; }, "target",
       R"({"computer":"Studio","owner":"Ada"})"},
      {"a pending ask", [](auto&, auto& r) { r.ask = bm::AskFor::MouseAndKeys; }, "ask", R"("mouse_and_keys")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bm::HostState state = session_rows_fresh_state();
    bm::PersonRow row = session_rows_guest("g1");
    c.set(state, row);
    // The row is copied into the state after the case has changed it, and the local copy is used
    // again below for the comparison with the live entry.
    state.people.push_back(row);
    const bm::Value session = render_session(state, session_rows_now);
    const bm::Value* rendered = row_of(session, "g1");
    ASSERT_NE(rendered, nullptr);
    const bm::Value& value = rendered->get(c.key);
    // Reading a key that is not there gives a null value, so a null check stands for absence.
    if (c.expected == nullptr) {
      EXPECT_TRUE(value.is_null()) << canonical_json(value);
    } else {
      EXPECT_EQ(canonical_json(value), c.expected);
    }
    // Every row is a value of the catalogue's type, and reads back as it was made.
    const auto conforms = bm::schema::conforms(bm::schema::catalogue(), "Session", *rendered);
    EXPECT_TRUE(conforms.has_value()) << (conforms ? "" : conforms.error());
    const auto read = bm::SessionEntry::read(*rendered);
    ASSERT_TRUE(read.has_value()) << read.error().to_text();
    // The entry read back from the rendered value has to equal the one built directly from the
    // state, so no field may get lost or change on the way through the value.
    EXPECT_EQ(*read, live_session_entry(state, row, session_rows_now));
  }
}

// Compares the complete text, so an additional key would fail it too. Settings without a value,
// such as the route, the delay or a pending ask, are left out and not written as null.
TEST(SessionRows, AWholePlayingRow) {
  bm::HostState state = session_rows_fresh_state();
  state.people.push_back(session_rows_guest("g1"));
  EXPECT_EQ(canonical_json(render_session(state, session_rows_now)),
            R"({"sessions":{"@rows":[["g1",{"came_by":"friend","clipboard":false,"controls_off":false,"id":"g1",)"
            R"("level":"controller","may_ask":["mouse_and_keys","point_and_draw"],"phase":"playing",)"
            R"("point_and_draw":false,"slow":false,"sound":true,"target":{"computer":"Studio"}}]]}})");
}

// Connected people come first in the order of the state, p2 before p1. The kept ones follow sorted
// by id, k1 before k2, although k2 was added first. p1 is in both places and appears once, as the
// live row.
TEST(SessionRows, LiveRowsFirstThenKeptOnesOfPeopleNotConnected) {
  bm::HostState state = session_rows_fresh_state();
  state.people = {session_rows_guest("p2"), session_rows_guest("p1")};
  for (const char* id : {"k2", "p1", "k1"}) {
    bm::SessionEntry kept{id};
    kept.phase = bm::SessionPhase::ended("left");
    state.kept_sessions.emplace(id, kept);
  }
  std::vector<std::string> ids;
  std::vector<std::string> phases;
  for (const auto& e : session_entries(state, session_rows_now)) {
    ids.push_back(e.id);
    phases.push_back(canonical_json(e.phase.to_value()));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p1", "k1", "k2"}));
  EXPECT_EQ(phases[1], R"("playing")") << "a person connected again sees the live row";
  EXPECT_EQ(phases[2], R"({"code":"left","kind":"ended"})");
}

// ---- endings, seen by the person's own viewer -----------------------------------

// A host state with the model's participants, each keeping a copy of the `session`
// domain it was sent and the moments it was told.
struct Viewers {
  // The viewers' copies are built solely from the records the model sends out, so they show what a
  // person would really receive and not what the state happens to hold.
  bm::HostState state = session_rows_fresh_state();
  std::map<bm::ParticipantId, bm::Value> views;
  std::map<bm::ParticipantId, std::vector<bm::ModelRecord::Moment>> moments;

  // The program works on `state` itself, so a new one can be made for each call and its changes
  // are still there for the next.
  HostModelProgram program() { return HostModelProgram(state); }

  // Adds the participant, then opens the `session` domain as a viewer would and takes in the first
  // snapshot. A failed ASSERT in a helper like this returns from the helper, not from the test
  // that called it.
  void open(bm::ParticipantId id, bm::Grant grant) {
    ASSERT_TRUE(state.model.add_participant(id, std::move(grant)));
    auto p = program();
    bm::Model::run_record(p, id, bm::ModelRecord(bm::ModelRecord::Open{"session", {""}, std::nullopt, std::nullopt}),
                          bm::HostContext{session_rows_now});
    take();
  }
  // Changes made to the state by hand reach the viewers only after this, which publishes the
  // domain anew and takes in what that sent.
  void refresh() {
    program().refresh_model();
    take();
  }
  // Empties the model's outbox into the copies. The order of the records matters: a snapshot
  // replaces the copy, and a patch builds on what the records before it left.
  void take() {
    for (auto& out : state.model.take_outbox()) {
      if (const auto* s = out.record.get_if<bm::ModelRecord::Snapshot>(); s && s->domain == "session") {
        views[out.participant] = s->value.get();
      } else if (const auto* p = out.record.get_if<bm::ModelRecord::Patch>(); p && p->domain == "session") {
        // The patch carries changes, not a whole value, so a copy that missed an earlier record
        // would fail here or drift from the model.
        ASSERT_TRUE(bm::patch::apply(views[out.participant], p->ops.get()).has_value());
      } else if (const auto* m = out.record.get_if<bm::ModelRecord::Moment>()) {
        moments[out.participant].push_back(*m);
      }
    }
  }
  std::string row(bm::ParticipantId id, std::string_view person) {
    const bm::Value* r = row_of(views[id], person);
    return r == nullptr ? "none" : canonical_json(*r);
  }
};

// A removal that came by link is told as an ended session with the code link_ended and holds no
// removal details. Other removals may come back at 1,000,000 + 120,000 = 1,120,000, and
// scope_allows depends on who may join: with only me it is true for an own device and false for a
// friend.
TEST(SessionEndings, EachReasonGivesItsPhaseAndTellsThePerson) {
  struct Case {
    const char* what;
    bm::EndReason reason;
    bool by_link;
    bm::Scope scope;
    bm::CameBy came_by;
    const char* phase;
    const char* removal;  // nullptr: none
    const char* moment;
    const char* data;
  };
  const char* removed_data = "{}";
  const std::vector<Case> cases = {
      {"left", bm::EndReason::Left, false, bm::Scope::Everyone, bm::CameBy::Friend,
       R"({"code":"left","kind":"ended"})", nullptr, "session.ended", R"({"code":"left"})"},
      {"removed by link", bm::EndReason::Removed, true, bm::Scope::Everyone, bm::CameBy::Link,
       R"({"code":"link_ended","kind":"ended"})", nullptr, "session.ended", R"({"code":"link_ended"})"},
      {"removed, everyone", bm::EndReason::Removed, false, bm::Scope::Everyone, bm::CameBy::Friend, R"("removed")",
       R"({"invited":false,"rejoin_at":1120000,"scope_allows":true})", "session.removed", removed_data},
      {"removed, only me, an own device", bm::EndReason::Removed, false, bm::Scope::OnlyMe, bm::CameBy::OwnDevice,
       R"("removed")", R"({"invited":false,"rejoin_at":1120000,"scope_allows":true})", "session.removed",
       removed_data},
      {"removed, only me, a friend", bm::EndReason::Removed, false, bm::Scope::OnlyMe, bm::CameBy::Friend,
       R"("removed")", R"({"invited":false,"rejoin_at":1120000,"scope_allows":false})", "session.removed",
       removed_data},
      {"removed, hosting off", bm::EndReason::Removed, false, bm::Scope::Off, bm::CameBy::OwnDevice, R"("removed")",
       R"({"invited":false,"rejoin_at":1120000,"scope_allows":false})", "session.removed", removed_data},
      {"hosting changed", bm::EndReason::HostingChanged, false, bm::Scope::OnlyMe, bm::CameBy::Friend,
       R"({"code":"hosting_changed","kind":"ended"})", nullptr, "session.ended", R"({"code":"hosting_changed"})"},
      {"idle", bm::EndReason::Idle, false, bm::Scope::Everyone, bm::CameBy::Friend,
       R"({"code":"idle","kind":"ended"})", nullptr, "session.ended", R"({"code":"idle"})"},
      {"lost", bm::EndReason::Lost, false, bm::Scope::Everyone, bm::CameBy::Friend,
       R"({"code":"lost","kind":"ended"})", nullptr, "session.ended", R"({"code":"lost"})"},
      {"host ended", bm::EndReason::HostEnded, false, bm::Scope::Everyone, bm::CameBy::Friend,
       R"({"code":"host_ended","kind":"ended"})", nullptr, "session.ended", R"({"code":"host_ended"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewers v;
    v.state.hosting.scope = c.scope;
    bm::PersonRow row = session_rows_guest("g1");
    row.came_by = c.came_by;
    // A pending ask is set so that the checks below can show that ending the session drops it.
    row.ask = bm::AskFor::MouseAndKeys;
    v.state.people.push_back(row);
    v.open(7, bm::host::guest_grant("g1"));
    v.refresh();

    // The session ends while the person's row is still there, so the kept entry is made from the
    // live row. The row is taken out afterwards, and the refresh then publishes the kept entry in
    // its place.
    v.program().end_session("g1", c.reason, c.by_link, session_rows_now);
    (void)v.state.take_person("g1");
    v.refresh();

    const auto& kept = v.state.kept_sessions.at("g1");
    EXPECT_EQ(canonical_json(kept.phase.to_value()), c.phase);
    // The removal is put into a value so that it can be compared as text. "none" stands for no
    // removal on both sides.
    EXPECT_EQ(kept.removal ? canonical_json(bm::Value(bm::Map{{"invited", bm::Value(kept.removal->invited)},
                                                              {"rejoin_at", bm::Value(kept.removal->rejoin_at)},
                                                              {"scope_allows",
                                                               bm::Value(kept.removal->scope_allows)}}))
                           : std::string("none"),
              c.removal ? c.removal : "none");
    EXPECT_EQ(kept.ask, std::nullopt);
    EXPECT_TRUE(kept.may_ask.empty());
    // The viewer reads the kept row in place of its live one, and was told why.
    const std::string seen = v.row(7, "g1");
    // The expected phase is itself canonical JSON, either a quoted word or an object, so it can be
    // searched for directly after its key.
    EXPECT_NE(seen.find(std::string(R"("phase":)") + c.phase), std::string::npos) << seen;
    // Exactly one moment: the refreshes around the ending must not tell the person a second time.
    ASSERT_EQ(v.moments[7].size(), 1u);
    EXPECT_EQ(v.moments[7][0].kind, c.moment);
    EXPECT_EQ(v.moments[7][0].at, session_rows_now);
    EXPECT_EQ(canonical_json(v.moments[7][0].data), c.data);
  }
}

TEST(SessionEndings, ARemovedPersonWhoseRowIsGoneReadsBackThePublishedRow) {
  Viewers v;
  v.state.hosting.scope = bm::Scope::Everyone;
  bm::PersonRow row = session_rows_guest("g1");
  row.ask = bm::AskFor::MouseAndKeys;
  v.state.people.push_back(row);
  v.state.readings["g1"] = {bm::Route::Relay, 80, false};
  v.open(7, bm::host::guest_grant("g1"));
  v.refresh();
  // Copied, because ending the session and refreshing replace the published value while the test
  // still needs the old one.
  const bm::Value published = *row_of(*v.state.model.domain("session")->value, "g1");

  // As the removal of a person does it: the row goes first, then the session ends.
  (void)v.state.take_person("g1");
  // With the readings gone as well, the route in the kept entry can have come from nowhere but the
  // published row.
  v.state.readings.clear();
  v.program().end_session("g1", bm::EndReason::Removed, false, session_rows_now);

  // Starts from the published row and changes just what a removal changes: the phase, the removal
  // details, and the ask and the possible asks, which are cleared. Each other field must be
  // carried over.
  bm::SessionEntry expected = bm::SessionEntry::read(published).value();
  expected.phase = bm::SessionPhase{bm::SessionPhase::Kind::Removed};
  expected.removal = bm::SessionRemoval{session_rows_now + 120'000, true, false};
  expected.ask.reset();
  expected.may_ask.clear();
  EXPECT_EQ(v.state.kept_sessions.at("g1"), expected);
  EXPECT_EQ(expected.route, bm::Route::Relay) << "what was published stays";
  v.refresh();
  // After the refresh the viewer must read the same entry that is kept in the state.
  EXPECT_EQ(v.row(7, "g1"), canonical_json(expected.to_value()));
  ASSERT_EQ(v.moments[7].size(), 1u);
  EXPECT_EQ(v.moments[7][0].kind, "session.removed");
  EXPECT_EQ(canonical_json(v.moments[7][0].data), "{}");
}

// end_session() needs a live row or a published one that can be read. With neither, it must leave
// the kept entries, the moments and the domain's revision as they were.
TEST(SessionEndings, NothingToEndChangesNothingAndTellsNothing) {
  // Publishes a row of g1 that `spoil` made unreadable.
  const auto published = [](std::function<void(bm::Map&)> spoil) {
    return [spoil = std::move(spoil)](Viewers& v) {
      // Starts from a valid entry and spoils one field, so that this field is what makes the row
      // unreadable. The value goes straight into the model, past the host state, where g1 does not
      // exist.
      bm::Value bad = bm::SessionEntry{"g1"}.to_value();
      spoil(*bad.if_map());
      bm::Rows rows;
      rows.push("g1", std::move(bad));
      v.state.model.set_value("session", bm::Value(bm::Map{{"sessions", bm::Value(std::move(rows))}}));
    };
  };
  struct Case {
    const char* what;
    std::function<void(Viewers&)> set;
  };
  const std::vector<Case> cases = {
      {"neither a live nor a published row", [](Viewers&) {}},
      {"a published row with an unknown phase",
       published([](bm::Map& row) { row.insert_or_assign("phase", bm::Value("paused")); })},
      {"a published ended row without a code",
       published([](bm::Map& row) { row.insert_or_assign("phase", bm::Value("ended")); })},
      {"a published row with a field of the wrong case",
       published([](bm::Map& row) { row.insert_or_assign("slow", bm::Value(1)); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewers v;
    v.open(7, bm::host::guest_grant("g1"));
    c.set(v);
    // Takes in what the setup itself sent and forgets its moments. The revision is noted after
    // that, so the setup's own change does not count against the ending.
    v.take();
    v.moments.clear();
    const std::uint64_t rev = v.state.model.domain("session")->rev;
    v.program().end_session("g1", bm::EndReason::Removed, false, session_rows_now);
    // take() and not refresh(): a refresh would publish the domain anew from the host state and
    // change it for reasons that have nothing to do with the ending.
    v.take();
    EXPECT_TRUE(v.state.kept_sessions.empty());
    EXPECT_TRUE(v.moments[7].empty());
    EXPECT_EQ(v.state.model.domain("session")->rev, rev);
  }
}

// The second ending replaces the phase but leaves the removal of the first, whose time counts from
// the first ending and not from 5 later. The entry stays a single one, while the person is told
// both times.
TEST(SessionEndings, EndingTwiceTheSecondReasonWins) {
  Viewers v;
  v.state.hosting.scope = bm::Scope::Everyone;
  v.state.people.push_back(session_rows_guest("g1"));
  v.open(7, bm::host::guest_grant("g1"));
  v.refresh();
  v.program().end_session("g1", bm::EndReason::Removed, false, session_rows_now);
  (void)v.state.take_person("g1");
  // The person's row is already gone here, so this ending works without a live row.
  v.program().end_session("g1", bm::EndReason::HostEnded, false, session_rows_now + 5);
  v.refresh();
  const auto& kept = v.state.kept_sessions.at("g1");
  EXPECT_EQ(kept.phase, bm::SessionPhase::ended("host_ended"));
  EXPECT_EQ(kept.removal, (bm::SessionRemoval{session_rows_now + 120'000, true, false})) << "an ending keeps the removal it found";
  EXPECT_EQ(v.state.kept_sessions.size(), 1u);
  ASSERT_EQ(v.moments[7].size(), 2u);
  EXPECT_EQ(v.moments[7][1].kind, "session.ended");
}

// Viewer 7 acts for a connected person and viewer 8 for one whose session is merely kept. Each
// grant must let through one row, whichever kind it is.
TEST(SessionEndings, AViewerReadsOnlyItsOwnRow) {
  Viewers v;
  v.state.people = {session_rows_guest("g1"), session_rows_guest("g2")};
  bm::SessionEntry other{"k3"};
  other.phase = bm::SessionPhase{bm::SessionPhase::Kind::Removed};
  v.state.kept_sessions.emplace("k3", other);
  // Publishing before the viewers open means that their first snapshot is already made from the
  // full set of three rows and has to be cut down to one.
  v.refresh();
  v.open(7, bm::host::guest_grant("g1"));
  v.open(8, bm::host::guest_grant("k3"));
  // Points into the stored copy, so it is used before the next records are taken in.
  const bm::Rows* seen = v.views[7].get("sessions").if_rows();
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_NE(seen->find("g1"), nullptr);
  EXPECT_EQ(v.row(8, "k3"), canonical_json(other.to_value()));
  EXPECT_EQ(v.views[8].get("sessions").if_rows()->size(), 1u);

  // A change of another person's row sends nothing to this viewer.
  v.program().end_session("g2", bm::EndReason::Removed, false, session_rows_now);
  (void)v.state.take_person("g2");
  // g2 turns from a live row into a kept one with this refresh. Viewer 7 must hear no moment and
  // still have one row.
  v.refresh();
  EXPECT_TRUE(v.moments[7].empty());
  EXPECT_EQ(v.views[7].get("sessions").if_rows()->size(), 1u);
}

// ---- the kept entry's life in the model service -----------------------------------

class RecordsSink final : public bp::RecordsSender {
 public:
  // Accepts each record and drops it. The test needs an open outlet to count as a model session,
  // not what is sent through it.
  std::expected<void, bp::OutletError> send(const bp::TrackRecord&) override { return {}; }
};

// value() throws when the text is not a valid track name, so a mistyped name fails the test at
// once.
bp::TrackName session_rows_track(std::string_view text) { return bp::TrackName::parse(text).value(); }

// A kept entry has two ways out: the person arrives again, or the last model session acting for
// that person closes. The test goes through both with the same person.
TEST(SessionEndings, AKeptEntryGoesWhenThePersonComesBackOrItsLastModelSessionCloses) {
  auto service = std::make_shared<HostModelService>(session_rows_fresh_state());
  auto& core = *service->core();
  session::ServiceModel sessions{service, [] { return bm::Scope::Everyone; }};
  // Ends the session, takes the person out and publishes under one lock, so that no one else sees
  // a state between these steps. It takes the lock itself, so the caller must not be holding it.
  const auto end = [&](std::string_view id) {
    std::lock_guard lock(service->mutex());
    HostModelProgram(service->host()).end_session(id, bm::EndReason::Removed, false, session_rows_now);
    (void)service->host().take_person(id);
    service->refresh_model();
    service->flush();
  };
  // Also locks for itself, which lets the test ask between calls into the service.
  const auto kept = [&](std::string_view id) {
    std::lock_guard lock(service->mutex());
    return service->host().kept_sessions.contains(id);
  };
  session::PersonRow row;
  row.id = "g1";
  row.name = "Guest";
  row.came_by = bm::CameBy::Friend;
  // Goes through the session side's own arrival call rather than adding a row by hand, since that
  // call is what has to clear a kept entry later.
  sessions.arrive(row);
  end("g1");
  ASSERT_TRUE(kept("g1"));

  // Admitted again: a fresh playing row, the kept one gone.
  sessions.arrive(row);
  EXPECT_FALSE(kept("g1"));
  {
    // The block gives the lock back before end() is called again, which locks the same mutex.
    std::lock_guard lock(service->mutex());
    const bm::Value* published = row_of(*service->host().model.domain("session")->value, "g1");
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(canonical_json(published->get("phase")), R"("playing")");
  }

  // Two model sessions act for the person; the entry goes with the last of them.
  end("g1");
  for (std::uint64_t s : {1u, 2u}) {
    // Both model sessions get a grant for the same person, which ties them to one kept entry.
    // Opening the track then makes each of them a reader that can be closed.
    core.set_grant_override(bp::SessionId{s}, bm::host::guest_grant("g1"));
    const brindlet_host::TrackSession who{bp::SessionId{s}, true, std::nullopt};
    ASSERT_TRUE(core.open(who, session_rows_track("model.state"), bp::Outlet(std::make_unique<RecordsSink>())).has_value());
  }
  core.close(bp::SessionId{1}, session_rows_track("model.state"));
  EXPECT_TRUE(kept("g1")) << "another model session still reads it";
  // No reader is left for g1 after this one, so the close itself has to drop the entry.
  core.close(bp::SessionId{2}, session_rows_track("model.state"));
  EXPECT_FALSE(kept("g1"));
  // The test does not refresh here. The row missing from the published domain shows that the close
  // published the change.
  std::lock_guard lock(service->mutex());
  EXPECT_EQ(row_of(*service->host().model.domain("session")->value, "g1"), nullptr) << "refreshed";
}

// The account's name is trimmed before it is used: "  Ada " gives Ada, and a single blank gives an
// empty name, for which the owner key is left out.
TEST(SessionRows, TheAccountsNameIsTheOwnerEveryViewerSees) {
  HostModelService service(session_rows_fresh_state());
  std::lock_guard lock(service.mutex());
  service.host().people.push_back(session_rows_guest("g1"));
  service.refresh_model();
  // Looks the row up afresh on each call, because a social change replaces the published value and
  // an older pointer could be left dangling.
  const auto target = [&] {
    return canonical_json(row_of(*service.host().model.domain("session")->value, "g1")->get("target"));
  };
  EXPECT_EQ(target(), R"({"computer":"Studio"})");
  bm::SocialRoot root;
  root.me.name = "  Ada ";
  // Called with the lock already held and without a refresh after it: the service publishes the
  // changed owner by itself.
  service.social_changed(root);
  EXPECT_EQ(target(), R"({"computer":"Studio","owner":"Ada"})");
  root.me.name = " ";
  service.social_changed(root);
  EXPECT_EQ(target(), R"({"computer":"Studio"})") << "an account without a name names no owner";
}

}  // namespace
}  // namespace brindlet_app_host
