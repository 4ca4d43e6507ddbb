// The renderings of the host state's records: golden trees as canonical JSON, checked
// against the catalogue's types, and the readers of `Scope` and `ReachMode`.
#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/host/setting_limits.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/schema.hpp"
#include "support/canonical_json.hpp"
#include "support/scenario.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::canonical_json;
using testing::holds_null;

// Built once, on the first call, and shared by the golden checks that follow. The reference stays
// valid because the object is a function static.
const Catalogue& catalogue() {
    static const Catalogue c = schema::catalogue();
    return c;
}

// The golden of a rendering, which must also be a value of the catalogue's type.
void expect_golden(const Value& value, std::string_view type, std::string_view golden, std::string_view name) {
    // These are EXPECT checks and not ASSERT, so a wrong golden still lets the null and type
    // checks report on the same value.
    EXPECT_EQ(canonical_json(value), golden) << name;
    // An optional part that has no value must be left out of the map. A key written with null
    // fails here even if the golden had been written to match it.
    EXPECT_FALSE(holds_null(value)) << name;
    const auto checked = schema::conforms(catalogue(), type, value);
    // The error is read only when the check failed, since a result that holds a value has no error
    // to give.
    EXPECT_TRUE(checked.has_value()) << name << ": " << (checked ? "" : checked.error());
}

// Sets the stage alone and leaves the other fields at their defaults. A golden built on it
// therefore shows which defaults a stage writes out and which it leaves away.
Update update_of(UpdateStage stage) {
    Update u;
    u.stage = stage;
    return u;
}

// Health and update are rendered as parts of a `Computer`, not on their own. The health is a field
// of the record, while the update and the name "Studio" are handed to `to_value` as arguments.
TEST(HostRenderTest, ComputerHealthAndUpdateGoldens) {
    struct Case {
        const char* name;
        Health health;
        Update update;
        // This and the next field are JSON fragments, quotes included, because the loop pastes
        // them unchanged into the golden of the whole computer.
        const char* health_golden;
        const char* update_golden;
    };
    Update downloading = update_of(UpdateStage::Downloading);
    downloading.version = "0.4.0";
    downloading.note = "Faster joins";
    downloading.done = 1024;
    downloading.size = 4096;
    // No `when` is set here, so the golden has no "when" key. `others_need_it` is a plain flag and
    // is written even when it is false.
    Update ready = update_of(UpdateStage::Ready);
    ready.version = "0.4.0";
    ready.note = "Faster joins";
    // Copied from `ready`, so the two goldens differ only in what the choice adds: "when" appears
    // and "others_need_it" turns true.
    Update ready_later = ready;
    ready_later.when = ApplyWhen::NobodyConnected;
    ready_later.others_need_it = true;
    // A failure may come without a version, and then the key is missing. The copy below adds
    // "0.4.0" and expects the key to appear beside the same code.
    Update failed = update_of(UpdateStage::Failed);
    failed.code = "bad_signature";
    Update failed_version = failed;
    failed_version.version = "0.4.0";
    // The note is left empty on purpose of the golden: an available update still writes
    // "notes":"", while an applying one, whose note is just as empty, has no "notes" key at all.
    Update available = update_of(UpdateStage::Available);
    available.version = "0.4.0";
    Update applying = update_of(UpdateStage::Applying);
    applying.version = "0.4.0";

    // A state that carries nothing renders as a bare word, and one that carries data as a map with
    // "kind". `Health` is filled by position, and its text serves two kinds: "0.5.0" comes out as
    // "version" for NeedsUpdate, "door_failed" as "code" for Failed. The permission given in those
    // two rows only fills the place before the text and must not show in the output.
    const Case cases[] = {
        {"a fresh host", Health{}, Update{}, R"("starting")", R"("none")"},
        {"ready, checking", Health{Health::Kind::Ready}, update_of(UpdateStage::Checking),
         R"("ready")", R"("checking")"},
        {"needs the microphone", Health{Health::Kind::NeedsPermission, Permission::Microphone}, Update{},
         R"({"kind":"needs_permission","which":"microphone"})", R"("none")"},
        {"needs an update", Health{Health::Kind::NeedsUpdate, Permission::ScreenRecording, "0.5.0"}, Update{},
         R"({"kind":"needs_update","version":"0.5.0"})", R"("none")"},
        {"held by another program", Health{Health::Kind::HeldByOther}, Update{},
         R"("held_by_other")", R"("none")"},
        {"failed", Health{Health::Kind::Failed, Permission::ScreenRecording, "door_failed"}, Update{},
         R"({"code":"door_failed","kind":"failed"})", R"("none")"},
        {"available", Health{Health::Kind::Ready}, available,
         R"("ready")", R"({"kind":"available","notes":"","version":"0.4.0"})"},
        {"downloading", Health{Health::Kind::Ready}, downloading,
         R"("ready")", R"({"done":1024,"kind":"downloading","notes":"Faster joins","size":4096,"version":"0.4.0"})"},
        {"ready without a choice", Health{Health::Kind::Ready}, ready,
         R"("ready")", R"({"kind":"ready","notes":"Faster joins","others_need_it":false,"version":"0.4.0"})"},
        {"ready when nobody is connected", Health{Health::Kind::Ready}, ready_later,
         R"("ready")", R"({"kind":"ready","notes":"Faster joins","others_need_it":true,"version":"0.4.0","when":"nobody_connected"})"},
        {"applying", Health{Health::Kind::Ready}, applying,
         R"("ready")", R"({"kind":"applying","version":"0.4.0"})"},
        {"failed without a version", Health{Health::Kind::Ready}, failed,
         R"("ready")", R"({"code":"bad_signature","kind":"failed"})"},
        {"failed with a version", Health{Health::Kind::Ready}, failed_version,
         R"("ready")", R"({"code":"bad_signature","kind":"failed","version":"0.4.0"})"},
    };
    for (const Case& c : cases) {
        Computer computer;
        computer.version = "0.3.8";
        computer.instance = "7f3a";
        computer.health = c.health;
        // The pieces are joined in alphabetical key order, as canonical JSON has them, so a new
        // key of `Computer` has to be put in at its sorted place. For the first case the text is
        // {"health":"starting","instance":"7f3a","name":"Studio","platform":"linux","update":"none","version":"0.3.8"}.
        // The platform is expected although the loop never sets it.
        const std::string golden = std::string(R"({"health":)") + c.health_golden +
                                   R"(,"instance":"7f3a","name":"Studio","platform":"linux","update":)" +
                                   c.update_golden + R"(,"version":"0.3.8"})";
        expect_golden(computer.to_value("Studio", c.update), "Computer", golden, c.name);
    }
}

TEST(HostRenderTest, ShareStateAndSoundGoldens) {
    struct Case {
        const char* name;
        Value value;
        const char* type;
        const char* golden;
    };
    SoundMode all_but;
    all_but.kind = SoundMode::Kind::AllBut;
    // Deliberately not in alphabetical order: the golden keeps music before mail, so sorting
    // applies to the keys of a map and not to the items of a list.
    all_but.apps = {"music", "mail"};
    SoundMode one;
    one.kind = SoundMode::Kind::App;
    one.id = "music";
    // The values are rendered while the table is built, which lets one table hold three different
    // types; `type` tells the catalogue which one to check against. A failed share writes its
    // detail even when it is empty, and default-made `ShareState` and `SoundMode` give "none" and
    // "automatic".
    const Case cases[] = {
        {"live", ShareState::live().to_value(), "ShareState", R"("live")"},
        {"paused", ShareState::paused(PauseWhy::Minimized).to_value(), "ShareState",
         R"({"kind":"paused","why":"minimized"})"},
        {"protected", ShareState{ShareState::Kind::Protected}.to_value(), "ShareState", R"("protected")"},
        {"black", ShareState{ShareState::Kind::Black}.to_value(), "ShareState", R"("black")"},
        {"none", ShareState{}.to_value(), "ShareState", R"("none")"},
        {"failed with an empty detail", ShareState::failed("capture_failed", "").to_value(), "ShareState",
         R"({"code":"capture_failed","detail":"","kind":"failed"})"},
        {"all but", all_but.to_value(), "SoundMode", R"({"apps":["music","mail"],"kind":"all_but"})"},
        {"one app", one.to_value(), "SoundMode", R"({"id":"music","kind":"app"})"},
        {"automatic", SoundMode{}.to_value(), "SoundMode", R"("automatic")"},
        {"fade is its word, not a number", to_value(Fade::Seconds2), "Fade", R"("2s")"},
    };
    for (const Case& c : cases) expect_golden(c.value, c.type, c.golden, c.name);
}

TEST(HostRenderTest, SourcesAndNamedApps) {
    // The name contains quotes so that the golden also covers escaping. The last two flags are
    // `main` and `protected`, in that order, and the screen below has them the other way round, so
    // swapping them would break both goldens.
    SourceEntry window{SourceKind::Window, "window:7", "Notes \"draft\"", SourceApp{"Editor", "app:00ff"},
                       Size{1280, 720}, false, true};
    SourceEntry screen{SourceKind::Screen, "display:1", "Main", std::nullopt, Size{2560, 1440}, true, false};
    // A copy, so that `window` keeps its icon for the checks below. Resetting the icon through
    // `app->` is allowed only because the copied entry has an app.
    SourceEntry no_icon = window;
    no_icon.id = "window:8";
    no_icon.app->icon.reset();
    expect_golden(window.to_value(), "Source",
                  R"({"app":{"icon":"app:00ff","name":"Editor"},"id":"window:7","kind":"window","main":false,)"
                  R"("name":"Notes \"draft\"","protected":true,"size":{"height":720,"width":1280}})",
                  "a window of an app with an icon");
    expect_golden(screen.to_value(), "Source",
                  R"({"id":"display:1","kind":"screen","main":true,"name":"Main","protected":false,)"
                  R"("size":{"height":1440,"width":2560}})",
                  "a screen belongs to no app");
    // Losing the icon drops that one key, and the app with its name stays. This differs from the
    // screen, which has no "app" key at all.
    EXPECT_EQ(canonical_json(no_icon.to_value().get("app")), R"({"name":"Editor"})");

    // The screen is given first and must come first: rows keep the order they were handed in and
    // take the entry's own id as their key.
    const Value rows = SourceEntry::rows({screen, window});
    // Both this and the size check are ASSERTs because the lines after them read the rows by
    // index.
    ASSERT_TRUE(rows.if_rows() != nullptr);
    ASSERT_EQ(rows.as_rows().size(), 2U);
    EXPECT_EQ(rows.as_rows()[0].id, "display:1");
    EXPECT_EQ(rows.as_rows()[1].value, window.to_value());

    // In canonical JSON, rows appear as an "@rows" list of [id, value] pairs. The id is there
    // twice, once as the key and once inside the value, and music stays ahead of mail.
    EXPECT_EQ(canonical_json(NamedApp::rows({{"music", "Music"}, {"mail", "Mail"}})),
              R"({"@rows":[["music",{"id":"music","name":"Music"}],["mail",{"id":"mail","name":"Mail"}]]})");
}

// Fills the optional groups so that `to_value` has something to write for each of them. The flags
// are a mix of true and false, which makes many mix-ups between keys visible in the golden.
SettingsRecord full_settings() {
    SettingsRecord s;
    s.send_sound = true;
    s.clipboard = false;
    s.show_sign_to_watchers = true;
    s.this_window = ThisWindow::Shown;
    s.show_playing = true;
    s.update_by_itself = true;
    s.problem_reports = false;
    s.apps_guests_never_hear = {{"mail", "Mail"}};
    // The chosen device, out:2, is not the one marked as default, out:1. The golden can thus tell
    // the choice apart from the "default" flag in the device rows.
    s.sound_device = SoundDevice{"out:2", "Headphones", {{"out:1", "Speakers", true}, {"out:2", "Headphones", false}},
                                 false};
    s.screen_for_devices = ScreenForDevices{ScreenMode::AtTheirSize, AddedScreen{1920, 1080, 59940}, true, std::nullopt};
    // The talking list holds ids, and the rendering turns them into names by way of the people
    // passed to it. With Ada as p1 the result is ["Ada"]: "gone" matches nobody and is dropped,
    // not written as an id.
    s.talk_through = TalkThroughSettings{true, {"p1", "gone"}, "mic:1", "Speakers", std::nullopt,
                                         {{"mic:1", "Virtual mic", "Brindlet voice"}}};
    s.controller_games_see = GameController::Dualsense;
    s.keys_as_controller = KeysAsController{"wasd"};
    // The sizes are listed as they stand, and because `encode_capped` is set, the first and
    // largest of them, 3840 by 2160, is also written as "best_picture_encode_cap".
    s.limits.sizes = {{3840, 2160}, {2560, 1440}};
    // The two rates are not written as a list like the sizes but become a range with min 30 and
    // max 60.
    s.limits.fps = {30, 60};
    s.limits.encode_capped = true;
    s.limits.screen_hdr = true;
    s.limits.hdr = PictureAbility::Possible;
    // An import offer renders the names of its settings only, ["hdr","name"]. The values, true and
    // "Old", must not appear.
    s.import = ImportOffer{"2.1", {setting::Hdr{true}, setting::Name{"Old"}}};
    return s;
}

// One person is enough to resolve the id p1 in the talking list. Bandwidth, idle minutes and
// "full_colour" are expected in the golden although `full_settings` does not set them.
TEST(HostRenderTest, SettingsGolden) {
    std::vector<PersonRow> people(1);
    people[0].id = "p1";
    people[0].name = "Ada";
    expect_golden(
        full_settings().to_value(people), "Settings",
        R"({"app":{"problem_reports":false,"show_playing":true,"update_by_itself":true},)"
        R"("import":{"from":"2.1","settings":["hdr","name"]},)"
        R"("limits":{"bandwidth_kbps":{"max":500000,"min":500},"best_picture_encode_cap":{"height":2160,"width":3840},)"
        R"("best_picture_fps":{"max":60,"min":30},)"
        R"("best_picture_sizes":[{"height":2160,"width":3840},{"height":1440,"width":2560}],)"
        R"("full_colour":"no_encoder","hdr":"possible","idle_minutes":{"max":1440,"min":1},"screen_hdr":true},)"
        R"("sharing":{"apps_guests_never_hear":{"@rows":[["mail",{"id":"mail","name":"Mail"}]]},"clipboard":false,)"
        R"("controller_games_see":"dualsense","keys_as_controller":{"keys":"wasd"},)"
        R"("screen_for_devices":{"driver":true,"mode":"at_their_size",)"
        R"("now":{"height":1080,"refresh_mhz":59940,"width":1920}},"send_sound":true,"show_sign_to_watchers":true,)"
        R"("sound_device":{"chosen":"out:2","chosen_name":"Headphones","devices":{"@rows":[)"
        R"(["out:1",{"default":true,"id":"out:1","name":"Speakers"}],)"
        R"(["out:2",{"default":false,"id":"out:2","name":"Headphones"}]]},"every_device":false},)"
        R"("talk_through":{"devices":{"@rows":[["mic:1",{"heard_as":"Brindlet voice","id":"mic:1",)"
        R"("name":"Virtual mic"}]]},"heard_on":"Speakers","on":true,"plays_into":"mic:1","talking":["Ada"]},)"
        R"("this_window":"shown"}})",
        "every group present");
}

TEST(HostRenderTest, SettingsLeaveOutWhatThisComputerCannotDo) {
    // The settings as a computer without the optional groups keeps them: each group
    // and key it cannot offer is absent, never empty.
    const Value bare = SettingsRecord{}.to_value({});
    // The list of apps guests never hear belongs to no optional group, so it is written as empty
    // rows. The sound device, the screen for devices, talk-through and the controller keys have
    // nothing to show and leave no key.
    expect_golden(bare.get("sharing"), "SharingSettings",
                  R"({"apps_guests_never_hear":{"@rows":[]},"clipboard":false,"send_sound":false,)"
                  R"("show_sign_to_watchers":false,"this_window":"blank"})",
                  "a bare computer");
    // `is_null` serves as the test for a missing key here.
    EXPECT_TRUE(bare.get("import").is_null());
    EXPECT_TRUE(bare.get("limits").get("best_picture_encode_cap").is_null());

    // Starts again from the full record and takes away single parts, to show that a group survives
    // the loss of one of its optional members: the mode is still written after `now` is gone.
    SettingsRecord s = full_settings();
    s.screen_for_devices->now.reset();
    s.limits.sizes.clear();  // capped, but no size to show
    const Value v = s.to_value({});
    const Value& screen = v.get("sharing").get("screen_for_devices");
    EXPECT_EQ(screen.get("mode"), Value("at_their_size"));
    EXPECT_TRUE(screen.get("now").is_null());
    EXPECT_TRUE(v.get("limits").get("best_picture_encode_cap").is_null());
    // Nobody connected: whose microphones play names nobody.
    EXPECT_EQ(v.get("sharing").get("talk_through").get("talking"), Value(List{}));
}

TEST(HostRenderTest, ReadingScopeAndReachMode) {
    // A row with a `scope` must read as that value, and its `kind` and `detail` are placeholders.
    // A row without one must fail with exactly that kind and detail.
    struct Case {
        const char* name;
        Value value;
        std::optional<Scope> scope;
        FieldError::Kind kind;
        const char* detail;
    };
    // The detail depends on the failure: the key for a bad or missing "kind", the word "enum" for
    // a value of the wrong shape, and the text itself for an unknown word. "Everyone" is unknown
    // because words are matched by case, and empty text counts as an unknown word, not as a
    // missing one.
    const Case cases[] = {
        {"the word", Value("everyone"), Scope::Everyone, {}, ""},
        {"the word under kind", testing::map_of({{"kind", "everyone"}}), Scope::Everyone, {}, ""},
        {"a kind that is not text", testing::map_of({{"kind", 2}}), std::nullopt, FieldError::Kind::BadField, "kind"},
        {"a map without kind", Value(Map{}), std::nullopt, FieldError::Kind::BadField, "kind"},
        {"a number", Value(2), std::nullopt, FieldError::Kind::Expected, "enum"},
        {"another case", Value("Everyone"), std::nullopt, FieldError::Kind::UnknownVariant, "Everyone"},
        {"the empty text", Value(""), std::nullopt, FieldError::Kind::UnknownVariant, ""},
    };
    for (const Case& c : cases) {
        const auto got = deserialize<Scope>(c.value);
        if (c.scope) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, *c.scope) << c.name;
            // Goes on before the error checks below, which hold only for a read that failed.
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name;
        EXPECT_EQ(got.error().detail(), c.detail) << c.name;
    }
    // The second enum is read in the same two forms, the bare word and the map with "kind", and
    // here the failures are compared by their text.
    EXPECT_EQ(deserialize<ReachMode>(testing::map_of({{"kind", "this_network"}})), ReachMode::ThisNetwork);
    EXPECT_EQ(deserialize<ReachMode>(Value("nowhere")), ReachMode::Nowhere);
    EXPECT_EQ(deserialize<ReachMode>(Value("Anywhere")).error().to_text(), "unknown variant Anywhere");
    EXPECT_EQ(deserialize<ReachMode>(Value(true)).error().to_text(), "expected enum");
    // What the renderings write reads back.
    for (const Scope s : {Scope::Off, Scope::OnlyMe, Scope::Everyone}) EXPECT_EQ(deserialize<Scope>(to_value(s)), s);
}

// ---- the refresh's install rule ------------------------------------------------------

struct UpdateCase {
    const char* name;
    UpdateStage stage;
    // Empty means that no moment was chosen, and then the settings decide.
    std::optional<ApplyWhen> when;
    bool people;
    // Says whether a settings record exists at all. Without one `by_itself` is never stored, which
    // is why the row without settings groups does not install although its flag is true.
    bool settings;
    bool by_itself;
    bool installs;
};

// The table pins down three ways to install a Ready update. `Now` goes ahead whoever is connected,
// `NobodyConnected` needs an empty people list, and with no choice there must be nobody connected
// and a settings record with `update_by_itself`. The rows in other stages have every one of these
// conditions in their favour and must still do nothing.
TEST(HostRefreshTest, AReadyUpdateIsInstalledWhenItsTimeHasCome) {
    using S = UpdateStage;
    const UpdateCase cases[] = {
        {"now, with people", S::Ready, ApplyWhen::Now, true, true, false, true},
        {"now, without settings", S::Ready, ApplyWhen::Now, false, false, false, true},
        {"when nobody is connected, with people", S::Ready, ApplyWhen::NobodyConnected, true, true, true, false},
        {"when nobody is connected, nobody", S::Ready, ApplyWhen::NobodyConnected, false, false, false, true},
        {"no choice, by itself, nobody", S::Ready, std::nullopt, false, true, true, true},
        {"no choice, someone connected", S::Ready, std::nullopt, true, true, true, false},
        {"no choice, no settings groups", S::Ready, std::nullopt, false, false, true, false},
        {"no choice, not by itself", S::Ready, std::nullopt, false, true, false, false},
        {"downloading", S::Downloading, ApplyWhen::Now, false, true, true, false},
        {"failed", S::Failed, ApplyWhen::Now, false, true, true, false},
        {"applying already", S::Applying, ApplyWhen::Now, false, true, true, false},
    };
    for (const UpdateCase& c : cases) {
        // A new program for each row, so that its outcomes start empty and the counts below belong
        // to this row alone.
        BareProgram program;
        HostState& state = program.state;
        state.update.stage = c.stage;
        state.update.when = c.when;
        state.update.version = "0.4.0";
        state.update.note = "Faster joins";
        if (c.people) state.people.push_back(PersonRow{.id = "p1", .name = "Ada"});
        if (c.settings) {
            state.settings.emplace();
            state.settings->update_by_itself = c.by_itself;
        }
        // Taken after the last change and before the refresh, so that comparing the whole record
        // shows that a refused install leaves each field alone, not just the stage.
        const Update before = state.update;
        program.refresh_model();
        if (!c.installs) {
            EXPECT_EQ(state.update, before) << c.name;
            EXPECT_TRUE(state.outcomes.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(state.update.stage, UpdateStage::Applying) << c.name;
        EXPECT_EQ(state.update.version, "0.4.0") << c.name;
        // Has to stop the test on failure, since `front()` on an empty list is undefined. The null
        // check after `get_if` guards the next access in the same way.
        ASSERT_EQ(state.outcomes.size(), 1U) << c.name;
        const auto* apply = std::get_if<outcome::ApplyUpdate>(&state.outcomes.front().variant());
        ASSERT_NE(apply, nullptr) << c.name;
        EXPECT_EQ(apply->version, "0.4.0") << c.name;
        // Applying is never changed again, and one download is installed once.
        program.refresh_model();
        program.refresh_model();
        EXPECT_EQ(state.update.stage, UpdateStage::Applying) << c.name;
        // Outcomes pile up in the state, so a second install by either extra refresh would make
        // this 2.
        EXPECT_EQ(state.outcomes.size(), 1U) << c.name;
    }
}

TEST(HostRefreshTest, WaitingForNobodyInstallsAtTheRefreshAfterTheLastPersonLeft) {
    BareProgram program;
    HostState& state = program.state;
    state.update.stage = UpdateStage::Ready;
    state.update.version = "0.4.0";
    state.update.when = ApplyWhen::NobodyConnected;
    // Two people, so that one can leave while the other stays. That tells "nobody is connected"
    // apart from "someone has left".
    state.people = {PersonRow{.id = "p1", .name = "Ada"}, PersonRow{.id = "p2", .name = "Bo"}};
    program.refresh_model();
    state.people.pop_back();
    program.refresh_model();
    EXPECT_EQ(state.update.stage, UpdateStage::Ready) << "one person is still here";
    state.people.clear();
    // Clearing the list does not install anything by itself; the state is looked at again only in
    // a refresh. The single outcome below also shows that the two earlier refreshes queued
    // nothing.
    program.refresh_model();
    EXPECT_EQ(state.update.stage, UpdateStage::Applying);
    EXPECT_EQ(state.outcomes.size(), 1U);
}

TEST(HostRenderTest, TheListsOfProgramsKeyEachRowByItsIdAndNameTheStoreOnlyWhenKnown) {
    AppLists lists;
    lists.open = {NamedApp{"XTerm", "XTerm"}};
    // One row without a store and one with it: the first has no "store" key, the second writes
    // "steam" as given.
    lists.installed = {InstalledApp{"editor", "Editor", std::nullopt}, InstalledApp{"puzzle", "Puzzle", "steam"}};
    const Value value = lists.to_value();
    expect_golden(value, "Apps",
                  R"({"installed":{"@rows":[["editor",{"id":"editor","name":"Editor"}],)"
                  R"(["puzzle",{"id":"puzzle","name":"Puzzle","store":"steam"}]]},)"
                  R"("open":{"@rows":[["XTerm",{"id":"XTerm","name":"XTerm"}]]}})",
                  "apps");
    // Both lists are still written when empty, as rows with nothing in them, unlike the store of a
    // single app, which is left out.
    expect_golden(AppLists{}.to_value(), "Apps", R"({"installed":{"@rows":[]},"open":{"@rows":[]}})", "nothing open or installed");
}

}  // namespace
}  // namespace brindlet_model
