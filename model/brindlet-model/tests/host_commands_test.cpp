// The host-domain dispatcher and the hosting, share, sign, marks, computer, people and
// own-session commands, over a host-state fixture.
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/people.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::map_of;
using testing::value_text;

// The default clock for commands, in milliseconds. It falls between the two waiting times the
// fixture sets: d3's 500 has passed and d2's 5000 is still ahead, so one run sees both a device
// that is free to act and one that is not. Moving it past 5000 or below 500 changes the expected
// cuts and errors.
constexpr std::int64_t kNow = 1000;

// Participants of the fixture: the owner's surface (receives every owner moment), the
// owner's two devices (acting for the owner, receiving nothing), and one surface for
// each guest person.
constexpr ParticipantId kOwner = 1;
constexpr ParticipantId kDesk = 4;   // own device d1, out of its waiting period
constexpr ParticipantId kPad = 5;    // own device d2, waiting until 5000
constexpr ParticipantId kFriend = 2; // f1
constexpr ParticipantId kGuest = 3;  // l1, came by link

// Makes a row with just the fields the tests vary; the others keep their defaults.
PersonRow host_commands_row(std::string id, std::string name, CameBy came_by, Level level) {
    PersonRow r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.came_by = came_by;
    r.level = level;
    // Own devices alone start with a fixed level, which is why person.set_level on d1 answers
    // fixed_level. Tests that need a fixed friend set the flag by hand.
    r.fixed = came_by == CameBy::OwnDevice;
    return r;
}

// The text of every host-state field the commands touch, and of the outcome queue:
// what a failing command must leave as it was.
std::string render(const HostState& s) {
    std::string out;
    for (const PersonRow& r : s.people) {
        // Unset optionals print as -1 or "-", so a field that goes from empty to filled shows up
        // in the comparison.
        out += fmt::format("row {} {} {} {} {} {} {} {} {} {} {} {} {} {};", r.id, r.name, word(r.came_by),
                           word(r.level), word(r.given_by), r.point_and_draw, r.clipboard, r.controls_off, r.fixed,
                           r.microphone, r.ask ? word(*r.ask) : "-", r.waiting_until.value_or(-1),
                           r.face.value_or("-"), r.account.value_or("-"));
    }
    for (const RecentlyRemoved& e : s.recently_removed) {
        out += fmt::format("removed {} {} {} {} {} {} {} {};", e.id, e.name, e.removed_at, e.rejoin_at, e.expires_at,
                           e.invited, word(e.level_back), word(e.came_by));
    }
    out += fmt::format("link {} {} {};", s.view_link.reach ? word(*s.view_link.reach) : "-",
                       s.view_link.address.value_or("-"), s.view_link.viewers);
    out += fmt::format("hosting {} {} {};", word(s.hosting.scope), s.hosting.because ? s.hosting.because->id : "-",
                       s.hosting.ended_by_itself);
    out += fmt::format("share {} {} {} {} {};", value_text(s.share.state.to_value()),
                       s.share.state.is(ShareState::Kind::Failed),
                       s.share.source ? s.share.source->id : "-", value_text(s.share.sound.to_value()),
                       s.share.sources.has_value());
    for (const auto& [p, surface] : s.sign.surfaces) out += fmt::format("sign {} {};", p, surface.windows.size());
    out += fmt::format("attached {};", s.sign.attached);
    // Absent marks print nothing, so a command that creates or drops the record changes the text
    // as well.
    if (s.marks) {
        out += fmt::format("marks {} {} {} {};", s.marks->drawing, s.marks->show_on_my_screen, s.marks->keys_taken,
                           word(s.marks->fade));
    }
    out += fmt::format("update {} {};", static_cast<int>(s.update.stage), s.update.when ? word(*s.update.when) : "-");
    out += fmt::format("outcomes {};", s.outcomes.size());
    // Outcomes appear by name and in queue order. Their contents are not in the text; tests that
    // care about those read the outcome itself.
    for (const Outcome& o : s.outcomes) out += std::string(o.name()) + ";";
    return out;
}

// Joins the code and its parameters into one comparable text. Without parameters it is the bare
// code, such as not_ready; with them it reads like unknown_person {id:"zz"}.
std::string error_text(const CommandError& e) {
    return e.params.empty() ? e.code : e.code + " " + value_text(Value(e.params));
}

// A scenario with five joined participants and five people rows. The two sets differ: the owner's
// surface has no row of its own, and row d3 has no participant. Table tests build a new one for
// each case, so nothing a case changes reaches the next.
class Fixture {
public:
    Fixture() {
        HostState& s = state();
        s.hosting.scope = Scope::Everyone;
        // The order counts. Tests reach rows by position (0 is f1, 1 is l1, 2 is d1, 3 is d2, 4 is
        // d3), and the expected cut lists follow it too. New rows belong at the end.
        s.people = {host_commands_row("f1", "Fay", CameBy::Friend, Level::Controller),
                    host_commands_row("l1", "Lee", CameBy::Link, Level::WatchOnly),
                    host_commands_row("d1", "Desk", CameBy::OwnDevice, Level::MouseAndKeys),
                    host_commands_row("d2", "Pad", CameBy::OwnDevice, Level::MouseAndKeys),
                    host_commands_row("d3", "Old", CameBy::OwnDevice, Level::MouseAndKeys)};
        // With the clock at 1000, d2 is still waiting and d3 has finished. Scope only_me therefore
        // cuts d2 but keeps d1 and d3.
        s.people[3].waiting_until = 5000;
        s.people[4].waiting_until = 500;
        // A set reach is what makes lowering the scope queue ViewLinkRetired. The single viewer
        // stands for Lee, the one link guest, so the count should drop to 0 when Lee is removed or
        // leaves.
        s.view_link.reach = ReachMode::Anywhere;
        s.view_link.viewers = 1;
        // These optional records are filled so that commands find something to work on. Cases that
        // expect an absent error reset one of them first.
        s.defaults = Defaults{};
        s.settings = SettingsRecord{TalkThroughSettings{true}};
        s.marks = MarksSettings{};
        // One permission is reported, screen recording. Asking for system_audio therefore answers
        // absent instead of queuing an outcome.
        s.permissions = std::vector<PermissionItem>{{Permission::ScreenRecording, PermissionState::Allowed, true}};

        Grant owner = testing::grant_of("owner", {}, {"*"}, {"*"});
        sc.join(kOwner, owner);
        // The device's grant carries the person "owner", not "d1"; the row it stands for is named
        // by the session path. So person.ask from this participant looks for a row called owner
        // and fails, while session.set_microphone finds d1.
        Grant desk = testing::grant_of("owner", {{"session", {"sessions.d1"}}}, {"*"});
        sc.join(kDesk, desk);
        Grant pad = testing::grant_of("owner", {{"session", {"sessions.d2"}}}, {"*"});
        // These two fields make up the widening limit. A refused command reports widen_at, giving
        // device_too_new {until:5000}; with widen_at unset it reports until:0. The grant's time
        // matches the waiting time of row d2, and the two should be changed together.
        pad.may_widen = false;
        pad.widen_at = 5000;
        sc.join(kPad, pad);
        sc.join(kFriend, testing::grant_of("f1", {}, {"*"}, {"*"}));
        sc.join(kGuest, testing::grant_of("l1", {}, {"*"}, {"*"}));
        (void)sc.model().take_outbox();
    }

    // Hands out the live state. Tests edit it directly to arrange a situation without the moments
    // and outcomes a command would produce.
    HostState& state() { return sc.program.state; }

    // Reads the grant from the model on each call, so a change made through rights_changed counts
    // from the next command on. The id must belong to a participant the model knows, because the
    // result is dereferenced unchecked.
    Caller caller(ParticipantId id) { return Caller::of(id, sc.model().participant(id)->grant); }

    // Sends one command through the same dispatcher for all tests. The time is passed in, never
    // read from a clock, which lets a case sit exactly on a time limit.
    std::expected<Value, CommandError> run(ParticipantId who, std::string_view name, const Value& args,
                                           std::int64_t now = kNow) {
        return HostState::run_command(sc.program, caller(who), name, args, HostContext{now});
    }

    // The moments told since the last call, "person kind data", once each.
    std::vector<std::string> moments() {
        std::vector<std::string> out;
        // Taking the outbox empties it, so a second call in a row returns nothing. Tests call this
        // after their setup to discard what the setup caused.
        for (const Outgoing& o : sc.model().take_outbox()) {
            const auto* m = o.record.get_if<ModelRecord::Moment>();
            if (m == nullptr) continue;
            // The person is looked up after the command has run. A participant that was just
            // removed must still be known to the model here, or the moment telling it so could not
            // be named.
            out.push_back(fmt::format("{} {} {}", sc.model().participant(o.participant)->grant.person, m->kind,
                                      value_text(m->data)));
        }
        return out;
    }

    // Unlike moments(), this leaves the queue as it is. Outcomes pile up over a test, including
    // those queued by a setup that runs commands.
    std::vector<std::string> outcome_names() const {
        std::vector<std::string> out;
        for (const Outcome& o : sc.program.state.outcomes) out.emplace_back(o.name());
        return out;
    }

    testing::Scenario sc;
};

// One failing command. The expected text has the form error_text gives, and now comes last with a
// default so that just the cases about time limits need to name it.
struct ErrorCase {
    const char* name;
    std::function<void(Fixture&)> setup;
    ParticipantId who;
    const char* command;
    Value args;
    std::string expected;
    std::int64_t now = kNow;
};

// Every failure answers its error and leaves the host state, the moments and the
// outcome queue exactly as they were.
TEST(HostCommands, FailuresAnswerTheirErrorAndChangeNothing) {
    auto none = [](Fixture&) {};
    // Takes a copy of the pad's grant, drops its widen_at and hands it back through
    // rights_changed. The outbox is drained because that change may itself put records there.
    auto pad_may_not_widen_at_all = [](Fixture& f) {
        Grant g = f.sc.model().participant(kPad)->grant;
        g.widen_at.reset();
        f.sc.model().rights_changed(kPad, g);
        (void)f.sc.model().take_outbox();
    };
    // ASSERT_TRUE needs a function that returns void, and a failure leaves just this lambda. The
    // case would then go on with l1 still present, so look at the first reported failure.
    auto removed_l1 = [](Fixture& f) { ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "l1"}})))); };
    auto only_me = [](Fixture& f) { f.state().hosting.scope = Scope::OnlyMe; };
    auto off = [](Fixture& f) { f.state().hosting.scope = Scope::Off; };
    // One screen and one window, in separate lists. A source is matched by kind and id together,
    // so w1 asked for as a screen is unknown.
    auto sources = [](Fixture& f) {
        f.state().share.sources = SourceList{{SourceEntry{SourceKind::Screen, "s1", "Main"}},
                                             {SourceEntry{SourceKind::Window, "w1", "Editor"}}};
    };
    auto playing = [](Fixture& f) { f.state().share.sound_apps = {SoundApp{"music", "Music"}}; };
    // Puts the update in the Downloading stage, where update_apply must answer not_ready.
    auto ready = [](Fixture& f) { f.state().update.stage = UpdateStage::Downloading; };
    auto no_marks = [](Fixture& f) { f.state().marks.reset(); };
    auto no_talk = [](Fixture& f) { f.state().settings->talk_through.reset(); };
    auto talk_off = [](Fixture& f) { f.state().settings->talk_through->on = false; };
    auto live = [](Fixture& f) { f.state().share.state = ShareState::live(); };

    // The bad_args texts come in two forms: "expected map" when the arguments as a whole are not a
    // map, and "bad field" with a dotted path when one field fails. A bare word such as "squad" is
    // accepted as the kind, so the complaint moves on to the missing because.id, while the unknown
    // word "party" fails at because itself. The invite_back case from the pad sends a list and
    // still gets device_too_new, which pins the order: the widening check runs before the
    // arguments are read.
    const std::vector<ErrorCase> cases{
        // Dispatch and argument records.
        {"args as a list", none, kOwner, "hosting.set", Value(List{}), "bad_args {field:\"expected map\"}"},
        {"settings as a list", none, kOwner, "settings.set", Value(List{map_of({{"kind", "hdr"}})}),
         "bad_args {field:\"expected map\"}"},
        {"trailing space", none, kOwner, "hosting.set ", Value(), "unknown_command {name:\"hosting.set \"}"},
        {"name in another case", none, kOwner, "Hosting.set", Value(), "unknown_command {name:\"Hosting.set\"}"},
        {"null args are an empty map", none, kOwner, "computer.update_apply", Value(),
         "bad_args {field:\"bad field when\"}"},
        {"enum word in another case", none, kOwner, "hosting.set", Value(map_of({{"scope", "Everyone"}})),
         "bad_args {field:\"bad field scope\"}"},
        {"because as the word alone", none, kOwner, "hosting.set",
         Value(map_of({{"scope", "everyone"}, {"because", "squad"}})), "bad_args {field:\"bad field because.id\"}"},
        {"because without kind", none, kOwner, "hosting.set",
         Value(map_of({{"scope", "everyone"}, {"because", Value(map_of({{"id", "q"}}))}})),
         "bad_args {field:\"bad field because.kind\"}"},
        {"because of another word", none, kOwner, "hosting.set",
         Value(map_of({{"scope", "everyone"}, {"because", "party"}})), "bad_args {field:\"bad field because\"}"},
        {"windows holding a text", none, kOwner, "share.attach_sign", Value(map_of({{"windows", Value(List{1, "2"})}})),
         "bad_args {field:\"bad field windows\"}"},
        {"sound app as the word alone", playing, kOwner, "share.set_sound", Value(map_of({{"mode", "app"}})),
         "bad_args {field:\"bad field mode.id\"}"},
        // Widening.
        {"may not widen and no widen_at", pad_may_not_widen_at_all, kPad, "person.set_point_and_draw",
         Value(map_of({{"id", "f1"}, {"on", true}})), "device_too_new {until:0}"},
        {"scope above the current one", off, kPad, "hosting.set", Value(map_of({{"scope", "only_me"}})),
         "device_too_new {until:5000}"},
        {"invite back checks before reading", none, kPad, "person.invite_back", Value(List{}),
         "device_too_new {until:5000}"},
        {"raising a level", none, kPad, "person.set_level", Value(map_of({{"id", "l1"}, {"level", "controller"}})),
         "device_too_new {until:5000}"},
        {"answer that gives", none, kPad, "person.answer", Value(map_of({{"id", "l1"}, {"give", true}})),
         "device_too_new {until:5000}"},
        {"clipboard on", none, kPad, "person.set_clipboard", Value(map_of({{"id", "l1"}, {"on", true}})),
         "device_too_new {until:5000}"},
        // Share, sign, marks, computer, permissions.
        {"no source list", none, kOwner, "share.set_source", Value(map_of({{"kind", "screen"}, {"id", "s1"}})),
         "unknown_source {id:\"s1\"}"},
        {"a window's id asked as a screen", sources, kOwner, "share.set_source",
         Value(map_of({{"kind", "screen"}, {"id", "w1"}})), "unknown_source {id:\"w1\"}"},
        {"an app that plays nothing", playing, kOwner, "share.set_sound",
         Value(map_of({{"mode", Value(map_of({{"kind", "app"}, {"id", "radio"}}))}})), "unknown_app {id:\"radio\"}"},
        {"all_but names the first silent app", playing, kOwner, "share.set_sound",
         Value(map_of({{"mode", Value(map_of({{"kind", "all_but"}, {"apps", Value(List{"music", "tv", "x"})}}))}})),
         "unknown_app {id:\"tv\"}"},
        {"retry while live", live, kOwner, "share.retry", Value(), "not_ready"},
        {"marks on a computer without", no_marks, kOwner, "marks.set", Value(map_of({{"drawing", true}})),
         "absent {path:\"marks\"}"},
        {"apply while downloading", ready, kOwner, "computer.update_apply", Value(map_of({{"when", "now"}})),
         "not_ready"},
        {"permission not reported", none, kOwner, "permissions.allow", Value(map_of({{"which", "system_audio"}})),
         "absent {path:\"permissions.items.system_audio\"}"},
        // People.
        {"link guest to mouse and keys", none, kOwner, "person.set_level",
         Value(map_of({{"id", "l1"}, {"level", "mouse_and_keys"}})), "per_visit_needed"},
        {"own device's level is fixed", none, kOwner, "person.set_level",
         Value(map_of({{"id", "d1"}, {"level", "controller"}})), "fixed_level {came_by:\"own_device\"}"},
        {"unknown person's level", none, kOwner, "person.set_level",
         Value(map_of({{"id", "zz"}, {"level", "controller"}})), "unknown_person {id:\"zz\"}"},
        {"answer without an ask", none, kOwner, "person.answer", Value(map_of({{"id", "l1"}, {"give", false}})),
         "no_ask {id:\"l1\"}"},
        {"ask from a fixed row", [](Fixture& f) { f.state().people[0].fixed = true; }, kFriend, "person.ask",
         Value(map_of({{"want", "mouse_and_keys"}})), "cannot_ask {came_by:\"friend\"}"},
        {"an own device asks as the owner", none, kDesk, "person.ask", Value(map_of({{"want", "controller"}})),
         "unknown_person {id:\"owner\"}"},
        {"ask by the owner without a row", none, kOwner, "person.ask", Value(map_of({{"want", "controller"}})),
         "unknown_person {id:\"owner\"}"},
        {"remove an unknown person", none, kOwner, "person.remove", Value(map_of({{"id", "zz"}})),
         "unknown_person {id:\"zz\"}"},
        {"invite back after ten minutes", removed_l1, kOwner, "person.invite_back", Value(map_of({{"id", "l1"}})),
         "unknown_person {id:\"l1\"}", kNow + 600000},
        {"invite back with hosting off", [](Fixture& f) {
             // The removal must succeed first, since invite_back works from the recently removed
             // entries and would otherwise answer unknown_person.
             ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "d1"}}))));
             // Written straight into the state, so no sessions are cut and no scope outcome is
             // queued. With hosting off, even an own device past its waiting time cannot be
             // invited back.
             f.state().hosting.scope = Scope::Off;
         },
         kOwner, "person.invite_back", Value(map_of({{"id", "d1"}})), "needs_everyone"},
        {"invite back of a guest with only me", [](Fixture& f) {
             ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "f1"}}))));
             // Under only_me a friend has no way in, so the invitation needs the scope everyone.
             // The d3 case among the successes shows that an own device passes here.
             f.state().hosting.scope = Scope::OnlyMe;
         },
         kOwner, "person.invite_back", Value(map_of({{"id", "f1"}})), "needs_everyone"},
        {"invite back of a device still waiting", [](Fixture& f) {
             // The command runs at 4999, one before d2's waiting time ends at 5000. A device that
             // is still waiting is treated like a guest, so only_me is not enough.
             ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "d2"}}))));
             f.state().hosting.scope = Scope::OnlyMe;
         },
         kOwner, "person.invite_back", Value(map_of({{"id", "d2"}})), "needs_everyone", 4999},
        {"controls of a person without a row", none, kOwner, "session.set_controls", Value(map_of({{"off", true}})),
         "unknown_person {id:\"owner\"}"},
        {"microphone from a friend", none, kFriend, "session.set_microphone", Value(map_of({{"on", true}})),
         "own_devices_only"},
        {"microphone without talk-through", no_talk, kDesk, "session.set_microphone", Value(map_of({{"on", false}})),
         "absent {path:\"settings.sharing.talk_through\"}"},
        {"microphone on while waiting", none, kPad, "session.set_microphone", Value(map_of({{"on", true}})),
         "device_too_new {until:5000}"},
        {"microphone on with talk-through off", talk_off, kDesk, "session.set_microphone",
         Value(map_of({{"on", true}})), "talk_through_off"},
        {"microphone of the owner's own surface", none, kOwner, "session.set_microphone",
         Value(map_of({{"on", true}})), "unknown_person {id:\"owner\"}"},
        {"leave without a row", none, kOwner, "session.leave", Value(), "unknown_person {id:\"owner\"}"},
        {"hosting with a scope missing", only_me, kOwner, "hosting.set", Value(Map{}),
         "bad_args {field:\"bad field scope\"}"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.setup(f);
        (void)f.moments();
        // Taken after the setup and after its moments are drained, so just the command under test
        // can make a difference.
        const std::string before = render(f.state());
        auto got = f.run(c.who, c.command, c.args, c.now);
        // ASSERT stops the whole test at the first command that unexpectedly succeeds, since there
        // would be no error to read below. The EXPECT checks let the remaining cases run.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(error_text(got.error()), c.expected) << c.name;
        EXPECT_EQ(render(f.state()), before) << c.name;
        EXPECT_EQ(f.moments(), std::vector<std::string>{}) << c.name;
    }
}

TEST(HostCommands, CommandsWithoutArgumentsAcceptAnyArgs) {
    Fixture f;
    // A list would be bad_args for hosting.set. Here it is ignored, because marks.clear reads no
    // arguments, and the answer is an empty map.
    auto got = f.run(kOwner, "marks.clear", Value(List{1, 2}));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value(Map{}));
    EXPECT_EQ(f.outcome_names(), std::vector<std::string>{"ClearMarks"});
}

// One change of scope with its answer, its outcomes in queue order and the ids told as having
// left.
struct ScopeCase {
    const char* name;
    bool view_link;
    const char* command;
    const char* scope;
    std::string answer;
    std::vector<std::string> outcomes;
    std::string left;  // the ids told `person.left`, in order
};

// With only_me the cut is f1, l1 and d2: two guests and the device waiting until 5000. d1 and d3
// stay. With off all five go, including d3, which has a row but no joined participant. Setting
// everyone again cuts nobody, yet still queues ScopeChanged.
TEST(HostCommands, LoweringTheScopeCutsInRowOrder) {
    const std::vector<ScopeCase> cases{
        {"only_me with a view link", true, "hosting.set", "only_me",
         "{cut:[\"f1\",\"l1\",\"d2\"],scope:\"only_me\"}", {"EndSessions", "ViewLinkRetired", "ScopeChanged"},
         "f1 l1 d2"},
        {"only_me without a view link", false, "hosting.set", "only_me",
         "{cut:[\"f1\",\"l1\",\"d2\"],scope:\"only_me\"}", {"EndSessions", "ScopeChanged"}, "f1 l1 d2"},
        {"off cuts everyone", true, "hosting.set", "off",
         "{cut:[\"f1\",\"l1\",\"d1\",\"d2\",\"d3\"],scope:\"off\"}", {"EndSessions", "ViewLinkRetired", "ScopeChanged"},
         "f1 l1 d1 d2 d3"},
        {"everyone again cuts nobody", true, "hosting.set", "everyone", "{cut:[],scope:\"everyone\"}",
         {"ScopeChanged"}, ""},
        {"step down from everyone", true, "hosting.step_down", "", "{cut:[\"f1\",\"l1\",\"d2\"],scope:\"only_me\"}",
         {"EndSessions", "ViewLinkRetired", "ScopeChanged"}, "f1 l1 d2"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Set beforehand so that its removal can be seen. Even the everyone case must clear it,
        // because that command gives no because of its own.
        f.state().hosting.because = Because{"q1", "Squad"};
        // A default view link has no reach, so there is nothing to retire and ViewLinkRetired must
        // be missing from the outcomes.
        if (!c.view_link) f.state().view_link = ViewLink{};
        // Tests the first character of the text: an empty scope sends null arguments, as
        // hosting.step_down takes no scope.
        Value args = *c.scope ? Value(map_of({{"scope", c.scope}})) : Value();
        auto got = f.run(kOwner, c.command, args);
        ASSERT_TRUE(got) << c.name << ": " << error_text(got.error());
        EXPECT_EQ(value_text(*got), c.answer) << c.name;
        EXPECT_EQ(f.outcome_names(), c.outcomes) << c.name;
        std::string left;
        for (const std::string& m : f.moments()) {
            if (m.find("person.left") == std::string::npos) continue;
            // The offset 4 skips the characters id:" so that id_at is the first character of the
            // id. From owner person.left {id:"f1",...} this cuts out f1, up to the closing quote.
            auto id_at = m.find("id:\"") + 4;
            left += (left.empty() ? "" : " ") + m.substr(id_at, m.find('"', id_at) - id_at);
        }
        EXPECT_EQ(left, c.left) << c.name;
        // ScopeChanged has to be the last outcome queued. A new outcome added after it would make
        // this lookup return null and stop the test at the next check.
        const auto* scope = f.state().outcomes.back().get_if<outcome::ScopeChanged>();
        ASSERT_NE(scope, nullptr);
        EXPECT_EQ(scope->scope, f.state().hosting.scope);
        // The because lives only while the scope is Everyone, and only when given.
        EXPECT_FALSE(f.state().hosting.because.has_value()) << c.name;
    }
}

TEST(HostCommands, EveryoneStoresTheBecause) {
    Fixture f;
    // Starts below everyone, so the command really raises the scope, which the pad would not be
    // allowed to do.
    f.state().hosting.scope = Scope::OnlyMe;
    auto got = f.run(kOwner, "hosting.set",
                     Value(map_of({{"scope", "everyone"},
                                   {"because", Value(map_of({{"kind", "squad"}, {"id", "q"}, {"name", "Q"}}))}})));
    ASSERT_TRUE(got);
    // The kind is needed to read the argument, but what is compared here is the id and the name.
    EXPECT_EQ(f.state().hosting.because, (Because{"q", "Q"}));
    // A caller that may not widen may still lower.
    auto lowered = f.run(kPad, "hosting.set", Value(map_of({{"scope", "off"}})));
    ASSERT_TRUE(lowered);
    EXPECT_EQ(f.state().hosting.scope, Scope::Off);
}

TEST(HostCommands, SignSurfacesTellTheWorstReport) {
    Fixture f;
    // Each participant has its own set of windows and its own report; each change queues one
    // SignSurfaces outcome that merges them all.
    ASSERT_TRUE(f.run(kFriend, "share.attach_sign",
                      Value(map_of({{"windows", Value(List{7, 8})}, {"kept_out_of_picture", "failed"}}))));
    ASSERT_TRUE(f.run(kOwner, "share.attach_sign",
                      Value(map_of({{"windows", Value(List{3})}, {"kept_out_of_picture", "confirmed"}}))));
    ASSERT_EQ(f.state().outcomes.size(), 2u);
    // The windows of both surfaces are joined, with the owner's 3 ahead of the friend's 7 and 8
    // although it was attached later. One failed report outweighs the confirmed one, whichever
    // came last.
    EXPECT_EQ(*f.state().outcomes.back().get_if<outcome::SignSurfaces>(),
              (outcome::SignSurfaces{{3, 7, 8}, true, KeptOutOfPicture::Failed}));
    ASSERT_TRUE(f.run(kFriend, "share.detach_sign", Value()));
    // Once the friend's surface is gone its failure no longer counts, so the merged report goes
    // back to Confirmed. It is worked out from the surfaces that remain, not remembered.
    EXPECT_EQ(*f.state().outcomes.back().get_if<outcome::SignSurfaces>(),
              (outcome::SignSurfaces{{3}, true, KeptOutOfPicture::Confirmed}));
    // Detaching what was never attached queues nothing.
    ASSERT_TRUE(f.run(kGuest, "share.detach_sign", Value()));
    // Two attaches and one detach make three. The guest's detach succeeds without adding a fourth.
    EXPECT_EQ(f.state().outcomes.size(), 3u);
    ASSERT_TRUE(f.run(kOwner, "share.detach_sign", Value()));
    // With the last surface gone the outcome carries no windows, attached is false and the report
    // is empty.
    EXPECT_EQ(*f.state().outcomes.back().get_if<outcome::SignSurfaces>(), (outcome::SignSurfaces{{}, false, {}}));
    EXPECT_FALSE(f.state().sign.attached);
}

// One command that succeeds. Outcomes and moments are compared in full and in order, so an extra
// one fails the case as surely as a missing one. The check may be nullptr when those two lists say
// enough.
struct SuccessCase {
    const char* name;
    std::function<void(Fixture&)> setup;
    ParticipantId who;
    const char* command;
    Value args;
    std::vector<std::string> outcomes;
    std::vector<std::string> moments;
    std::function<void(Fixture&)> check;
};

TEST(HostCommands, SuccessesChangeTellAndQueue) {
    auto none = [](Fixture&) {};
    // Sets up two people in control, Fay as controller and Lee with mouse and keys, plus Cy, who
    // only watches. Giving Cy control must take it from both, hence three PersonRights outcomes.
    auto one_plays = [](Fixture& f) {
        f.state().defaults->one_person_plays = true;
        // Cy has a row but never joined, so the expected moments hold none addressed to c1.
        f.state().people.push_back(host_commands_row("c1", "Cy", CameBy::Friend, Level::WatchOnly));
        f.state().people[1].level = Level::MouseAndKeys;  // Lee (link) plays too
    };
    // Several cases come in pairs that mark a border. The pad may lower a level but not raise one,
    // and may switch a microphone off but not on. An update check in the Ready stage queues
    // CheckUpdates and keeps the stage, while one during Downloading succeeds and does nothing.
    // Asking for the level one already has also succeeds without storing an ask.
    const std::vector<SuccessCase> cases{
        {"one person plays", one_plays, kOwner, "person.set_level",
         Value(map_of({{"id", "c1"}, {"level", "controller"}})),
         {"PersonRights", "PersonRights", "PersonRights"},
         {"f1 session.control_moved {to:\"Cy\"}", "l1 session.control_moved {to:\"Cy\"}",
          "owner person.control_moved {from:[{id:\"f1\",level:\"controller\",name:\"Fay\"},{id:\"l1\",level:\"mouse_and_keys\","
          "name:\"Lee\"}],to:{id:\"c1\",name:\"Cy\"}}"},
         [](Fixture& f) {
             EXPECT_EQ(f.state().find_person("f1")->level, Level::WatchOnly);
             EXPECT_EQ(f.state().find_person("l1")->given_by, GivenBy::Owner);
             EXPECT_EQ(f.state().find_person("d1")->level, Level::MouseAndKeys);  // fixed rows keep control
         }},
        {"link guest per visit", none, kOwner, "person.set_level",
         Value(map_of({{"id", "l1"}, {"level", "mouse_and_keys"}, {"per_visit", true}})), {"PersonRights"},
         {"l1 session.accepted {level:\"mouse_and_keys\"}"},
         [](Fixture& f) { EXPECT_EQ(f.state().find_person("l1")->given_by, GivenBy::PerVisit); }},
        {"lowering needs no widening and tells nothing", none, kPad, "person.set_level",
         Value(map_of({{"id", "f1"}, {"level", "watch_only"}})), {"PersonRights"}, {}, nullptr},
        {"answer gives a pending ask", [](Fixture& f) { f.state().people[1].ask = AskFor::MouseAndKeys; }, kOwner,
         "person.answer", Value(map_of({{"id", "l1"}, {"give", true}})), {"PersonRights"},
         {"l1 session.accepted {level:\"mouse_and_keys\"}"},
         [](Fixture& f) {
             // The answer names no per_visit, yet a link guest's level is given per visit.
             // person.set_level is stricter and answers per_visit_needed when that is left out.
             EXPECT_EQ(f.state().find_person("l1")->given_by, GivenBy::PerVisit);
             EXPECT_FALSE(f.state().find_person("l1")->ask);
         }},
        {"answer denies", [](Fixture& f) { f.state().people[0].ask = AskFor::PointAndDraw; }, kOwner, "person.answer",
         Value(map_of({{"id", "f1"}, {"give", false}})), {"PersonRights"},
         {"f1 session.denied {want:\"point_and_draw\"}"}, nullptr},
        {"ask", none, kGuest, "person.ask", Value(map_of({{"want", "controller"}})), {},
         {"owner person.asked {id:\"l1\",name:\"Lee\",want:\"controller\"}"}, nullptr},
        {"ask for what one has", none, kFriend, "person.ask", Value(map_of({{"want", "controller"}})), {}, {},
         [](Fixture& f) { EXPECT_FALSE(f.state().find_person("f1")->ask); }},
        {"clipboard", none, kOwner, "person.set_clipboard", Value(map_of({{"id", "f1"}, {"on", true}})),
         {"SettingApplied", "PersonRights"}, {},
         [](Fixture& f) {
             // The setting outcome must come before PersonRights in the queue, which is why the
             // front is read. It carries the person's id and the new value.
             EXPECT_EQ(*f.state().outcomes.front().get_if<outcome::SettingApplied>(),
                       (outcome::SettingApplied{Setting(setting::PersonClipboard{"f1", true})}));
         }},
        {"remove a link guest", none, kOwner, "person.remove", Value(map_of({{"id", "l1"}})), {"EndSessions"},
         {"owner person.left {id:\"l1\",name:\"Lee\",why:\"removed\"}", "l1 session.removed {}"},
         [](Fixture& f) {
             EXPECT_EQ(f.state().view_link.viewers, 0u);
             ASSERT_EQ(f.state().recently_removed.size(), 1u);
             const RecentlyRemoved& e = f.state().recently_removed[0];
             // Both times count from the removal at 1000: rejoining is possible from 121000, two
             // minutes later, and the offer to invite back ends at 601000, ten minutes later.
             EXPECT_EQ(e.rejoin_at, kNow + 120000);
             EXPECT_EQ(e.expires_at, kNow + 600000);
             EXPECT_EQ(e.level_back, Level::WatchOnly);
             // Lee had one participant, so exactly one session is ended, with the reason that
             // tells a removal from a leave.
             ASSERT_EQ(f.sc.program.ended.size(), 1u);
             EXPECT_EQ(f.sc.program.ended[0].reason, EndReason::Removed);
         }},
        {"invite back an own device with only me", [](Fixture& f) {
             // d3's waiting time ended at 500, so only_me is enough to invite it back. The entry
             // stays in the list afterwards, marked as invited.
             ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "d3"}}))));
             f.state().hosting.scope = Scope::OnlyMe;
             // The removal queued EndSessions. Without this the outcomes would not match the
             // single InviteBack the case expects.
             f.state().outcomes.clear();
             (void)f.moments();
         },
         kOwner, "person.invite_back", Value(map_of({{"id", "d3"}})), {"InviteBack"}, {},
         [](Fixture& f) { EXPECT_TRUE(f.state().recently_removed[0].invited); }},
        {"leave", none, kGuest, "session.leave", Value(7), {"EndSessions"},
         {"owner person.left {id:\"l1\",name:\"Lee\",why:\"left\"}", "l1 session.ended {code:\"left\"}"},
         [](Fixture& f) { EXPECT_EQ(f.state().view_link.viewers, 0u); }},
        {"controls off", none, kFriend, "session.set_controls", Value(map_of({{"off", true}})), {"PersonRights"}, {},
         nullptr},
        {"controls already so", none, kFriend, "session.set_controls", Value(map_of({{"off", false}})), {}, {},
         nullptr},
        {"microphone of the device the grant names", none, kDesk, "session.set_microphone",
         Value(map_of({{"on", true}})), {"MicrophoneSwitch"}, {},
         [](Fixture& f) { EXPECT_TRUE(f.state().find_person("d1")->microphone); }},
        {"microphone off while waiting", [](Fixture& f) { f.state().people[3].microphone = true; }, kPad,
         "session.set_microphone", Value(map_of({{"on", false}})), {"MicrophoneSwitch"}, {}, nullptr},
        {"set source", [](Fixture& f) {
             // The command sends just a kind and an id. The name "Main" checked below can come
             // from nowhere but this list.
             f.state().share.sources = SourceList{{SourceEntry{SourceKind::Screen, "s1", "Main"}}, {}};
         },
         kOwner, "share.set_source", Value(map_of({{"kind", "screen"}, {"id", "s1"}})), {"ShareSource"}, {},
         [](Fixture& f) { EXPECT_EQ(f.state().share.source->name, "Main"); }},
        {"sound all_but nothing", none, kOwner, "share.set_sound", Value(map_of({{"mode", "all_but"}})),
         {"ShareSound"}, {}, nullptr},
        {"retry a failed share", [](Fixture& f) { f.state().share.state = ShareState::failed("gone", "d"); }, kOwner,
         "share.retry", Value(), {"RetryShare"}, {},
         [](Fixture& f) { EXPECT_TRUE(f.state().share.state.is(ShareState::Kind::Failed)); }},
        {"marks unchanged", none, kOwner, "marks.set", Value(map_of({{"drawing", false}, {"fade", "4s"}})), {}, {},
         nullptr},
        {"marks changed", none, kOwner, "marks.set", Value(map_of({{"show_on_my_screen", true}})), {"MarksSettings"},
         {}, nullptr},
        {"update check while ready", [](Fixture& f) { f.state().update.stage = UpdateStage::Ready; }, kOwner,
         "computer.update_check", Value(), {"CheckUpdates"}, {},
         [](Fixture& f) { EXPECT_EQ(f.state().update.stage, UpdateStage::Ready); }},
        {"update check while downloading", [](Fixture& f) { f.state().update.stage = UpdateStage::Downloading; },
         kOwner, "computer.update_check", Value(), {}, {}, nullptr},
        {"update check", none, kOwner, "computer.update_check", Value(), {"CheckUpdates"}, {},
         [](Fixture& f) { EXPECT_EQ(f.state().update.stage, UpdateStage::Checking); }},
        {"update apply", [](Fixture& f) { f.state().update.stage = UpdateStage::Ready; }, kOwner,
         "computer.update_apply", Value(map_of({{"when", "nobody_connected"}})), {}, {},
         [](Fixture& f) { EXPECT_EQ(f.state().update.when, ApplyWhen::NobodyConnected); }},
        {"restart", none, kOwner, "computer.restart", Value(), {"Restart"}, {}, nullptr},
        {"allow", none, kOwner, "permissions.allow", Value(map_of({{"which", "screen_recording"}})),
         {"AskPermission"}, {}, nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.setup(f);
        (void)f.moments();
        auto got = f.run(c.who, c.command, c.args);
        ASSERT_TRUE(got) << c.name << ": " << error_text(got.error());
        EXPECT_EQ(f.outcome_names(), c.outcomes) << c.name;
        EXPECT_EQ(f.moments(), c.moments) << c.name;
        // Calling an empty std::function throws, so cases with nullptr are skipped here.
        if (c.check) c.check(f);
    }
}

// The one exception to "a failure changes nothing": answering takes the ask before
// raising the level, so a level error leaves the ask cleared.
TEST(HostCommands, AnswerWithALevelErrorLeavesTheAskCleared) {
    Fixture f;
    // Fay is already a controller, but mouse_and_keys is a different right, so the ask is stored.
    // Asking for controller would have left nothing to answer.
    ASSERT_TRUE(f.run(kFriend, "person.ask", Value(map_of({{"want", "mouse_and_keys"}}))));
    ASSERT_EQ(f.state().find_person("f1")->ask, AskFor::MouseAndKeys);
    // Has to come after the ask, since a fixed row is refused with cannot_ask. The flag alone
    // decides, so the error names came_by friend and not own_device.
    f.state().people[0].fixed = true;  // fixed after asking
    (void)f.moments();
    auto got = f.run(kOwner, "person.answer", Value(map_of({{"id", "f1"}, {"give", true}})));
    ASSERT_FALSE(got);
    EXPECT_EQ(error_text(got.error()), "fixed_level {came_by:\"friend\"}");
    EXPECT_FALSE(f.state().find_person("f1")->ask);
    EXPECT_EQ(f.state().find_person("f1")->level, Level::Controller);
    // Storing an ask queues no outcome either, so the queue is empty over both commands.
    EXPECT_TRUE(f.state().outcomes.empty());
    EXPECT_EQ(f.moments(), std::vector<std::string>{});
}

TEST(HostCommands, RemovingTwiceAndAgainKeepsOneEntry) {
    Fixture f;
    ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "f1"}}))));
    // The row is gone, and the entry kept for inviting back does not count as a person, so a
    // second removal finds nobody.
    auto again = f.run(kOwner, "person.remove", Value(map_of({{"id", "f1"}})));
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "unknown_person {id:\"f1\"}");
    // Puts the row back by hand, as if Fay had returned, while the entry from the first removal is
    // still there.
    f.state().people.push_back(host_commands_row("f1", "Fay", CameBy::Friend, Level::Controller));
    ASSERT_TRUE(f.run(kOwner, "person.remove", Value(map_of({{"id", "f1"}})), kNow + 5));
    ASSERT_EQ(f.state().recently_removed.size(), 1u);
    // The second removal replaces the entry and restarts its time. Removed at 1005, the offer ends
    // at 601005, so inviting back at 601004 works. The limit itself is excluded: the failure table
    // shows the call refused exactly 600000 after a removal.
    EXPECT_EQ(f.state().recently_removed[0].removed_at, kNow + 5);
    EXPECT_EQ(f.state().recently_removed[0].level_back, Level::Controller);
    // Just before the offer runs out, Invite back still works.
    ASSERT_TRUE(f.run(kOwner, "person.invite_back", Value(map_of({{"id", "f1"}})), kNow + 5 + 599999));
}

TEST(HostCommands, MicrophonesOff) {
    Fixture f;
    f.state().people[2].microphone = true;
    f.state().people[4].microphone = true;
    // Called on the state directly and not as a command, so no caller or widening check is
    // involved.
    f.state().microphones_off();
    // Just the rows whose microphone was on queue a switch, in row order. The other three stay
    // silent, and d3 is included although it has no joined participant.
    ASSERT_EQ(f.state().outcomes.size(), 2u);
    EXPECT_EQ(*f.state().outcomes[0].get_if<outcome::MicrophoneSwitch>(), (outcome::MicrophoneSwitch{"d1", false}));
    EXPECT_EQ(*f.state().outcomes[1].get_if<outcome::MicrophoneSwitch>(), (outcome::MicrophoneSwitch{"d3", false}));
    EXPECT_FALSE(f.state().people[4].microphone);
}

}  // namespace
}  // namespace brindlet_model
