// A session row as the host writes it and reads it back: the full row round-trips,
// absent fields stay absent, and a row that does not read names its first bad field.
#include "brindlet_model/host/session_entry.hpp"

#include "support/canonical_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::canonical_json;

// Sets every optional part of the row, so each key the writer can leave out shows up in the JSON
// below. The spoiled-row cases also start from it: since it reads cleanly, the one field a case
// breaks is the field the reader must name.
SessionEntry full_entry() {
    SessionEntry e;
    e.id = "g1";
    e.owner = "Ada";
    e.computer = "Studio";
    e.phase = SessionPhase::ended("link_ended");
    e.removal = SessionRemoval{1'120'000, true, false};
    e.level = Level::MouseAndKeys;
    e.controls_off = true;
    e.may_ask = {AskFor::PointAndDraw};
    e.ask = AskFor::PointAndDraw;
    e.point_and_draw = false;
    e.came_by = CameBy::OwnDevice;
    e.route = Route::Relay;
    e.delay_ms = 130;
    e.slow = true;
    e.rewind = SessionRewind{30, true};
    e.sound = true;
    e.clipboard = true;
    e.microphone = Microphone{true, "no_device", false};
    e.source_size = Size{2560, 1440};
    return e;
}

TEST(SessionEntry, AFullRowAndABareOneRoundTrip) {
    const SessionEntry full = full_entry();
    // The expected text has its keys in alphabetical order, so the check does not hang on the
    // order in which fields are written. Owner and computer are flat members here but sit together
    // under "target" in the row.
    EXPECT_EQ(canonical_json(full.to_value()),
              R"({"ask":"point_and_draw","came_by":"own_device","clipboard":true,"controls_off":true,"delay_ms":130,)"
              R"("id":"g1","level":"mouse_and_keys","may_ask":["point_and_draw"],)"
              R"("microphone":{"heard":false,"on":true,"problem":"no_device"},)"
              R"("phase":{"code":"link_ended","kind":"ended"},"point_and_draw":false,)"
              R"("removal":{"invited":false,"rejoin_at":1120000,"scope_allows":true},)"
              R"("rewind":{"clips":true,"length_s":30},"route":"relay","slow":true,"sound":true,)"
              R"("source_size":{"height":1440,"width":2560},"target":{"computer":"Studio","owner":"Ada"}})");
    EXPECT_EQ(SessionEntry::read(full.to_value()), full);

    // With only an id given, the optional fields have no key at all, while plain booleans are
    // still written as false. The target keeps an empty computer but drops the owner.
    const SessionEntry bare{"g2"};
    EXPECT_EQ(canonical_json(bare.to_value()),
              R"({"came_by":"friend","clipboard":false,"controls_off":false,"id":"g2","level":"watch_only",)"
              R"("may_ask":[],"phase":"playing","point_and_draw":false,"slow":false,"sound":false,)"
              R"("target":{"computer":""}})");
    EXPECT_EQ(SessionEntry::read(bare.to_value()), bare);

    // These four kinds carry no code. Playing is covered by the bare row, ended by the full row
    // and denied just below, which makes up all seven.
    for (const auto kind : {SessionPhase::Kind::Asking, SessionPhase::Kind::Connecting, SessionPhase::Kind::TimedOut,
                            SessionPhase::Kind::Removed}) {
        SessionEntry e{"g3"};
        e.phase = SessionPhase{kind};
        EXPECT_EQ(SessionEntry::read(e.to_value()), e);
    }
    SessionEntry denied{"g4"};
    denied.phase = SessionPhase{SessionPhase::Kind::Denied, "held_out"};
    EXPECT_EQ(SessionEntry::read(denied.to_value()), denied);
}

TEST(SessionEntry, ARowThatDoesNotReadNamesItsFirstBadField) {
    struct Case {
        const char* what;
        std::function<void(Map&)> spoil;
        const char* error;
    };
    // Nested fields are named by a dotted path. The plain word "ended" is accepted as a kind, so
    // the complaint moves on to phase.code, while "paused" fails as phase itself.
    const std::vector<Case> cases = {
        {"a phase word outside the seven", [](Map& m) { m["phase"] = Value("paused"); }, "bad field phase"},
        {"ended without a code", [](Map& m) { m["phase"] = Value("ended"); }, "bad field phase.code"},
        {"denied with a code of the wrong case",
         [](Map& m) { m["phase"] = Value(Map{{"kind", Value("denied")}, {"code", Value(3)}}); },
         "bad field phase.code"},
        {"no target", [](Map& m) { m.erase("target"); }, "bad field target"},
        {"a target without its computer", [](Map& m) { m["target"] = Value(Map{}); }, "bad field target.computer"},
        {"an id of the wrong case", [](Map& m) { m["id"] = Value(1); }, "bad field id"},
        {"a removal without rejoin_at", [](Map& m) { m["removal"] = Value(Map{{"invited", Value(false)}}); },
         "bad field removal.rejoin_at"},
        {"an unknown level", [](Map& m) { m["level"] = Value("owner"); }, "bad field level"},
        {"a may_ask that is no list", [](Map& m) { m["may_ask"] = Value("controller"); }, "bad field may_ask"},
        {"slow missing", [](Map& m) { m.erase("slow"); }, "bad field slow"},
        {"a delay of the wrong case", [](Map& m) { m["delay_ms"] = Value("fast"); }, "bad field delay_ms"},
        {"a microphone without heard", [](Map& m) { m["microphone"] = Value(Map{{"on", Value(true)}}); },
         "bad field microphone.heard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is built anew for each case, so damage from one never reaches the next.
        Value row = full_entry().to_value();
        // The map is changed in place inside the row, and the pointer is used unchecked because a
        // written row is a map.
        c.spoil(*row.if_map());
        const auto read = SessionEntry::read(row);
        // Has to stop the test here, since error() may only be asked of a failed read.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().to_text(), c.error);
    }
    // Text in place of a map must fail too; only the failure is checked, not its wording.
    EXPECT_FALSE(SessionEntry::read(Value("g1")).has_value()) << "a row that is no map";
}

}  // namespace
}  // namespace brindlet_model
