// The host domain as the catalogue describes it: its header, the shapes clients rely
// on, how its builders register the tree, what the model announces and refuses on a
// computer that lacks an ability, and a whole host value checked against it.
#include "brindlet_model/schema.hpp"

#include "brindlet_model/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_model {
namespace {

using schema::TypeDef;
using schema::TypeRef;

// Throws when the domain is missing, because a function that returns a reference has nothing to
// hand back and gtest's ASSERT macros need a void function. The caller keeps the catalogue alive
// for as long as it uses the result.
const schema::DomainSpec& host_of(const Catalogue& catalogue) {
    const schema::DomainSpec* host = catalogue.find_domain("host");
    if (host == nullptr) throw std::runtime_error("no host domain");
    return *host;
}

// The counts catch an entry added or dropped without notice, and the list of absent paths is
// compared in order. Adding a command, moment, fact or ability to the host means raising its
// number here, and the command count again in the model test below.
TEST(HostHeaderTest, CountsVersionAndTheAlwaysAbsentPaths) {
    const Catalogue catalogue = schema::catalogue();
    const schema::DomainSpec& host = host_of(catalogue);
    EXPECT_EQ(host.always_absent.size(), 10u);
    EXPECT_EQ(host.commands.size(), 41u);
    EXPECT_EQ(host.moments.size(), 9u);
    EXPECT_EQ(host.facts.size(), 5u);
    EXPECT_EQ(host.abilities.size(), 9u);
    EXPECT_EQ(host.version, 2);
    EXPECT_EQ(host.root, "HostRoot");
    EXPECT_EQ(host.always_absent,
              (std::vector<Path>{Path{"server"}, Path{"defaults", "friends"}, Path{"defaults", "apps_guests_may_use"},
                                 Path{"defaults", "pause_guests_ms"}, Path{"defaults", "guests_paused"},
                                 Path{"settings", "sharing", "apps_guests_never_hear"},
                                 Path{"settings", "sharing", "sound_device"},
                                 Path{"settings", "sharing", "screen_for_devices"},
                                 Path{"settings", "sharing", "controller_games_see"},
                                 Path{"settings", "sharing", "keys_as_controller"}}));

    // Commands 35 to 37 are described but not served; every other one is.
    for (std::size_t i = 0; i < host.commands.size(); ++i) {
        // The index starts at zero, so commands 35 to 37 are 34 to 36. A command inserted before
        // them shifts this range, and the three names below then tell which one moved.
        EXPECT_EQ(host.commands[i].not_served, i >= 34 && i <= 36) << host.commands[i].name;
    }
    EXPECT_EQ(host.commands[34].name, "server.enter_code");
    EXPECT_EQ(host.commands[35].name, "computer.check");
    EXPECT_EQ(host.commands[36].name, "computer.diagnostics");

    // Every command that needs an ability is among that ability's commands.
    for (const auto& command : host.commands) {
        // A command without a need has no ability to look up.
        if (!command.needs) continue;
        const auto ability = std::find_if(host.abilities.begin(), host.abilities.end(),
                                          [&](const schema::AbilitySpec& a) { return a.name == *command.needs; });
        // Has to be an ASSERT, since the next check reads through the iterator. The pair then
        // proves the link in one direction: from a command to the ability it names.
        ASSERT_NE(ability, host.abilities.end()) << command.name;
        EXPECT_NE(std::find(ability->commands.begin(), ability->commands.end(), command.name), ability->commands.end())
            << command.name;
    }
}

// The walk has to find the fields whose type is marked while open, Share.sources and
// HostRoot.apps, and give their full paths from the root. The nested one comes first, so the order
// is that of the walk and not of depth. The empty list passed in means that no ability is lacking.
TEST(HostHeaderTest, TheWhileOpenWalkYieldsTheAppsAndTheSources) {
    const auto specs = schema::domain_specs(schema::catalogue(), {});
    // Guards the index below; the host is expected to be the first domain.
    ASSERT_FALSE(specs.empty());
    ASSERT_EQ(specs[0].name, "host");
    EXPECT_EQ(specs[0].watched, (std::vector<Path>{Path{"share", "sources"}, Path{"apps"}}));
}

/// The names of a type's fields (a record) or variants (an enum).
std::vector<std::string> items_of(const Catalogue& catalogue, const char* type) {
    // Fields are listed first and variants after them, both in the order of their definition, so
    // one comparison pins names and order together.
    std::vector<std::string> items;
    const TypeDef* def = catalogue.find_type(type);
    // A name no type can have, so a missing type shows up as a readable mismatch in the caller's
    // comparison instead of a crash.
    if (def == nullptr) return {"<missing>"};
    for (const auto& field : def->fields()) items.push_back(field.name);
    for (const auto& variant : def->variants()) items.push_back(variant.name);
    return items;
}

/// The names of the variants of an enum that carry fields.
std::vector<std::string> variants_with_fields(const Catalogue& catalogue, const char* type) {
    // Keeps the order of the variants: ShareState has six, and paused and failed are returned in
    // that order.
    std::vector<std::string> out;
    for (const auto& variant : catalogue.find_type(type)->variants()) {
        if (!variant.fields.empty()) out.push_back(variant.name);
    }
    return out;
}

// Two lists are pinned for each enum: all its variants, and those that carry fields. The second
// matters to clients because a variant with fields arrives as a map with a kind beside them, while
// an enum without any, such as Platform, is written as plain text in the whole value further down.
TEST(HostShapesTest, EnumsHaveTheirVariantsAndOnlySomeCarryFields) {
    const Catalogue catalogue = schema::catalogue();
    struct Case {
        const char* type;
        std::vector<std::string> items;
        std::vector<std::string> with_fields;
    };
    const Case cases[] = {
        {"Platform", {"windows", "macos", "linux"}, {}},
        {"Fade", {"2s", "4s", "8s", "never"}, {}},
        {"ShareState", {"live", "paused", "protected", "black", "none", "failed"}, {"paused", "failed"}},
        {"Update",
         {"none", "checking", "available", "downloading", "ready", "applying", "failed"},
         {"available", "downloading", "ready", "applying", "failed"}},
        {"AppsAllowed", {"every", "list", "open_now"}, {"list"}},
        {"LinkState", {"asked", "uploading", "ready", "failed"}, {"uploading", "failed"}},
        {"ServerLink",
         {"connected", "connecting", "unreachable", "joining", "not_linked", "code_refused", "stopped"},
         {"connected", "joining", "stopped"}},
        {"PermissionState", {"allowed", "asked_on_use", "grantable", "denied", "reopen_needed"}, {}},
        {"Health",
         {"ready", "starting", "needs_permission", "held_by_other", "needs_update", "needs_reinstall", "failed"},
         {"needs_permission", "needs_update", "needs_reinstall", "failed"}},
        {"SoundMode", {"automatic", "all", "all_but", "none", "app"}, {"all_but", "app"}},
        {"LeftWhy", {"left", "removed", "hosting_changed", "idle", "lost", "host_ended", "rejoin"}, {}},
        {"GameController",
         {"automatic", "xbox_360", "xbox_one", "xbox_series", "dualshock_4", "dualsense", "switch_pro", "generic"},
         {}},
    };
    // EXPECT with the type's name lets the loop go on, so one run reports all enums that differ.
    for (const Case& c : cases) {
        EXPECT_EQ(items_of(catalogue, c.type), c.items) << c.type;
        EXPECT_EQ(variants_with_fields(catalogue, c.type), c.with_fields) << c.type;
    }
    // Looks inside the two ShareState variants that carry fields: paused has a single reason with
    // its own enum type, failed has a code and a detail.
    const auto& paused = catalogue.find_type("ShareState")->variant("paused")->fields;
    // The size is asserted before the fields are indexed.
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].name, "why");
    EXPECT_EQ(paused[0].type, TypeRef::named("PauseReason"));
    const auto& failed = catalogue.find_type("ShareState")->variant("failed")->fields;
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].name, "code");
    EXPECT_EQ(failed[1].name, "detail");
}

// The order counts here as well as the names. A new setting goes into this list in its place, and
// the loop below then demands that it carries a field.
TEST(HostShapesTest, SettingHasTwentyEightVariantsEachWithAField) {
    const Catalogue catalogue = schema::catalogue();
    EXPECT_EQ(items_of(catalogue, "Setting"),
              (std::vector<std::string>{
                  "name", "sign_mode", "send_sound", "clipboard", "person_clipboard", "best_picture",
                  "bandwidth_per_person", "one_person_plays", "hdr", "full_colour", "idle_removal",
                  "owner_input_first", "reach", "show_sign_to_watchers", "this_window", "apps_guests_may_use",
                  "pause_guests", "apps_guests_never_hear", "sound_device", "screen_for_devices", "talk_through",
                  "voice_plays_into", "controller_games_see", "keys_as_controller", "show_playing",
                  "update_by_itself", "problem_reports", "upnp"}));
    for (const auto& variant : catalogue.find_type("Setting")->variants()) {
        EXPECT_FALSE(variant.fields.empty()) << variant.name;
    }
    // Both parts are optional on their own, so a size can be given without the second value and
    // the second value without a size.
    const auto& best = catalogue.find_type("Setting")->variant("best_picture")->fields;
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0].type, TypeRef::optional(TypeRef::named("Size")));
    EXPECT_EQ(best[1].type, TypeRef::optional(TypeRef::integer()));
}

// Compares whole type references, wrappers included. An integer that turned into text, or a text
// that lost its caller-only mark, would still have the same field name, so a check on names alone
// would not notice.
TEST(HostShapesTest, FieldsWhoseKindClientsReadAsNumbersOrSecrets) {
    const Catalogue catalogue = schema::catalogue();
    struct Case {
        const char* type;
        const char* field;
        TypeRef want;
    };
    // Wrappers nest, and the nesting is part of the comparison. The address of ClipMade is an
    // optional around a caller-only text, whereas the other addresses are caller-only texts
    // without the optional.
    const Case cases[] = {
        {"AddedScreen", "refresh_mhz", TypeRef::integer()},
        {"HostRoot", "apps", TypeRef::while_open(TypeRef::named("Apps"))},
        {"Share", "sources", TypeRef::while_open(TypeRef::named("Sources"))},
        {"HostRoot", "people", TypeRef::rows(TypeRef::named("Person"))},
        {"Clips", "mine", TypeRef::rows(TypeRef::named("Clip"))},
        {"Defaults", "friends", TypeRef::rows(TypeRef::named("FriendDefault"))},
        {"Permissions", "items", TypeRef::rows(TypeRef::named("OsPermission"))},
        {"Updated", "notes", TypeRef::text()},
        {"SourcePicture", "bytes", TypeRef::bytes()},
        {"ServerCodeArgs", "code", TypeRef::caller_only(TypeRef::text())},
        {"LinkCopied", "address", TypeRef::caller_only(TypeRef::text())},
        {"ClipMade", "address", TypeRef::optional(TypeRef::caller_only(TypeRef::text()))},
        {"ClipFile", "address", TypeRef::caller_only(TypeRef::text())},
        {"ClipLinkCopied", "address", TypeRef::caller_only(TypeRef::text())},
    };
    for (const Case& c : cases) {
        const TypeDef* def = catalogue.find_type(c.type);
        ASSERT_NE(def, nullptr) << c.type;
        const schema::FieldDef* field = def->field(c.field);
        // Asserted for the same reason as the type above it: the next line reads through the
        // pointer.
        ASSERT_NE(field, nullptr) << c.type << "." << c.field;
        EXPECT_EQ(field->type, c.want) << c.type << "." << c.field;
    }
    // What support copies out holds nothing handed to a caller alone.
    for (const char* type : {"Diagnostics", "DiagnosticProblem"}) {
        for (const auto& field : catalogue.find_type(type)->fields()) {
            EXPECT_NE(field.type.kind(), TypeRef::Kind::CallerOnly) << type << "." << field.name;
        }
    }
}

// --- the builders -------------------------------------------------------------------

TEST(HostBuildersTest, ASubtreeAlreadyThereIsNotEnteredAgain) {
    // The build member is a plain function pointer that returns nothing. Builders with another
    // signature are wrapped in a lambda without captures, which converts to that pointer and drops
    // the builder's answer.
    struct Case {
        const char* name;
        std::vector<std::string> present;  ///< registered first, by name
        void (*build)(Catalogue&);
        std::vector<std::string> want;
    };
    // Read the pairs together. On an empty catalogue source_type leaves Source, SourceKind,
    // SourceApp and Size; with Source already present the result is Source alone, because the
    // builder stops at the known name and never reaches the parts. Parts are checked one by one in
    // the same way: a GameController registered first keeps the first place, and Setting then adds
    // the rest without it.
    const Case cases[] = {
        {"the host tree over a present root adds nothing", {"HostRoot"}, schema::host_root_type, {"HostRoot"}},
        {"a present source brings neither its app nor its size", {"Source"}, schema::source_type, {"Source"}},
        {"a new health brings its permission right after it", {}, [](Catalogue& c) { schema::health_type(c); },
         {"Health", "Permission"}},
        {"a present health leaves the permission out", {"Health"}, [](Catalogue& c) { schema::health_type(c); },
         {"Health"}},
        {"a new source brings its kind, app and size", {}, schema::source_type,
         {"Source", "SourceKind", "SourceApp", "Size"}},
        {"a setting keeps a controller registered before it in its place", {"GameController"},
         [](Catalogue& c) { schema::setting_type(c); },
         {"GameController", "Setting", "SignMode", "Size", "ReachMode", "ThisWindow", "ScreenMode"}},
        {"the sharing settings bring their parts in field order", {}, schema::sharing_settings_type,
         {"SharingSettings", "NamedApp", "SoundDevice", "SoundOutput", "ThisWindow", "ScreenForDevices", "ScreenMode",
          "AddedScreen", "TalkThrough", "VoiceDevice", "GameController", "KeysAsController"}},
    };
    for (const Case& c : cases) {
        // A fresh catalogue for each case, since types left from the case before would change what
        // the builder enters.
        Catalogue catalogue;
        for (const std::string& name : c.present) {
            ASSERT_TRUE(catalogue.add_type(TypeDef::record(name, "", {}))) << c.name;
        }
        c.build(catalogue);
        // Compares the order of registration, so a type that is entered twice, left out or moved
        // fails the case.
        EXPECT_EQ(catalogue.order(), c.want) << c.name;
    }
}

// Registration goes depth first: Source is followed by its own kind, app and size before
// ShareState, the next part of Share, is entered. The second half then calls builders of types
// without parts on the same catalogue, which holds sixteen types by now.
TEST(HostBuildersTest, TheShareSubtreeInItsOrderAndEnumBuildersAnswerWhetherNew) {
    Catalogue catalogue;
    schema::share_type(catalogue);
    EXPECT_EQ(catalogue.order(),
              (std::vector<std::string>{"Share", "Source", "SourceKind", "SourceApp", "Size", "ShareState",
                                        "PauseReason", "Sound", "SoundMode", "SoundApp", "Sources",
                                        "WindowsUnavailable", "Sign", "SignMode", "KeptOut", "Encoder"}));
    // Already entered as a part of Share, so the builder answers false.
    EXPECT_FALSE(schema::kept_out_type(catalogue));
    using Builder = bool (*)(Catalogue&);
    // None of these eight types may be part of the share tree, or the first call would answer
    // false. Each builder is called twice: the first call adds one type and answers true, the
    // second adds none and answers false.
    for (Builder build : {schema::platform_type, schema::permission_type, schema::apply_when_type,
                          schema::named_app_type, schema::before_joined_type, schema::fade_type, schema::range_type,
                          schema::picture_ability_type}) {
        // Read again in each round because the catalogue grows: 16 before the first builder, 23
        // before the last.
        const std::size_t before = catalogue.order().size();
        EXPECT_TRUE(build(catalogue));
        EXPECT_EQ(catalogue.order().size(), before + 1);
        EXPECT_FALSE(build(catalogue));
        EXPECT_EQ(catalogue.order().size(), before + 1);
    }
    // Takes the last eight names, one for each builder in the loop, in the order of the calls. A
    // builder added to the loop needs this number raised too.
    EXPECT_EQ(std::vector<std::string>(catalogue.order().end() - 8, catalogue.order().end()),
              (std::vector<std::string>{"Platform", "Permission", "ApplyWhen", "NamedApp", "BeforeJoined", "Fade",
                                        "Range", "PictureAbility"}));
}

// Registration must be repeatable, since several trees share types and call the same builders.
TEST(HostBuildersTest, RegisteringTheHostTypesTwiceAddsNothing) {
    Catalogue catalogue;
    schema::host_types(catalogue);
    EXPECT_EQ(catalogue.order().size(), 138u);
    // A copy, so the second registration cannot change what it is compared with.
    const std::vector<std::string> order = catalogue.order();
    schema::host_types(catalogue);
    EXPECT_EQ(catalogue.order(), order);
}

// --- through the model --------------------------------------------------------------

Grant owner_grant() {
    // Allows each command, moment and fact with a single *, so that a refusal in the tests below
    // comes from the model and its abilities and not from the grant. It is wider than the grant
    // host::owner_grant makes, which lists its commands.
    Grant grant;
    grant.person = "owner";
    grant.commands = {"*"};
    grant.moments = {"*"};
    grant.facts = {"*"};
    grant.paths.emplace_back("host", std::vector<Pattern>{*Pattern::parse("*")});
    return grant;
}

// Builds the model the way the lacking abilities shape it: the domain specs are derived from the
// catalogue and that list, each is moved into the model, and one owner joins as participant 1.
// That number is the one the checks below pass to check_command.
Model model_of(const std::vector<std::string>& lacking) {
    Model model;
    // Taken by reference and not const, so that each spec can be moved out of the list.
    for (DomainSpec& spec : schema::domain_specs(schema::catalogue(), lacking)) {
        EXPECT_TRUE(model.register_domain(std::move(spec)));
    }
    EXPECT_TRUE(model.add_participant(1, owner_grant()));
    return model;
}

// The header returned lives inside the record, so the record has to be a named value that outlives
// it, as in the test below.
const DomainHeader& host_header(const ModelRecord::Domains& record) {
    const auto it = std::find_if(record.domains.begin(), record.domains.end(),
                                 [](const DomainHeader& h) { return h.name == "host"; });
    if (it == record.domains.end()) throw std::runtime_error("no host header");
    return *it;
}

// The answer for a command whose ability is lacking. The parameter is called path but holds the
// ability's name, for example rewind.
std::expected<std::string, CommandError> absent(const char* ability) {
    Map params;
    params.emplace("path", Value(ability));
    return std::unexpected(CommandError{"absent", std::move(params)});
}

// The answer for a command the model does not serve at all; it repeats the name that was asked
// for.
std::expected<std::string, CommandError> unknown(const char* name) {
    Map params;
    params.emplace("name", Value(name));
    return std::unexpected(CommandError{"unknown_command", std::move(params)});
}

// These thirteen have two uses: refused when rewind is lacking, and let through when only marks
// is, which shows that one ability does not affect the other's commands.
const std::vector<std::string> rewind_commands{
    "rewind.set", "rewind.clear", "clip.record",          "clips.set", "clip.make",  "clip.trim",      "clip.save",
    "clip.delete", "clip.hold",   "clip.remove_my_view", "clip.file", "clip.share", "clip.copy_link"};
const std::vector<std::string> marks_commands{"marks.set", "marks.clear", "person.set_point_and_draw"};
// The same three commands the header test finds marked as not served. Both places change together.
const std::vector<std::string> not_served{"server.enter_code", "computer.check", "computer.diagnostics"};

// An ability acts in up to three separate ways: its paths are listed as absent, its commands
// vanish from the announced list, and its commands are refused. The cases show that these do not
// always go together, so each one has its own column.
TEST(HostModelTest, WhatALackingAbilityHidesAndRefuses) {
    // The list is copied in this statement, while the temporary catalogue still exists; a
    // reference to it would dangle on the next line.
    const std::vector<Path> always = host_of(schema::catalogue()).always_absent;
    std::vector<std::string> always_text;
    for (const Path& path : always) always_text.push_back(path.to_text());

    struct Case {
        const char* name;
        std::vector<std::string> lacking;
        std::vector<std::string> extra_absent;     ///< beyond the ten, in order
        std::vector<std::string> not_announced;    ///< beyond the three not served
        std::vector<std::string> refused_absent;   ///< each answered absent {path: the ability}
        // Read only for the entries of refused_absent, so a case with none of those does not use
        // it.
        const char* ability;
        std::vector<std::string> passing;          ///< reach their handlers
    };
    // Sound is the odd one: share.set_sound is no longer announced, yet a call still passes the
    // check and reaches its handler. The two reach abilities go further and change neither the
    // header nor the commands, so their lack has to be dealt with behind the check.
    const Case cases[] = {
        {"without rewind", {"rewind"}, {"rewind", "clips"}, rewind_commands, rewind_commands, "rewind",
         marks_commands},
        {"without marks only", {"marks"}, {"marks"}, marks_commands, marks_commands, "marks", rewind_commands},
        {"without sound", {"sound"}, {"share.sound", "settings.sharing.send_sound"}, {"share.set_sound"}, {}, "sound",
         {"share.set_sound", "share.set_source"}},
        {"without either reach", {"reach_anywhere", "reach_network"}, {}, {}, {}, "", {"settings.set", "link.copy"}},
        {"lacking nothing", {}, {}, {}, {}, "", {"computer.report", "computer.restart", "hosting.step_down"}},
    };
    for (const Case& c : cases) {
        // A new model for each case, because the lacking abilities are fixed when its domains are
        // registered.
        Model model = model_of(c.lacking);
        const ModelRecord::Domains record = model.domains_record(owner_grant());
        const DomainHeader& host = host_header(record);
        // The expected order is the ten paths that are always absent first, then those of the
        // ability. Without rewind that makes twelve, ending in rewind and clips.
        std::vector<std::string> want_absent = always_text;
        want_absent.insert(want_absent.end(), c.extra_absent.begin(), c.extra_absent.end());
        EXPECT_EQ(host.absent, want_absent) << c.name;

        std::vector<std::string> hidden = not_served;
        hidden.insert(hidden.end(), c.not_announced.begin(), c.not_announced.end());
        // Three are never announced. Without rewind thirteen more go, so 41 - 16 leaves 25;
        // without marks 41 - 6 leaves 35; lacking nothing leaves 38. The size and the zero counts
        // below together show that just the hidden names are gone.
        EXPECT_EQ(host.commands.size(), 41u - hidden.size()) << c.name;
        for (const std::string& name : hidden) {
            EXPECT_EQ(std::count(host.commands.begin(), host.commands.end(), name), 0) << c.name << " " << name;
        }
        for (const std::string& name : not_served) {
            // Described in the catalogue and covered by the grant's *, yet answered as if the name
            // did not exist, whatever is lacking.
            EXPECT_EQ(model.check_command(1, name, std::nullopt), unknown(name.c_str())) << c.name << " " << name;
        }
        for (const std::string& name : c.refused_absent) {
            // Unlike the commands above, these are known to the model, so the answer names the
            // ability and a client can tell the two refusals apart.
            EXPECT_EQ(model.check_command(1, name, std::nullopt), absent(c.ability)) << c.name << " " << name;
        }
        for (const std::string& name : c.passing) {
            // A passed check answers with the name of the domain that serves the command.
            EXPECT_EQ(model.check_command(1, name, std::nullopt), std::string("host")) << c.name << " " << name;
        }
        // Version, moments and facts stay the same in each case: an ability hides paths and
        // commands only.
        EXPECT_EQ(host.version, 2) << c.name;
        EXPECT_EQ(host.moments.size(), 9u) << c.name;
        EXPECT_EQ(host.facts.size(), 5u) << c.name;
    }
}

// --- a whole value ------------------------------------------------------------------

Value host_catalogue_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    // The list's elements are const, so values are copied into the map. A key given twice keeps
    // the later value.
    Map map;
    for (const auto& [key, value] : items) map.insert_or_assign(key, value);
    return Value(std::move(map));
}

// Files each row under its own id, so a row needs a text id to be passed here. A row that breaks
// this rule has to be made afterwards, as the failing case at the end does.
Value rows_of(std::initializer_list<Value> rows) {
    Rows table;
    for (const Value& row : rows) table.push(*row.get("id").if_text(), row);
    return Value(std::move(table));
}

// These two write plain maps: size(1280, 800) becomes width 1280 and height 800.
Value size(std::int64_t width, std::int64_t height) { return host_catalogue_map_of({{"width", width}, {"height", height}}); }
Value range(std::int64_t min, std::int64_t max) { return host_catalogue_map_of({{"min", min}, {"max", max}}); }

/// A host value that fills every subtree, the paths the host never fills included.
Value full_host() {
    // Used twice below, as the source being shared and as a row among the windows.
    const Value source = host_catalogue_map_of({{"id", "w7"}, {"kind", "window"}, {"name", "Notes"},
                                 {"app", host_catalogue_map_of({{"name", "Notes"}, {"icon", "notes"}})}, {"size", size(1280, 800)},
                                 {"main", false}, {"protected", false}});
    // Has no app, unlike the window above, so the whole value also covers a source with that field
    // left out.
    const Value screen = host_catalogue_map_of({{"id", "s1"}, {"kind", "screen"}, {"name", "Built-in"}, {"size", size(2560, 1600)},
                                 {"main", true}, {"protected", false}});
    // A new field of HostRoot needs an entry here, or the count in the conformance test fails.
    // Enums whose variants carry no fields are plain text, such as the platform; a variant with
    // fields is a map with its kind beside them, such as the health with the permission it needs.
    // Tables go through rows_of and simple sequences through List, and the two are not
    // interchangeable: people are rows, cuts_ms is a list.
    return host_catalogue_map_of({
        {"computer",
         host_catalogue_map_of({{"name", "Studio"}, {"platform", "linux"}, {"version", "0.3.8"}, {"instance", "i-1"},
                 {"health", host_catalogue_map_of({{"kind", "needs_permission"}, {"which", "accessibility"}})},
                 {"update", host_catalogue_map_of({{"kind", "ready"}, {"version", "0.3.9"}, {"notes", "Faster."},
                                    {"when", "nobody_connected"}, {"others_need_it", false}})}})},
        {"hosting", host_catalogue_map_of({{"scope", "everyone"}, {"ended_by_itself", false},
                            {"because", host_catalogue_map_of({{"kind", "squad"}, {"id", "q1"}, {"name", "Crew"}})}})},
        {"reach", host_catalogue_map_of({{"mode", "anywhere"}, {"verdict", "direct_likely"}})},
        {"share",
         host_catalogue_map_of({{"source", source},
                 {"state", host_catalogue_map_of({{"kind", "paused"}, {"why", "minimized"}})},
                 {"receiving", true},
                 {"sound", host_catalogue_map_of({{"mode", host_catalogue_map_of({{"kind", "all_but"}, {"apps", Value(List{"a1"})}})},
                                   {"apps", rows_of({host_catalogue_map_of({{"id", "a1"}, {"name", "Music"}, {"playing", true}})})}})},
                 {"sources", host_catalogue_map_of({{"screens", rows_of({screen})}, {"windows", rows_of({source})},
                                     {"windows_unavailable", "needs_permission"}})},
                 {"sign", host_catalogue_map_of({{"mode", "while_watched"}, {"kept_out_of_picture", "confirmed"}, {"attached", true}})},
                 {"encoder", host_catalogue_map_of({{"backend", "videotoolbox"}, {"codec", "h264"}, {"gpu", ""}, {"hardware", true},
                                     {"fallback", "busy"}, {"checking", false}})}})},
        {"people",
         rows_of({host_catalogue_map_of({{"id", "p1"}, {"name", "Ann"}, {"face", "123"}, {"account", "#123"}, {"came_by", "friend"},
                          {"level", "controller"}, {"point_and_draw", true}, {"clipboard", false},
                          {"controls_off", false}, {"fixed", false}, {"given_by", "friend_default"},
                          {"ask", "mouse_and_keys"}, {"waiting_until", 5}, {"route", "relay"},
                          {"quality", host_catalogue_map_of({{"delay_ms", 40}, {"slow", false}})}, {"behind_s", 3},
                          {"microphone", false}})})},
        {"recently_removed",
         rows_of({host_catalogue_map_of({{"id", "p2"}, {"name", "Bo"}, {"came_by", "link"}, {"level", "watch_only"},
                          {"removed_at", 1}, {"rejoin_at", 2}, {"expires_at", 3}, {"invited", false}})})},
        {"links", host_catalogue_map_of({{"view", host_catalogue_map_of({{"expires_at", 9}, {"reach", "this_network"}, {"viewers", 1},
                                           {"max_viewers", 8}})},
                          {"old", rows_of({host_catalogue_map_of({{"id", "l1"}, {"name", "Old"}, {"gave_control", true},
                                                   {"made_at", 4}})})}})},
        {"defaults",
         host_catalogue_map_of({{"friends", rows_of({host_catalogue_map_of({{"id", "123"}, {"level", "controller"}, {"point_and_draw", false}})})},
                 {"one_person_plays", false}, {"best_picture", size(1920, 1080)},
                 {"best_picture_here", size(1280, 720)}, {"best_picture_fps", 60}, {"bandwidth_kbps", 8000},
                 {"idle_minutes", 10},
                 {"apps_guests_may_use",
                  host_catalogue_map_of({{"kind", "list"}, {"apps", Value(List{host_catalogue_map_of({{"id", "a1"}, {"name", "Music"}})})}})},
                 {"owner_input_first", true}, {"pause_guests_ms", 2000}, {"guests_paused", false}, {"hdr", false},
                 {"full_colour", false}})},
        {"rewind",
         host_catalogue_map_of({{"on", true}, {"length_s", 60}, {"memory_mb", 300}, {"size", size(1920, 1080)},
                 {"sizes", Value(List{host_catalogue_map_of({{"width", 1920}, {"height", 1080}, {"fps", 60}, {"mb_per_minute", 90},
                                              {"available", true}})})},
                 {"kept", size(1920, 1080)}, {"lowered", false}, {"before_joined", "friends"}, {"clips", true},
                 {"never_recorded", Value(List{"Vault"})}, {"state", "keeping"}, {"held_s", 42}})},
        {"clips",
         host_catalogue_map_of({{"save_to_disk", true}, {"folder", "/clips"}, {"default_folder", "/clips"},
                 {"files", host_catalogue_map_of({{"count", 2}, {"mb", 30}})}, {"recording", false}, {"held_s", 30},
                 {"mine", rows_of({host_catalogue_map_of({{"id", "c1"}, {"made_at", 1}, {"by", "Ann"}, {"title", "Notes"},
                                           {"length_ms", 30000}, {"cuts_ms", Value(List{0, 2000})}, {"bytes", 100},
                                           {"saved", "/clips/c1.mp4"}, {"goes_at", 7}, {"held", false},
                                           {"link", host_catalogue_map_of({{"state", host_catalogue_map_of({{"kind", "uploading"}, {"percent", 40}})},
                                                            {"audience", "friends"}, {"views", 0},
                                                            {"expires_at", 8}})}})})}})},
        {"marks", host_catalogue_map_of({{"drawing", false}, {"show_on_my_screen", true}, {"fade", "2s"}, {"keys_taken", false}})},
        {"settings",
         host_catalogue_map_of({{"sharing",
                  host_catalogue_map_of({{"send_sound", true}, {"clipboard", false},
                          {"apps_guests_never_hear", rows_of({host_catalogue_map_of({{"id", "a2"}, {"name", "Chat"}})})},
                          {"sound_device",
                           host_catalogue_map_of({{"chosen", "d1"}, {"chosen_name", "Speakers"},
                                   {"devices", rows_of({host_catalogue_map_of({{"id", "d1"}, {"name", "Speakers"}, {"default", true}})})},
                                   {"every_device", true}})},
                          {"show_sign_to_watchers", true}, {"this_window", "blank"},
                          {"screen_for_devices",
                           host_catalogue_map_of({{"mode", "at_their_size"},
                                   {"now", host_catalogue_map_of({{"width", 2388}, {"height", 1668}, {"refresh_mhz", 59940}})},
                                   {"driver", true}, {"problem", "busy"}})},
                          {"talk_through",
                           host_catalogue_map_of({{"on", true}, {"talking", Value(List{"Ann"})}, {"heard_on", "Cable Output"},
                                   {"problem", "would_loop"}, {"plays_into", "Cable"},
                                   {"devices", rows_of({host_catalogue_map_of({{"id", "v1"}, {"name", "Cable Input"},
                                                                {"heard_as", "Cable Output"}})})}})},
                          {"controller_games_see", "dualsense"},
                          {"keys_as_controller", host_catalogue_map_of({{"keys", "WASD"}})}})},
                 {"app", host_catalogue_map_of({{"show_playing", true}, {"update_by_itself", true}, {"problem_reports", false}})},
                 {"limits", host_catalogue_map_of({{"best_picture_sizes", Value(List{size(2560, 1600), size(1920, 1200)})},
                                    {"best_picture_encode_cap", size(1920, 1200)},
                                    {"best_picture_fps", range(10, 60)}, {"bandwidth_kbps", range(500, 50000)},
                                    {"idle_minutes", range(1, 120)}, {"hdr", "no_capture"},
                                    {"full_colour", "possible"}, {"screen_hdr", false}})},
                 {"import", host_catalogue_map_of({{"from", "0.2.8"}, {"settings", Value(List{"name", "send_sound"})}})}})},
        {"permissions",
         host_catalogue_map_of({{"items", rows_of({host_catalogue_map_of({{"id", "screen_recording"}, {"state", "reopen_needed"},
                                            {"required", true}})})}})},
        {"server", host_catalogue_map_of({{"link", host_catalogue_map_of({{"kind", "connected"}, {"label", "#123"}})}, {"upnp", false},
                           {"tailscale", "100.64.0.1"}, {"funnel", false}})},
        {"apps", host_catalogue_map_of({{"open", rows_of({host_catalogue_map_of({{"id", "a1"}, {"name", "Music"}})})},
                         {"installed", rows_of({host_catalogue_map_of({{"id", "g1"}, {"name", "Game"}, {"store", "steam"}})})}})},
    });
}

/// `value` with the item at `path` replaced (maps only; rows are entered by id).
Value with(Value value, const std::vector<std::string>& path, Value item) {
    // Works on its own copy, since value is passed by value, and at walks down inside that copy.
    // The path must not be empty, because its last part names the item to replace.
    Value* at = &value;
    // Stops one step early, so at ends on the parent. For marks, fade it takes one step to the
    // marks map; for the refresh_mhz path it takes four and ends on now.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (Map* map = at->if_map()) {
            // Each part before the last has to exist; at throws on a missing key instead of adding
            // one.
            at = &map->at(path[i]);
        } else {
            at = at->as_rows().find(path[i]);
        }
    }
    if (Map* map = at->if_map()) {
        // In a map the last part may be new, which is how the unknown key volume gets into the
        // share. In rows it can only replace a row that is already there.
        map->insert_or_assign(path.back(), std::move(item));
    } else {
        *at->as_rows().find(path.back()) = std::move(item);
    }
    return value;
}

// The count of root fields comes first, because a value with a field left out could still conform,
// as the screen without an app shows. Only then does a successful check say something about the
// whole tree.
TEST(HostConformsTest, AValueFillingEverySubtreeConforms) {
    const Catalogue catalogue = schema::catalogue();
    const Value host = full_host();
    // Every field of the root is filled.
    EXPECT_EQ(host.if_map()->size(), catalogue.find_type("HostRoot")->fields().size());
    const auto checked = schema::conforms(catalogue, "HostRoot", host);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(checked.has_value()) << checked.error();
}

// Each case spoils one place in a value that conforms otherwise, so the error can come from that
// place alone. The text is compared in full: the dotted path to the fault, a colon and the reason.
TEST(HostConformsTest, AnUnknownKeyAForeignVariantOrARowWithoutIdFails) {
    const Catalogue catalogue = schema::catalogue();
    Value person_without_id = full_host().get("people");
    // The row stays filed under p1 but no longer holds that id. Taking it out afterwards is
    // necessary because rows_of reads the id to file the row; the error can still say people.p1
    // because the key remains.
    person_without_id.as_rows().find("p1")->as_map().erase("id");
    struct Case {
        const char* name;
        std::vector<std::string> path;
        Value item;
        const char* error;
    };
    // For a bad kind the error points one step deeper than the replaced item, at share.state.kind.
    // For the refresh the value is refused by type alone: full_host gives the integer 59940, this
    // case the text 59.94.
    const Case cases[] = {
        {"an unknown key in the share", {"share", "volume"}, 3, "share.volume: unknown key"},
        {"a platform that is no variant", {"computer", "platform"}, "amiga",
         "computer.platform: amiga is no variant of Platform"},
        {"a fade that is no variant", {"marks", "fade"}, "3s", "marks.fade: 3s is no variant of Fade"},
        {"a state kind that is no variant", {"share", "state"}, host_catalogue_map_of({{"kind", "frozen"}}),
         "share.state.kind: frozen is no variant of ShareState"},
        {"a people row without its id", {"people"}, person_without_id,
         "people.p1: the row does not hold its id as the text id"},
        {"a refresh given as text", {"settings", "sharing", "screen_for_devices", "now", "refresh_mhz"}, "59.94",
         "settings.sharing.screen_for_devices.now.refresh_mhz: int expected, text found"},
    };
    for (const Case& c : cases) {
        // Starts from a new full value each time, so no change is carried over into the next case.
        const auto checked = schema::conforms(catalogue, "HostRoot", with(full_host(), c.path, c.item));
        // Asserted because error() may only be read when the check has failed.
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace brindlet_model
