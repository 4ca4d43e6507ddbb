/*
 * Runs the settings.set and settings.import_old commands against an in-memory host and checks
 * three things: the reply or error, the changed host state, and the list of outcomes the command
 * left behind. A fixture seeds one person and a defaults record, then sends each command with a
 * caller who may or may not widen access. Outcomes pile up in the state for the whole of a test,
 * so tests either compare against a count taken beforehand or list the full sequence. Errors are
 * flattened to one line of text, so a single string comparison covers both the code and its
 * parameters.
 */
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/setting.hpp"
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_model {
namespace {

// Joins the code and the printed parameter map with one space, as in absent {path:"server"}. An
// error without parameters gives the bare code, with no trailing space.
std::string settings_commands_error_of(const CommandError& e) {
    return e.params.empty() ? e.code : e.code + " " + testing::value_text(Value(e.params));
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Puts the setting's own map under the single key "setting", the shape settings.set takes its
// arguments in.
Value setting_args(Map setting) { return Value(Map{{"setting", Value(std::move(setting))}}); }

// GoogleTest builds a new fixture for each test, so settings, outcomes and people never carry over
// from one test to another.
class SettingsCommands : public ::testing::Test {
protected:
    // The defaults record has to exist or settings.set can fail with absent {path:"defaults"}, as
    // NoDefaultsRecord shows. The person starts with the microphone on so that a later switch to
    // off can be seen.
    SettingsCommands() {
        HostState& s = state();
        s.defaults = Defaults{};
        s.people.push_back(PersonRow{.id = "p1", .name = "Pia"});
        s.people[0].microphone = true;
    }
    HostState& state() { return program.state; }
    // A caller who may not widen carries 9000, the number that comes back in device_too_new
    // {until:9000}; one who may widen carries 0. The default is the permissive caller, so tests of
    // refusal must pass false.
    std::expected<Value, CommandError> run(std::string_view name, const Value& args, bool may_widen = true) {
        Caller caller{1, "owner", may_widen, may_widen ? 0 : 9000};
        return HostState::run_command(program, caller, name, args, HostContext{1000});
    }
    testing::TestProgram program;
};

// The cases run in order on one host, so a value taken by one row is still set when the next row
// runs.
TEST_F(SettingsCommands, LimitsAtBothEdges) {
    struct Case {
        const char* name;
        Map setting;
        std::string error;  // empty: taken
    };
    auto size = [](std::int64_t w, std::int64_t h) { return Value(Map{{"width", Value(w)}, {"height", Value(h)}}); };
    // Limits come in pairs, the last value taken beside the first one refused, such as 30 and 29
    // or 240 and 241 for fps. The name limit counts characters: 63 two-byte characters (126 bytes)
    // pass while 64 plain ASCII letters fail. A picture fails when just one side is out of range,
    // as in 15 by 100. Neither a settings record nor a server is set up here, so talk_through and
    // upnp report the absent path. An unknown kind fails as bad_args, before any range matters.
    const std::vector<Case> cases = {
        {"name 63", {{"kind", Value("name")}, {"value", Value(std::string(63, 'n'))}}, ""},
        {"name 63 two-byte chars", {{"kind", Value("name")}, {"value", Value(repeat("\u00e9", 63))}}, ""},
        {"name 64 two-byte chars", {{"kind", Value("name")}, {"value", Value(repeat("\u00e9", 64))}}, "out_of_range {field:\"value\"}"},
        {"name 64", {{"kind", Value("name")}, {"value", Value(std::string(64, 'n'))}}, "out_of_range {field:\"value\"}"},
        {"name spaces", {{"kind", Value("name")}, {"value", Value("   ")}}, "out_of_range {field:\"value\"}"},
        {"name control", {{"kind", Value("name")}, {"value", Value("a\x7f")}}, "out_of_range {field:\"value\"}"},
        {"picture 16", {{"kind", Value("best_picture")}, {"size", size(16, 16)}}, ""},
        {"picture 8192", {{"kind", Value("best_picture")}, {"size", size(8192, 8192)}}, ""},
        {"picture 15", {{"kind", Value("best_picture")}, {"size", size(15, 100)}}, "out_of_range {field:\"size\"}"},
        {"picture 8193", {{"kind", Value("best_picture")}, {"size", size(100, 8193)}}, "out_of_range {field:\"size\"}"},
        {"fps 30", {{"kind", Value("best_picture")}, {"fps", Value(30)}}, ""},
        {"fps 240", {{"kind", Value("best_picture")}, {"fps", Value(240)}}, ""},
        {"fps 29", {{"kind", Value("best_picture")}, {"fps", Value(29)}}, "out_of_range {field:\"fps\"}"},
        {"fps 241", {{"kind", Value("best_picture")}, {"fps", Value(241)}}, "out_of_range {field:\"fps\"}"},
        {"kbps 500", {{"kind", Value("bandwidth_per_person")}, {"kbps", Value(500)}}, ""},
        {"kbps 500000", {{"kind", Value("bandwidth_per_person")}, {"kbps", Value(500000)}}, ""},
        {"kbps 499", {{"kind", Value("bandwidth_per_person")}, {"kbps", Value(499)}}, "out_of_range {field:\"kbps\"}"},
        {"kbps 500001", {{"kind", Value("bandwidth_per_person")}, {"kbps", Value(500001)}}, "out_of_range {field:\"kbps\"}"},
        {"minutes 1", {{"kind", Value("idle_removal")}, {"minutes", Value(1)}}, ""},
        {"minutes 1440", {{"kind", Value("idle_removal")}, {"minutes", Value(1440)}}, ""},
        {"minutes 0", {{"kind", Value("idle_removal")}, {"minutes", Value(0)}}, "out_of_range {field:\"minutes\"}"},
        {"minutes 1441", {{"kind", Value("idle_removal")}, {"minutes", Value(1441)}}, "out_of_range {field:\"minutes\"}"},
        {"reach nowhere", {{"kind", Value("reach")}, {"mode", Value("nowhere")}}, "out_of_range {field:\"mode\"}"},
        {"reach anywhere", {{"kind", Value("reach")}, {"mode", Value("anywhere")}}, ""},
        {"hdr on", {{"kind", Value("hdr")}, {"on", Value(true)}}, "out_of_range {field:\"on\",why:\"no_encoder\"}"},
        {"hdr off", {{"kind", Value("hdr")}, {"on", Value(false)}}, ""},
        {"full colour on", {{"kind", Value("full_colour")}, {"on", Value(true)}}, "out_of_range {field:\"on\",why:\"no_encoder\"}"},
        {"talk through without settings", {{"kind", Value("talk_through")}, {"on", Value(true)}},
         "absent {path:\"settings.sharing.talk_through\"}"},
        {"upnp", {{"kind", Value("upnp")}, {"on", Value(true)}}, "absent {path:\"server\"}"},
        {"unknown person", {{"kind", Value("person_clipboard")}, {"id", Value("zz")}, {"on", Value(false)}},
         "unknown_person {id:\"zz\"}"},
        {"unknown kind", {{"kind", Value("colour")}}, "bad_args {field:\"bad field setting\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because earlier accepted rows have already added outcomes.
        const auto before = state().outcomes.size();
        const auto got = run("settings.set", setting_args(c.setting));
        if (c.error.empty()) {
            // The error text is built only if the assertion fails, so error() is not called on a
            // result that holds a value.
            ASSERT_TRUE(got) << settings_commands_error_of(got.error());
            EXPECT_EQ(*got, Value(Map{}));
            // Must be an ASSERT: back() on an empty list would be undefined if the command had
            // left no outcome.
            ASSERT_EQ(state().outcomes.size(), before + 1);
            EXPECT_EQ(state().outcomes.back().name(), "SettingApplied");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(settings_commands_error_of(got.error()), c.error);
            // A refused setting must leave no outcome at all, not even a partial one.
            EXPECT_EQ(state().outcomes.size(), before);
        }
    }
}

TEST_F(SettingsCommands, NameIsTrimmedAndHdrNeedsAnEncoder) {
    // The tail is a plain space followed by a no-break space, so this proves that trimming covers
    // more than ASCII blanks.
    ASSERT_TRUE(run("settings.set", setting_args({{"kind", Value("name")}, {"value", Value("  Studio \u00a0")}})));
    EXPECT_EQ(state().name, "Studio");
    state().settings = SettingsRecord{};
    // The why in the error follows this limit: NoCapture gives no_capture, whereas the limits
    // test, with no settings record, gets no_encoder.
    state().settings->limits.hdr = PictureAbility::NoCapture;
    const auto hdr = run("settings.set", setting_args({{"kind", Value("hdr")}, {"on", Value(true)}}));
    ASSERT_FALSE(hdr);
    EXPECT_EQ(settings_commands_error_of(hdr.error()), "out_of_range {field:\"on\",why:\"no_capture\"}");
    state().settings->limits.hdr = PictureAbility::Possible;
    ASSERT_TRUE(run("settings.set", setting_args({{"kind", Value("hdr")}, {"on", Value(true)}})));
    EXPECT_TRUE(state().defaults->hdr);
}

TEST_F(SettingsCommands, BestPictureHere) {
    state().settings = SettingsRecord{};
    state().settings->limits.sizes = {{3840, 2160}, {2560, 1440}, {1920, 1080}};
    // Each pair is the size asked for and the size expected in best_picture_here. 2560x1440 is in
    // the list, so nothing is stored there. 3000x1700 lies below 3840x2160 and falls to 2560x1440.
    // 640x360 is smaller than every listed size and gets the smallest, 1920x1080.
    const std::vector<std::pair<Size, std::optional<Size>>> cases = {
        {{2560, 1440}, std::nullopt}, {{3000, 1700}, Size{2560, 1440}}, {{640, 360}, Size{1920, 1080}}};
    for (const auto& [chosen, here] : cases) {
        ASSERT_TRUE(run("settings.set", setting_args({{"kind", Value("best_picture")},
                                                      {"size", Value(Map{{"width", Value(chosen.width)},
                                                                         {"height", Value(chosen.height)}})}})));
        // The request is kept as given even when this host can't offer it; the substitute goes
        // only into best_picture_here.
        EXPECT_EQ(state().defaults->best_picture, chosen);
        EXPECT_EQ(state().defaults->best_picture_here, here);
    }
}

TEST_F(SettingsCommands, ClipboardWideningAndTalkThroughOff) {
    state().settings = SettingsRecord{TalkThroughSettings{true}};
    state().settings->talk_through->playing = {"p1"};
    const auto refused = run("settings.set", setting_args({{"kind", Value("clipboard")}, {"on", Value(true)}}), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(settings_commands_error_of(refused.error()), "device_too_new {until:9000}");
    // The same restricted caller may turn the clipboard off, since only the widening direction is
    // guarded.
    EXPECT_TRUE(run("settings.set", setting_args({{"kind", Value("clipboard")}, {"on", Value(false)}}), false));

    // Turning talk-through off also clears who is playing and switches off the microphone of p1,
    // who was listed there.
    ASSERT_TRUE(run("settings.set", setting_args({{"kind", Value("talk_through")}, {"on", Value(false)}})));
    EXPECT_TRUE(state().settings->talk_through->playing.empty());
    EXPECT_FALSE(state().people[0].microphone);
    std::vector<std::string> names;
    for (const Outcome& o : state().outcomes) names.emplace_back(o.name());
    // The first SettingApplied belongs to the clipboard being turned off. For talk-through, the
    // microphone switch comes before its SettingApplied; the refused command added nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"SettingApplied", "MicrophoneSwitch", "SettingApplied"}));
}

TEST_F(SettingsCommands, NoDefaultsRecord) {
    state().defaults.reset();
    const auto got = run("settings.set", setting_args({{"kind", Value("sign_mode")}, {"mode", Value("always")}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(settings_commands_error_of(got.error()), "absent {path:\"defaults\"}");
}

TEST_F(SettingsCommands, ImportOld) {
    state().settings = SettingsRecord{};
    // Under the limits of a fresh record HDR can't be taken, so the offer mixes one setting that
    // applies with one that doesn't.
    state().settings->import = ImportOffer{"0.2.9", {setting::Name{"Old name"}, setting::Hdr{true}}};
    const auto got = run("settings.import_old", Value());
    ASSERT_TRUE(got) << settings_commands_error_of(got.error());
    // A setting that can't be applied is reported under skipped and doesn't fail the import. Both
    // lists hold kinds, not values.
    EXPECT_EQ(*got, Value(Map{{"from", Value("0.2.9")},
                              {"brought", Value(List{Value("name")})},
                              {"skipped", Value(List{Value("hdr")})}}));
    EXPECT_EQ(state().name, "Old name");
    EXPECT_FALSE(state().settings->import);
    std::vector<std::string> names;
    for (const Outcome& o : state().outcomes) names.emplace_back(o.name());
    // The skipped setting leaves no outcome, and ImportDone comes after the applied ones.
    EXPECT_EQ(names, (std::vector<std::string>{"SettingApplied", "ImportDone"}));

    // A successful import uses up the offer, so a second call finds nothing to import.
    const auto again = run("settings.import_old", Value());
    ASSERT_FALSE(again);
    EXPECT_EQ(settings_commands_error_of(again.error()), "absent {path:\"settings.import\"}");
}

TEST_F(SettingsCommands, ImportOldChecksWidening) {
    state().settings = SettingsRecord{};
    // The harmless name comes first on purpose of the check below: one widening entry refuses the
    // whole import, and the name is not applied ahead of it.
    state().settings->import = ImportOffer{"0.2.9", {setting::Name{"N"}, setting::Clipboard{true}}};
    const auto refused = run("settings.import_old", Value(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(settings_commands_error_of(refused.error()), "device_too_new {until:9000}");
    EXPECT_TRUE(state().settings->import);  // the offer stays for a device that may widen
    EXPECT_TRUE(state().outcomes.empty());
    const auto got = run("settings.import_old", Value(), true);
    ASSERT_TRUE(got);
    EXPECT_TRUE(state().settings->clipboard);
}

}  // namespace
}  // namespace brindlet_model
