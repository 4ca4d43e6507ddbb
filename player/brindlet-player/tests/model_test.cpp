// The Player's views of its replica. Every row and state here reaches the replica as
// the host sends it: built as a `Value`, put into a snapshot, written with the model's
// CBOR codec and read back with `ModelRecord::decode` before it is applied.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_session.hpp"

namespace brindlet_player {
namespace {

namespace bm = brindlet_model;
using bm::Map;
using bm::Value;
using Kind = SessionPhase::Kind;

// Builds the map form of a tagged value, such as {"kind": "denied", "code": "full"}. The extras
// are written after the tag, so an extra called "kind" would replace it.
Value kind_map(const char* kind, std::initializer_list<std::pair<const char*, Value>> more = {}) {
  Map m{{"kind", Value(kind)}};
  for (const auto& [k, v] : more) m[k] = v;
  return Value(std::move(m));
}

// A whole row as the host writes it, every optional field present.
Map full_row() {
  // The tests start from this row and change a field or two, so its values appear again in their
  // expectations: the id "p-17" in override paths, two entries in `may_ask`, and the removal time.
  // `level` is given as text and `came_by` as a map, so both forms are read even in the unchanged
  // row.
  return Map{
      {"id", Value("p-17")},
      {"target", Value(Map{{"owner", Value("Ada")}, {"computer", Value("Ada's desk")}})},
      {"phase", Value("playing")},
      {"removal", Value(Map{{"rejoin_at", Value(1765700000000)}, {"scope_allows", Value(true)},
                            {"invited", Value(false)}})},
      {"level", Value("controller")},
      {"controls_off", Value(false)},
      {"may_ask", Value(bm::List{Value("mouse_and_keys"), Value("point_and_draw")})},
      {"ask", Value("mouse_and_keys")},
      {"point_and_draw", Value(true)},
      {"came_by", kind_map("friend")},
      {"route", Value("relay")},
      {"delay_ms", Value(42)},
      {"slow", Value(false)},
      {"rewind", Value(Map{{"length_s", Value(30)}, {"clips", Value(true)}})},
      {"sound", Value(true)},
      {"clipboard", Value(false)},
      {"microphone", Value(Map{{"on", Value(true)}, {"heard", Value(false)}})},
      {"source_size", Value(Map{{"width", Value(1920)}, {"height", Value(1080)}})},
  };
}

// Files rows under their ids in the order given, which matters because the Player's view is taken
// from the first one. A row whose id is not text goes under "?".
Value session_domain(std::vector<Map> rows) {
  bm::Rows table;
  for (Map& row : rows) {
    // The id is copied out before the row is moved into the table on the next line.
    const std::string id = row["id"].if_text() ? row["id"].as_text() : std::string("?");
    table.push(id, Value(std::move(row)));
  }
  return Value(Map{{"sessions", Value(std::move(table))}});
}

// The record as it travels: encoded, then decoded as the Player's session runner does.
bm::ModelRecord over_the_wire(const bm::ModelRecord& record) {
  const bm::ModelRecord::Encoded sent = record.encode();
  auto received = bm::ModelRecord::decode(sent.kind, sent.body);
  // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function that
  // returns void. After a failed decode the original record is returned, so the test runs on but
  // is already marked as failed.
  EXPECT_TRUE(received.has_value());
  return received ? std::move(*received) : record;
}

// Puts one whole domain into the replica at the given revision; callers that replace a domain pass
// a higher revision each time. The result of `apply` is dropped, so a snapshot that did not take
// shows up in the checks that follow.
void receive(bm::Replica& replica, std::string domain, std::uint64_t rev, Value value) {
  (void)replica.apply(
      over_the_wire(bm::ModelRecord::Snapshot{std::move(domain), rev, bm::Shared<Value>(std::move(value))}), 0);
}

// The row's read result in a few words: "error <path>" or the fields that matter here.
std::string read_text(const bm::node::Read<SessionView>& got) {
  // For a failed read the text is the path of the field at fault, which is what the table of cases
  // compares.
  if (!got) return "error " + got.error().detail();
  const SessionView& v = *got;
  // The code follows the phase after a colon only when there is one, as in "denied:not_admitted".
  std::string out = std::string(word(v.phase.kind)) + (v.phase.code.empty() ? "" : ":" + v.phase.code) + " " +
                    std::string(bm::word(v.level)) + " may_ask=" + std::to_string(v.may_ask.size());
  // Optional fields are reported by presence, not by value, so a wrong delay would go unnoticed
  // here; the test that compares the text and map forms checks some of the values.
  const std::pair<const char*, bool> present[] = {
      {"removal", v.removal.has_value()}, {"route", v.route.has_value()},     {"delay", v.delay_ms.has_value()},
      {"rewind", v.rewind.has_value()},   {"mic", v.microphone.has_value()}, {"size", v.source_size.has_value()}};
  for (const auto& [name, here] : present) {
    if (here) out += std::string(" ") + name;
  }
  return out;
}

// Each case changes one whole row, sends it through the codec and compares the outcome as text.
// Together they fix the reading rules: a missing or null optional field is simply absent, a
// missing required field or a wrong type fails the row, and the error gives the path of the first
// field that failed.
TEST(SessionRow, ReadsAsTheHostSendsIt) {
  struct Case {
    const char* name;
    std::function<void(Map&)> change;
    std::string expect;
  };
  // The names are copied into a vector because the array behind an initializer list is gone once
  // this call returns, while the change runs later. The pointers themselves stay good, as they
  // lead to string literals.
  const auto erase = [](std::initializer_list<const char*> names) {
    return [fields = std::vector<const char*>(names)](Map& row) {
      for (const char* f : fields) row.erase(f);
    };
  };
  // Captures by copy for the same reason: the field name and value must outlive this call.
  const auto set = [](const char* field, Value value) { return [=](Map& row) { row[field] = value; }; };
  const std::string whole = "playing controller may_ask=2 removal route delay rewind mic size";
  // Phases that carry a code, denied and ended, cannot be given as bare text, so the error is
  // "phase.code" and not "phase". A target that is missing is reported by the first field looked
  // for inside it, "target.computer", whereas a target of the wrong type is reported as "target"
  // itself.
  const Case cases[] = {
      {"every field", [](Map&) {}, whole},
      {"phase denied as text has no code", set("phase", Value("denied")), "error phase.code"},
      {"phase ended as text has no code", set("phase", Value("ended")), "error phase.code"},
      {"phase denied with its code", set("phase", kind_map("denied", {{"code", Value("not_admitted")}})),
       "denied:not_admitted controller may_ask=2 removal route delay rewind mic size"},
      {"phase denied with a number for a code", set("phase", kind_map("denied", {{"code", Value(3)}})),
       "error phase.code"},
      {"phase as a map", set("phase", kind_map("timed_out")),
       "timed_out controller may_ask=2 removal route delay rewind mic size"},
      {"phase map without a kind", set("phase", Value(Map{{"code", Value("x")}})), "error phase.kind"},
      {"phase unknown", set("phase", Value("paused")), "error phase"},
      {"level as text", set("level", Value("mouse_and_keys")),
       "playing mouse_and_keys may_ask=2 removal route delay rewind mic size"},
      {"level as a map", set("level", kind_map("mouse_and_keys")),
       "playing mouse_and_keys may_ask=2 removal route delay rewind mic size"},
      {"no slow", erase({"slow"}), "error slow"},
      {"no slow and no target: the first in order", erase({"slow", "target"}), "error target.computer"},
      {"every optional field absent", erase({"delay_ms", "route", "rewind", "microphone", "source_size", "removal"}),
       "playing controller may_ask=2"},
      {"optional fields null",
       [](Map& row) {
         // `ask` is set to null too, although the summary text does not show it; the point is that
         // the row still reads.
         for (const char* f : {"delay_ms", "route", "rewind", "microphone", "source_size", "removal", "ask"}) {
           row[f] = Value();
         }
       },
       "playing controller may_ask=2"},
      {"may_ask null", set("may_ask", Value()), "playing controller may_ask=0 removal route delay rewind mic size"},
      {"may_ask absent", erase({"may_ask"}), "playing controller may_ask=0 removal route delay rewind mic size"},
      {"may_ask a number", set("may_ask", Value(3)), "error may_ask"},
      {"target without computer", set("target", Value(Map{{"owner", Value("Ada")}})), "error target.computer"},
      {"no target", erase({"target"}), "error target.computer"},
      {"target a text", set("target", Value("Ada's desk")), "error target"},
      {"removal without invited",
       set("removal", Value(Map{{"rejoin_at", Value(1)}, {"scope_allows", Value(true)}})), "error removal.invited"},
      {"source size without height", set("source_size", Value(Map{{"width", Value(1)}})),
       "error source_size.height"},
      {"delay as text", set("delay_ms", Value("42")), "error delay_ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row and a fresh replica for each case, so no change carries over to the next.
    Map row = full_row();
    c.change(row);
    bm::Replica replica;
    receive(replica, "session", 4, session_domain({row}));
    // Reads the row back out of the replica, so the value under test has been through encoding and
    // decoding.
    const Value& received = replica.domains.at("session").value.get("sessions").as_rows()[0].value;
    const auto got = SessionView::from_value(received);
    EXPECT_EQ(read_text(got), c.expect);
    // The lookup through the replica must succeed for exactly the rows that read directly, so a
    // bad row gives no view instead of a partly filled one.
    EXPECT_EQ(my_session(replica).has_value(), got.has_value());
  }
}

// The host may write a word such as a level either as plain text or as a map with a `kind`; both
// must give equal views, so code that uses the view need not know which was sent.
TEST(SessionRow, TextAndMapFormsGiveTheSameView) {
  Map as_text = full_row();
  as_text["level"] = Value("mouse_and_keys");
  as_text["came_by"] = Value("friend");
  Map as_map = full_row();
  as_map["level"] = kind_map("mouse_and_keys");
  as_map["came_by"] = kind_map("friend");
  const auto a = SessionView::from_value(Value(as_text));
  const auto b = SessionView::from_value(Value(as_map));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->target, (SessionTarget{"Ada", "Ada's desk"}));
  EXPECT_EQ(a->delay_ms, 42);
  EXPECT_EQ(a->source_size, (bm::Size{1920, 1080}));
  // The middle field is empty because the row's microphone map has just `on` and `heard`.
  EXPECT_EQ(a->microphone, (bm::Microphone{true, std::nullopt, false}));
}

// Error texts may end up in places where a person's name or a computer's name should not, so they
// hold the path and leave out what was found there.
TEST(SessionRow, AFailureNamesOnlyTheFieldNeverTheValue) {
  Map row = full_row();
  row["target"] = Value(Map{{"owner", Value(7)}, {"computer", Value("Ada's desk")}});
  auto got = SessionView::from_value(Value(row));
  ASSERT_FALSE(got);
  // The owner is the number 7, which is the wrong type; the text has the path but not the 7.
  EXPECT_EQ(got.error().to_text(), "bad field target.owner");
  // When the row itself is not a map there is no field to name, so the text gives the expected
  // type.
  EXPECT_EQ(SessionView::from_value(Value("Ada")).error().to_text(), "expected map");
  // A word that is no phase is not repeated either (it may be anything, a name too).
  row = full_row();
  row["phase"] = Value("Ada Lovelace");
  EXPECT_EQ(SessionView::from_value(Value(row)).error().to_text(), "bad field phase");
  row = full_row();
  row["level"] = kind_map("Ada Lovelace");
  // An unknown word inside a map form is reported as "level", the same as for plain text, and not
  // as "level.kind".
  EXPECT_EQ(SessionView::from_value(Value(row)).error().to_text(), "bad field level");
}

TEST(SessionRow, TheViewIsTheFirstRowAndNoViewWhenAnyRowFails) {
  Map second = full_row();
  second["id"] = Value("p-18");
  second["level"] = Value("watch_only");
  bm::Replica replica;
  // A replica that has received no session domain gives no view.
  EXPECT_FALSE(my_session(replica));
  receive(replica, "session", 1, session_domain({full_row(), second}));
  ASSERT_TRUE(my_session(replica));
  EXPECT_EQ(my_session(replica)->id, "p-17");
  // The second row loses a required field. The first still reads, but one bad row is enough to
  // withhold the view.
  second.erase("sound");
  receive(replica, "session", 2, session_domain({full_row(), second}));
  EXPECT_FALSE(my_session(replica));
  // An empty table is valid and also gives no view, so a caller cannot tell it from a failed read
  // by this result.
  receive(replica, "session", 3, session_domain({}));
  EXPECT_FALSE(my_session(replica));
  receive(replica, "session", 4, Value(Map{{"sessions", Value(bm::List{Value(full_row())})}}));
  EXPECT_FALSE(my_session(replica)) << "a list is not rows";
}

TEST(SessionRow, PendingOverridesShowWhereTheirPathExists) {
  bm::Replica replica;
  receive(replica, "session", 1, session_domain({full_row()}));
  // Set directly, since overrides are the Player's own pending changes and do not come from the
  // host. The first names a field that exists; the second names a row that does not, and the third
  // a field the row does not have.
  replica.pending_overrides = {
      bm::PendingOverride{std::nullopt, "session", bm::Path{"sessions", "p-17", "controls_off"}, Value(true), 1},
      bm::PendingOverride{std::nullopt, "session", bm::Path{"sessions", "p-99", "controls_off"}, Value(true), 2},
      bm::PendingOverride{std::nullopt, "session", bm::Path{"sessions", "p-17", "nothing_here"}, Value(1), 3},
  };
  const auto view = my_session(replica);
  ASSERT_TRUE(view);
  SessionView expect = *SessionView::from_value(Value(full_row()));
  expect.controls_off = true;
  // Comparing the whole view shows that the first override took effect and that the other two
  // neither changed nor broke anything.
  EXPECT_EQ(*view, expect);
}

// --- share state ----------------------------------------------------------------------

std::string share_text(const std::optional<ShareState>& s) {
  if (!s) return "nothing";
  // Indexed by the enum's number, so these words must stay in the order in which the kinds are
  // declared; a kind added or moved there needs the same change here.
  static constexpr const char* kinds[] = {"live", "paused", "protected", "black", "none", "failed"};
  // The same holds for the reasons, which are read for a paused share alone.
  static constexpr const char* whys[] = {"app_closed", "minimized", "not_capturable"};
  std::string out = kinds[static_cast<int>(s->kind)];
  if (s->kind == ShareState::Kind::Paused) out += std::string(" ") + whys[static_cast<int>(s->why)];
  if (s->kind == ShareState::Kind::Failed) out += " " + s->code + " / " + s->detail;
  return out;
}

TEST(ShareStateRead, ReadsEachStateAndNothingForWhatDoesNotRead) {
  struct Case {
    Value state;
    std::string expect;
  };
  // States that need more than their name fail without it: "paused" needs a known `why`, and
  // "failed" needs both `code` and `detail`. An unknown word, a number or an empty map also reads
  // as nothing, so the caller sees no state instead of a guessed one.
  const Case cases[] = {
      {Value("live"), "live"},
      {kind_map("live"), "live"},
      {kind_map("paused", {{"why", Value("minimized")}}), "paused minimized"},
      {kind_map("paused", {{"why", kind_map("not_capturable")}}), "paused not_capturable"},
      {kind_map("paused", {{"why", Value("app_closed")}}), "paused app_closed"},
      {Value("protected"), "protected"},
      {Value("black"), "black"},
      {Value("none"), "none"},
      {kind_map("failed", {{"code", Value("capture_failed")}, {"detail", Value("shm attach refused")}}),
       "failed capture_failed / shm attach refused"},
      {kind_map("failed", {{"code", Value("capture_failed")}}), "nothing"},
      {Value("failed"), "nothing"},
      {Value("paused"), "nothing"},
      {kind_map("paused", {{"why", Value("asleep")}}), "nothing"},
      {Value("frozen"), "nothing"},
      {Value(3), "nothing"},
      {Value(Map{}), "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    bm::Replica replica;
    receive(replica, "host", 2, Value(Map{{"share", Value(Map{{"state", c.state}})}}));
    EXPECT_EQ(share_text(ShareState::read(replica)), c.expect);
  }
}

TEST(ShareStateRead, NothingWithoutTheDomainOrThePath) {
  bm::Replica replica;
  EXPECT_FALSE(ShareState::read(replica));
  // The domain is there but the path stops at an empty `share`, which counts as no state and not
  // as an error.
  receive(replica, "host", 1, Value(Map{{"share", Value(Map{})}}));
  EXPECT_FALSE(ShareState::read(replica));
  receive(replica, "session", 1, Value(Map{{"share", Value(Map{{"state", Value("live")}})}}));
  EXPECT_FALSE(ShareState::read(replica)) << "only the host domain holds the share state";
}

// --- the merged view --------------------------------------------------------------------

UiSession session_with_row(std::optional<Map> row) {
  UiSession s = UiSession::started("Ada's desk", "Ada");
  if (row) receive(s.replica, "session", 1, session_domain({*row}));
  return s;
}

Map row_at(Value phase) {
  Map row = full_row();
  row["phase"] = std::move(phase);
  return row;
}

// The view merges two sources: the row the host sent and the phase of the Player's own run. A row
// still asking is shown as playing, with its `ask` and `may_ask` kept, until the run reaches a
// final phase, which then takes over.
TEST(RefreshSessionView, ARowUnderWayShowsPlayingUntilTheRunEnds) {
  UiSession s = session_with_row(row_at(Value("asking")));
  SessionView v = refresh_session_view(s);
  EXPECT_EQ(v.phase, (SessionPhase{Kind::Playing, ""}));
  EXPECT_EQ(v.may_ask.size(), 2u);
  EXPECT_TRUE(v.ask);

  s.set_own_phase(SessionPhase{Kind::Ended, "lost"});
  v = refresh_session_view(s);
  EXPECT_EQ(v.phase, (SessionPhase{Kind::Ended, "lost"}));
  // Once the session is over there is nothing left to ask for, so both the open request and the
  // permitted ones are cleared even though the row still holds them.
  EXPECT_FALSE(v.ask);
  EXPECT_TRUE(v.may_ask.empty());
}

TEST(RefreshSessionView, TheRunsRemovalOverAPlayingRow) {
  UiSession s = session_with_row(row_at(Value("playing")));
  s.set_own_phase(SessionPhase{Kind::Removed, ""});
  // Differs from the row's removal in all three fields, so the check below cannot pass by picking
  // up the row's.
  s.removal = Removal{1765700999000, false, true};
  const SessionView v = refresh_session_view(s);
  EXPECT_EQ(v.phase.kind, Kind::Removed);
  EXPECT_EQ(v.removal, s.removal);
  EXPECT_FALSE(v.ask);
  EXPECT_TRUE(v.may_ask.empty());
  EXPECT_EQ(v.level, bm::Level::Controller) << "the rest of the row stays";
}

// The other direction: the run has not finished but the row has. The row's denied phase stands,
// and since the run holds no removal, the one in the row is kept.
TEST(RefreshSessionView, AFinalRowPhaseStaysAndKeepsItsOwnRemovalWhenTheRunHasNone) {
  UiSession s = session_with_row(row_at(kind_map("denied", {{"code", Value("not_admitted")}})));
  const SessionView v = refresh_session_view(s);
  EXPECT_EQ(v.phase, (SessionPhase{Kind::Denied, "not_admitted"}));
  EXPECT_EQ(v.removal, (Removal{1765700000000, true, false}));
  EXPECT_TRUE(v.may_ask.empty());
}

// Covers two ways of having no usable row: none received, and one that does not read because
// "denied" as text lacks its code. Both must fall back to the same view.
TEST(RefreshSessionView, WithoutARowTheRunAloneGivesTheView) {
  for (std::optional<Map> row : {std::optional<Map>{}, std::optional<Map>(row_at(Value("denied")))}) {
    UiSession s = session_with_row(row);
    s.set_own_phase(SessionPhase{Kind::Connecting, ""});
    const SessionView v = refresh_session_view(s);
    // Starts from an empty view and fills in what the fallback sets: the target from the session's
    // start, the run's phase, and fixed values for level, sound and `came_by`. Nothing from the
    // bad row, such as its controller level, may show through.
    SessionView expect;
    expect.target = SessionTarget{"Ada", "Ada's desk"};
    expect.phase = SessionPhase{Kind::Connecting, ""};
    expect.level = bm::Level::WatchOnly;
    expect.sound = true;
    expect.came_by = bm::CameBy::Link;
    EXPECT_EQ(v, expect);
  }
}

// The run may report several endings, for example a denial followed by the loss of the connection.
// The first one is the real reason, so later phases are ignored, even one of the same kind:
// "again" does not replace the empty code.
TEST(UiSessionPhase, TheFirstFinalPhaseStays) {
  struct Case {
    std::vector<SessionPhase> steps;
    SessionPhase expect;
  };
  // With no steps the phase is the one a session starts in, asking. Phases that are not final
  // replace one another freely, as connecting gives way to playing.
  const Case cases[] = {
      {{}, {Kind::Asking, ""}},
      {{{Kind::Connecting, ""}, {Kind::Playing, ""}}, {Kind::Playing, ""}},
      {{{Kind::Playing, ""}, {Kind::Denied, "full"}, {Kind::Ended, "lost"}}, {Kind::Denied, "full"}},
      {{{Kind::TimedOut, ""}, {Kind::Playing, ""}}, {Kind::TimedOut, ""}},
      {{{Kind::Removed, ""}, {Kind::Removed, "again"}}, {Kind::Removed, ""}},
      {{{Kind::Ended, "left"}, {Kind::Denied, "x"}}, {Kind::Ended, "left"}},
  };
  for (const Case& c : cases) {
    UiSession s = UiSession::started("c", std::nullopt);
    for (const SessionPhase& p : c.steps) s.set_own_phase(p);
    EXPECT_EQ(s.own_phase, c.expect);
  }
}

TEST(UiSessionClock, TheReplicaCountsFromTheSessionStart) {
  const auto start = bm::Replica::Clock::now();
  // The start is passed in, so the test can count from a known moment without waiting.
  UiSession s = UiSession::started("c", std::nullopt, start);
  EXPECT_EQ(s.start(), start);
  // 1500 ms after the start reads as 1500, so the replica's clock has its zero at the session's
  // start.
  EXPECT_EQ(s.replica.clock_ms(start + std::chrono::milliseconds(1500)), 1500u);
}

}  // namespace
}  // namespace brindlet_player
