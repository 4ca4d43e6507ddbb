// The catalogue's structure: registration, doc texts, the error table, value shapes,
// and what the model takes from it at start.
#include "brindlet_model/schema.hpp"

#include "brindlet_model/core.hpp"
#include "brindlet_model/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_model {
namespace {

using schema::FieldDef;
using schema::TypeDef;
using schema::TypeRef;

// Builds a map value from literal pairs. An initializer list gives its items as const, so the
// values are copied, and insert_or_assign lets the last of two equal keys win.
Value schema_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map map;
    for (const auto& [key, value] : items) map.insert_or_assign(key, value);
    return Value(std::move(map));
}

// Gives the names in the order types() is walked, which the first test sets against order():
// sorted by name on one side, by registration on the other.
std::vector<std::string> keys(const Catalogue& catalogue) {
    std::vector<std::string> out;
    for (const auto& [name, def] : catalogue.types()) out.push_back(name);
    return out;
}

// By bytes 'B' (0x42) stands before 'a' (0x61) and 'b' (0x62), so the walk gives B, a, b, while
// order() keeps b, B, a as added. A sort that ignored case would put the names elsewhere.
TEST(CatalogueTest, AddTypeKeepsTheFirstDefinitionAndOrdersNamesByBytes) {
    Catalogue catalogue;
    const TypeDef first = TypeDef::record("b", "first", {FieldDef{"x", "", TypeRef::integer()}});
    EXPECT_TRUE(catalogue.add_type(first));
    EXPECT_TRUE(catalogue.add_type(TypeDef::record("B", "", {})));
    EXPECT_TRUE(catalogue.add_type(TypeDef::enumeration("a", "", {})));

    // The second "b" differs in kind, doc and items, so a replacement or a merge would show when
    // the found type is compared with the first.
    EXPECT_FALSE(catalogue.add_type(TypeDef::enumeration("b", "second", {schema::VariantDef{"v", "", {}}})));
    EXPECT_EQ(catalogue.order(), (std::vector<std::string>{"b", "B", "a"}));
    EXPECT_EQ(keys(catalogue), (std::vector<std::string>{"B", "a", "b"}));
    ASSERT_NE(catalogue.find_type("b"), nullptr);
    EXPECT_EQ(*catalogue.find_type("b"), first);
    EXPECT_EQ(catalogue.find_type("c"), nullptr);
}

// Each line is trimmed at both ends, empty lines drop out, and the rest are joined with one plain
// blank. So the em space that ends one line and the paragraph separator (U+2029) that starts the
// next give "a b", and the empty, blank and tab lines after "a" leave no trailing blank. The
// double blank in "a  b" stays, as only the ends are trimmed.
TEST(CatalogueTest, DocTrimsUnicodeSpaceAndJoinsLinesWithOneBlank) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"no lines", schema::doc(), ""},
        {"two lines with leading and trailing blanks", schema::doc(" one two", " three "), "one two three"},
        {"ideographic space at both ends", schema::doc("\u3000one\u3000"), "one"},
        {"no-break and em spaces at the joins", schema::doc("\u00a0a\u2003", "\u2029b"), "a b"},
        {"empty trailing lines leave nothing", schema::doc("a", "", "  ", "\t"), "a"},
        {"six lines", schema::doc("a", "b", "c", "d", "e", " f "), "a b c d e f"},
        {"space inside a line is kept", schema::doc("a  b"), "a  b"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The counts work together: as many order entries as types, and as many distinct entries as
// entries. A name listed twice would fail the second check even if another were missing and the
// first still held.
TEST(CatalogueTest, EveryTypeStandsOnceInPreOrderOfFirstRegistration) {
    const Catalogue catalogue = schema::catalogue();
    const auto& order = catalogue.order();
    EXPECT_EQ(order.size(), catalogue.types().size());
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
    for (const char* shared : {"Level", "AskFor", "Theme", "Someone", "Scope", "JoinPass"}) {
        EXPECT_EQ(std::count(order.begin(), order.end(), shared), 1) << shared;
    }

    // The host tree comes first, depth first in field order, each record before its
    // fields' types.
    const std::vector<std::string> host_tree{
        "HostRoot",        "Computer",        "Platform",         "Health",
        "Permission",      "Update",          "ApplyWhen",        "Hosting",
        "Scope",           "Because",         "Reach",            "ReachMode",
        "Verdict",         "Share",           "Source",           "SourceKind",
        "SourceApp",       "Size",            "ShareState",       "PauseReason",
        "Sound",           "SoundMode",       "SoundApp",         "Sources",
        "WindowsUnavailable", "Sign",         "SignMode",         "KeptOut",
        "Encoder",         "Person",          "CameBy",           "Level",
        "GivenBy",         "AskFor",          "Route",            "Quality",
        "RecentlyRemoved", "Links",           "ViewLink",         "OldLink",
        "Defaults",        "FriendDefault",   "AppsAllowed",      "NamedApp",
        "Rewind",          "RewindSize",      "BeforeJoined",     "Keeping",
        "Clips",           "ClipFiles",       "Clip",             "ClipLink",
        "LinkState",       "Audience",        "Marks",            "Fade",
        "Settings",        "SharingSettings", "SoundDevice",      "SoundOutput",
        "ThisWindow",      "ScreenForDevices", "ScreenMode",      "AddedScreen",
        "TalkThrough",     "VoiceDevice",     "GameController",   "KeysAsController",
        "AppSettings",     "SettingLimits",   "Range",            "PictureAbility",
        "ImportOffer",     "Permissions",     "OsPermission",     "PermissionState",
        "Server",          "ServerLink",      "Apps",             "InstalledApp",
    };
    // The literal 80 guards the list above against a lost or added name, and the next check keeps
    // order[i] inside its range. Only the first 80 places are compared here; whatever follows is
    // left to the whole-order test below.
    ASSERT_EQ(host_tree.size(), 80u);
    ASSERT_GE(order.size(), host_tree.size());
    for (std::size_t i = 0; i < host_tree.size(); ++i) EXPECT_EQ(order[i], host_tree[i]) << "type " << i + 1;
}

/// The file's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream file(path);
    // The ASSERT macros of gtest need a function that returns void, so a file that does not open
    // is noted here and an empty list returned; the caller's count check then stops the test.
    EXPECT_TRUE(file) << path;
    std::vector<std::string> lines;
    // A newline that ends the file gives no extra item, but a blank line does count, so the order
    // file must hold one name per line and nothing else.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// A new, removed or moved type has to be entered in the order file at its place, and the two
// counts here follow when the number changes. When a type joins or leaves the host tree, the list
// of 80 above changes with it.
TEST(CatalogueTest, TheWholeOrderIsTheWrittenOne) {
    const Catalogue catalogue = schema::catalogue();
    const std::vector<std::string> want = lines_of(std::string(BRINDLET_TEST_DATA_DIR) + "/catalogue_order.txt");
    ASSERT_EQ(want.size(), 255u);
    EXPECT_EQ(catalogue.types().size(), 255u);
    EXPECT_EQ(catalogue.order(), want);
}

// The type functions return whether they added their type, like add_type, so a domain can register
// a shared type it uses without knowing whether another has done so before.
TEST(CatalogueTest, RegisteringAPresentSharedTypeAddsNothing) {
    Catalogue catalogue = schema::catalogue();
    // Both this list and the type below are copies, because the calls change the catalogue in
    // place and a reference would compare the new state with itself.
    const std::vector<std::string> order = catalogue.order();
    const TypeDef level = *catalogue.find_type("Level");
    EXPECT_FALSE(schema::level_type(catalogue));
    EXPECT_FALSE(schema::scope_type(catalogue));
    EXPECT_FALSE(schema::join_pass_type(catalogue));
    EXPECT_EQ(catalogue.order(), order);
    EXPECT_EQ(*catalogue.find_type("Level"), level);

    // Into an empty catalogue, a shared type brings the types it uses, once each.
    Catalogue fresh;
    // JoinPass goes in before the types it uses, and those follow where they are first reached.
    EXPECT_TRUE(schema::join_pass_type(fresh));
    EXPECT_EQ(fresh.order(), (std::vector<std::string>{"JoinPass", "ComputerRef", "Someone", "Rendezvous", "Door",
                                                       "DoorKind", "DoorProtocol"}));
    // Door came in with JoinPass, so asking for it again adds nothing. Level is not in the list
    // above, so it is new and lands at the end.
    EXPECT_FALSE(schema::door_type(fresh));
    EXPECT_TRUE(schema::level_type(fresh));
    EXPECT_EQ(fresh.order().back(), "Level");
}

TEST(CatalogueTest, SharedTypesHaveTheirItems) {
    const Catalogue catalogue = schema::catalogue();
    struct Case {
        const char* type;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"NoArgs", {}},
        {"Done", {}},
        {"Level", {"watch_only", "controller", "mouse_and_keys"}},
        {"AskFor", {"controller", "mouse_and_keys", "point_and_draw"}},
        {"CameBy", {"friend", "link", "own_device", "squad"}},
        {"Route", {"direct", "relay"}},
        {"Size", {"width", "height"}},
        {"Scope", {"off", "only_me", "everyone"}},
        {"InviteTarget", {"computer", "squad", "room"}},
        {"SquadRole", {"creator", "member"}},
        {"Revoked", {"person", "device", "squad_member"}},
        {"DeviceKind", {"app", "web"}},
        {"SignedOutWhy", {"revoked", "expired", "device_removed", "recovered", "account_deleted"}},
        {"SquadAnswer", {"let_in", "turned_away", "expired"}},
        {"Phase", {"asking", "connecting", "playing", "denied", "timed_out", "removed", "ended"}},
        {"Theme", {"dark", "light"}},
        {"SocialRoot",
         {"me", "friends", "requests", "invites", "squads", "asks", "devices", "link_requests", "computers",
          "recovery", "revocations", "pass_keys"}},
        {"JoinPass", {"pass", "computer", "owner", "expires_at", "reach"}},
        {"DeviceRoot",
         {"watching", "can_show", "player_installed", "notifications", "sound_unlocked", "preferences", "manages",
          "sign_in"}},
    };
    for (const Case& c : cases) {
        const TypeDef* def = catalogue.find_type(c.type);
        ASSERT_NE(def, nullptr) << c.type;
        std::vector<std::string> got;
        // Both lists are read whatever the kind: the one that does not belong to the kind has to
        // be empty, or its names would show up in got.
        for (const auto& field : def->fields()) got.push_back(field.name);
        for (const auto& variant : def->variants()) got.push_back(variant.name);
        EXPECT_EQ(got, c.items) << c.type;
    }
    // Variants that carry fields: each of `InviteTarget`'s carries `id` and `name`.
    for (const auto& variant : catalogue.find_type("InviteTarget")->variants()) {
        ASSERT_EQ(variant.fields.size(), 2u) << variant.name;
        EXPECT_EQ(variant.fields[0].name, "id");
        EXPECT_EQ(variant.fields[1].name, "name");
    }
    // This shows that a variant may go without a doc; the walk over all types in the next test
    // therefore asks for a doc on each type and not on each variant.
    EXPECT_TRUE(catalogue.find_type("SignedOutWhy")->variant("account_deleted")->doc.empty());
    EXPECT_FALSE(catalogue.find_type("SignedOutWhy")->variant("revoked")->doc.empty());
}

/// Every reference in `ref` (through the wrapping kinds) to a named type.
void collect_named(const TypeRef& ref, std::vector<std::string>& out) {
    // The recursion follows the single inner type of a wrapping kind and ends where inner() is
    // null, so optional(optional(Inner)) gives "Inner" once. A named type is not opened here; the
    // types it names are gathered when the caller reaches its own definition.
    if (ref.kind() == TypeRef::Kind::Named) out.push_back(ref.name());
    if (ref.inner() != nullptr) collect_named(*ref.inner(), out);
}

// A first pass over the types gathers the referenced names, and then each name is looked up.
// Repeats in the lists do no harm: they only repeat a check.
TEST(CatalogueTest, EveryReferenceResolvesAndRowsRecordsOpenWithTheirId) {
    const Catalogue catalogue = schema::catalogue();
    std::vector<std::string> named;
    std::vector<std::string> in_rows;
    const auto visit = [&](const TypeRef& ref) {
        collect_named(ref, named);
        // The chain is walked to its end, so a Rows is found inside an optional or another wrapper
        // too. The name taken is that of its item, which the checks further down want to be a
        // record with a text "id" first.
        for (const TypeRef* at = &ref; at != nullptr; at = at->inner()) {
            if (at->kind() == TypeRef::Kind::Rows) in_rows.push_back(at->inner()->name());
        }
    };
    for (const auto& [name, def] : catalogue.types()) {
        EXPECT_EQ(def.name, name);
        EXPECT_FALSE(def.doc.empty()) << name;
        for (const auto& field : def.fields()) visit(field.type);
        for (const auto& variant : def.variants()) {
            for (const auto& field : variant.fields) visit(field.type);
        }
    }
    for (const std::string& name : named) EXPECT_NE(catalogue.find_type(name), nullptr) << name;

    for (const std::string& name : in_rows) {
        const TypeDef* def = catalogue.find_type(name);
        ASSERT_NE(def, nullptr) << name;
        ASSERT_EQ(def->kind(), TypeDef::Kind::Record) << name;
        ASSERT_FALSE(def->fields().empty()) << name;
        // Rows are keyed by id, and conforms refuses a row whose key differs from the id inside
        // it, so the field must exist in each row type.
        EXPECT_EQ(def->fields()[0].name, "id") << name;
        EXPECT_EQ(def->fields()[0].type, TypeRef::text()) << name;
    }
    const std::set<std::string> rows_records(in_rows.begin(), in_rows.end());
    for (const char* social : {"Friend", "FriendComputer", "FriendRequest", "SentRequest", "Invite", "Squad", "Member",
                               "SquadShare", "SquadRequest", "SquadAsk", "Device", "LinkRequest", "MyComputer",
                               "Revocation", "PassKey", "Session"}) {
        EXPECT_TRUE(rows_records.contains(social)) << social;
    }

    // Arguments, answers and data name records; every code a command names is in the
    // table; every header has its root.
    const auto is_record = [&](const TypeRef& ref) {
        // A wrapped reference, such as an optional record, fails here because its kind is not
        // Named, and an unknown name fails as a null pointer instead of being read.
        const TypeDef* def = ref.kind() == TypeRef::Kind::Named ? catalogue.find_type(ref.name()) : nullptr;
        return def != nullptr && def->kind() == TypeDef::Kind::Record;
    };
    for (const auto& domain : catalogue.domains()) {
        const TypeDef* root = catalogue.find_type(domain.root);
        ASSERT_NE(root, nullptr) << domain.name;
        EXPECT_EQ(root->kind(), TypeDef::Kind::Record) << domain.name;
        for (const auto& command : domain.commands) {
            EXPECT_TRUE(is_record(command.args)) << command.name;
            EXPECT_TRUE(is_record(command.answer)) << command.name;
            EXPECT_FALSE(command.doc.empty()) << command.name;
            // Codes are plain strings on the command, so a misspelt one still compiles; this
            // lookup in the error table catches it.
            for (const std::string& code : command.errors) {
                EXPECT_NE(catalogue.find_error(code), nullptr) << command.name << " " << code;
            }
        }
        for (const auto& moment : domain.moments) {
            EXPECT_TRUE(is_record(moment.data)) << moment.name;
            EXPECT_FALSE(moment.doc.empty()) << moment.name;
        }
        for (const auto& fact : domain.facts) {
            EXPECT_TRUE(is_record(fact.data)) << fact.name;
            EXPECT_FALSE(fact.doc.empty()) << fact.name;
        }
        for (const auto& ability : domain.abilities) EXPECT_FALSE(ability.doc.empty()) << ability.name;
    }
}

// Position counts as much as content: the domain spec tests read their specs by index, 1 for
// session, 2 for social and 3 for device. A raised version or a changed title has to be repeated
// here.
TEST(CatalogueTest, DomainHeadersStandInOrder) {
    const Catalogue catalogue = schema::catalogue();
    struct Header {
        std::string name, title, root;
        std::uint16_t version;
    };
    const Header want[] = {
        {"host", "this computer", "HostRoot", 2},
        {"session", "the host I joined (mirrored by my Player or page)", "SessionRoot", 1},
        {"social", "the server", "SocialRoot", 1},
        {"device", "this device", "DeviceRoot", 1},
    };
    ASSERT_EQ(catalogue.domains().size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& got = catalogue.domains()[i];
        EXPECT_EQ(got.name, want[i].name);
        EXPECT_EQ(got.title, want[i].title);
        EXPECT_EQ(got.root, want[i].root);
        EXPECT_EQ(got.version, want[i].version);
        EXPECT_FALSE(got.description.empty()) << got.name;
    }
}

// The rows are compared by position, and the params in their order too, so a new code belongs at
// the same place in both tables, and both counts go up with it.
TEST(CatalogueTest, ErrorTableHasTheFiftyFiveCodesWithTheirParams) {
    struct Row {
        const char* code;
        std::vector<std::string> params;
    };
    const Row want[] = {
        {"changed", {"rev"}},
        {"not_allowed", {"what"}},
        {"unknown_command", {"name"}},
        {"bad_args", {"field"}},
        {"absent", {"path"}},
        {"needs_everyone", {}},
        {"unknown_person", {"id"}},
        {"fixed_level", {"came_by"}},
        {"per_visit_needed", {}},
        {"no_ask", {"id"}},
        {"cannot_ask", {"came_by"}},
        {"unknown_source", {"id"}},
        {"unknown_app", {"id"}},
        {"no_address", {}},
        {"unknown_link", {"id"}},
        {"not_ready", {}},
        {"device_too_new", {"until"}},
        {"not_a_link", {}},
        {"changed_identity", {"computer"}},
        {"pairing_input", {}},
        {"out_of_range", {"field"}},
        {"no_account", {}},
        {"nothing_open", {"name"}},
        {"no_such_id", {}},
        {"that_is_you", {}},
        {"already_friends", {"id"}},
        {"rate_limited", {}},
        {"unknown_request", {"id"}},
        {"words_mismatch", {}},
        {"unknown_friend", {"id"}},
        {"unknown_invite", {"id"}},
        {"unknown_squad", {"id"}},
        {"unknown_device", {"id"}},
        {"unknown_computer", {"id"}},
        {"unknown_share", {"id"}},
        {"offline", {}},
        {"full", {"what"}},
        {"not_creator", {}},
        {"control_wait", {"until"}},
        {"bad_proof", {}},
        {"invalid_name", {}},
        {"signed_out", {}},
        {"server", {"code"}},
        {"no_server", {}},
        {"nothing_kept", {}},
        {"clips_off", {}},
        {"unknown_clip", {"id"}},
        {"too_short", {"have_ms", "min_ms"}},
        {"clip_file", {"reason"}},
        {"no_memory", {"mb"}},
        {"own_devices_only", {}},
        {"talk_through_off", {}},
        {"point_and_draw_off", {}},
        {"not_for_squad", {}},
        {"over_budget", {}},
    };
    const Catalogue catalogue = schema::catalogue();
    const auto& errors = catalogue.errors();
    ASSERT_EQ(errors.size(), 55u);
    ASSERT_EQ(std::size(want), 55u);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].code, want[i].code) << "row " << i + 1;
        EXPECT_EQ(errors[i].params, want[i].params) << errors[i].code;
        EXPECT_FALSE(errors[i].doc.empty()) << errors[i].code;
    }
}

// --- value shapes -------------------------------------------------------------------

/// A device value as this program publishes it: watching (Auto bandwidth left out),
/// what it can show, whether the Player is there, and a sign-in with a pending code.
Value device_value() {
    // The base value for the shape tests, most of which change one thing in it. Of DeviceRoot's
    // eight fields four stand here; notifications, sound_unlocked, preferences and manages are
    // left out, so a pass also shows that these may be missing.
    return schema_map_of({
        {"watching", schema_map_of({{"resolution", "auto"},
                             {"other_screen_shapes", "fit"},
                             {"codec", "auto"},
                             {"start_full_screen", false},
                             {"show_stats", false},
                             {"send_microphone", true},
                             {"system_keys", "controlling"},
                             {"let_go_with", "default"}})},
        {"can_show", schema_map_of({{"codecs", Value(List{"h264", "hevc"})}})},
        {"player_installed", true},
        {"sign_in", schema_map_of({{"account", "123456"},
                            {"linking", schema_map_of({{"account", "654321"},
                                                {"words", Value(List{"amber", "river"})},
                                                {"expires_at", 1700000000000},
                                                {"state", "waiting"}})},
                            {"joins_at", 1700000100000}})},
    });
}

/// `value` with the item at `path` replaced (or added) by `item`.
Value schema_with(Value value, const Path& path, Value item) {
    // The path needs at least one item, and its parent must already be a map in the value. For
    // Path{"colour"} the parent is the root itself. The value comes in by value, so the caller's
    // own stays as it was.
    Value* at = value.at_path_mut(*path.parent());
    at->as_map().insert_or_assign(path.back(), std::move(item));
    return value;
}

TEST(ConformsTest, ADeviceValueOfThePublishedShapePasses) {
    const Catalogue catalogue = schema::catalogue();
    const auto checked = schema::conforms(catalogue, "DeviceRoot", device_value());
    // The streamed message is evaluated only when the check fails, which matters here: error() may
    // be read only when there is no value.
    EXPECT_TRUE(checked.has_value()) << checked.error();
    // Without a sign-in context, and with an empty sign-in: still the shape.
    Value bare = device_value();
    // Absent and empty are separate cases: first the key is gone, then it is back with an empty
    // map, whose own fields may all be missing.
    bare.as_map().erase("sign_in");
    EXPECT_TRUE(schema::conforms(catalogue, "DeviceRoot", bare).has_value());
    EXPECT_TRUE(schema::conforms(catalogue, "DeviceRoot", schema_with(bare, Path{"sign_in"}, Value(Map{}))).has_value());
}

// The error text gives the place first, with record fields joined by dots and list items by an
// index from zero, then what was expected and what was found. The 5 in {"h264", 5} is thus
// reported as can_show.codecs[1]. A null does not count as a missing optional: to say there is
// none, the key is left out.
TEST(ConformsTest, AnUnknownKeyOrAWrongKindFails) {
    const Catalogue catalogue = schema::catalogue();
    struct Case {
        const char* name;
        Path path;
        Value item;
        const char* error;
    };
    const Case cases[] = {
        {"unknown key at the root", Path{"colour"}, "blue", "colour: unknown key"},
        {"unknown key inside a record", Path{"watching", "volume"}, 3, "watching.volume: unknown key"},
        {"text where a bool goes", Path{"player_installed"}, "yes", "player_installed: bool expected, text found"},
        {"int inside a list of texts", Path{"can_show", "codecs"}, Value(List{"h264", 5}),
         "can_show.codecs[1]: text expected, int found"},
        {"text where a list goes", Path{"sign_in", "linking", "words"}, "amber river",
         "sign_in.linking.words: list expected, text found"},
        {"null for an optional", Path{"sign_in", "account"}, Value(), "sign_in.account: text expected, null found"},
        {"a record as text", Path{"can_show"}, "h264", "can_show: a map (CanShow) expected, text found"},
    };
    for (const Case& c : cases) {
        const auto checked = schema::conforms(catalogue, "DeviceRoot", schema_with(device_value(), c.path, c.item));
        // A value that passes has no error() to read, so an unexpected pass stops the whole test
        // here instead of going on.
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
    EXPECT_FALSE(schema::conforms(catalogue, "NoSuchType", Value(Map{})).has_value());
}

// A variant travels as its bare name, or as a map with the name under "kind" and its fields beside
// it. The fields may be missing, so "denied" passes as text as well as with a code, but a code
// beside the kind "playing" fails because that variant has no such field.
TEST(ConformsTest, EnumsAreTextsOrMapsOfTheirVariantAndRowsHoldTheirIds) {
    const Catalogue catalogue = schema::catalogue();
    struct Case {
        const char* name;
        const char* type;
        Value value;
        bool passes;
    };
    const Value denied = schema_map_of({{"kind", "denied"}, {"code", "not_hosting"}});
    const Case cases[] = {
        {"a plain variant as text", "Phase", "playing", true},
        {"a variant with its field", "Phase", denied, true},
        {"a variant with fields, none present, as text", "Phase", "denied", true},
        {"no such variant", "Phase", "paused", false},
        {"no such variant as kind", "Phase", schema_map_of({{"kind", "paused"}}), false},
        {"a field of another variant", "Phase", schema_map_of({{"kind", "playing"}, {"code", "x"}}), false},
        {"a field of the wrong kind", "Phase", schema_map_of({{"kind", "denied"}, {"code", 5}}), false},
        {"a map without kind", "Phase", schema_map_of({{"code", "x"}}), false},
        {"an int", "Level", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(schema::conforms(catalogue, c.type, c.value).has_value(), c.passes) << c.name;
    }

    const auto session = [](const char* id) {
        return schema_map_of({{"id", id}, {"target", schema_map_of({{"computer", "Studio"}})}, {"phase", "playing"},
                       {"level", "controller"}, {"may_ask", Value(List{"mouse_and_keys", "point_and_draw"})},
                       {"came_by", "friend"}, {"source_size", schema_map_of({{"width", 1920}, {"height", 1080}})}});
    };
    Rows good;
    // The key and the row are given separately, and conforms compares the key with the id inside:
    // p1 with p1 passes, while p1 with p2 fails though the row is otherwise the same.
    good.push("p1", session("p1"));
    EXPECT_TRUE(schema::conforms(catalogue, "SessionRoot", schema_map_of({{"sessions", Value(good)}})).has_value());
    Rows other_id;
    other_id.push("p1", session("p2"));
    EXPECT_FALSE(schema::conforms(catalogue, "SessionRoot", schema_map_of({{"sessions", Value(other_id)}})).has_value());
    Rows bad_ask;
    // watch_only is a variant of Level but not of AskFor, so the list item is refused for its
    // value and not for its kind: it is still a text.
    bad_ask.push("p1", schema_with(session("p1"), Path{"may_ask"}, Value(List{"watch_only"})));
    EXPECT_FALSE(schema::conforms(catalogue, "SessionRoot", schema_map_of({{"sessions", Value(bad_ask)}})).has_value());
}

// --- what the model takes -----------------------------------------------------------

/// A catalogue of one domain "d" whose root hides while-open fields at several depths.
Catalogue while_open_catalogue() {
    Catalogue catalogue;
    const auto field = [](const char* name, TypeRef type) { return FieldDef{name, "", std::move(type)}; };
    // Root names Inner, Item and Choice before they are added. A reference holds only the name, so
    // the order of the add_type calls matters to order() and not to a later lookup.
    catalogue.add_type(TypeDef::record(
        "Root", "",
        {
            field("direct", TypeRef::while_open(TypeRef::text())),
            field("maybe", TypeRef::optional(TypeRef::named("Inner"))),
            field("twice", TypeRef::optional(TypeRef::optional(TypeRef::named("Inner")))),
            field("listed", TypeRef::list(TypeRef::named("Inner"))),
            field("table", TypeRef::rows(TypeRef::named("Item"))),
            field("mine", TypeRef::caller_only(TypeRef::named("Inner"))),
            field("choice", TypeRef::named("Choice")),
            field("plain", TypeRef::integer()),
        }));
    // The optional goes around the while-open type, so the walk has to open an optional before it
    // meets the mark; name is plain and must not be reported.
    catalogue.add_type(TypeDef::record("Inner", "",
                                       {
                                           field("deep", TypeRef::optional(TypeRef::while_open(TypeRef::text()))),
                                           field("name", TypeRef::text()),
                                       }));
    catalogue.add_type(TypeDef::record("Item", "",
                                       {field("id", TypeRef::text()),
                                        field("hidden", TypeRef::while_open(TypeRef::text()))}));
    catalogue.add_type(TypeDef::enumeration(
        "Choice", "", {schema::VariantDef{"one", "", {field("inside", TypeRef::while_open(TypeRef::text()))}}}));
    schema::DomainSpec domain;
    domain.name = "d";
    domain.root = "Root";
    catalogue.add_domain(domain);
    return catalogue;
}

// An optional adds no step to the path: maybe is opened once and twice two times, and both give
// just their field name and "deep". The fields listed, table, mine and choice lead to while-open
// fields too, but through a list, rows, a caller-only mark and an enumeration, so they are left
// out.
TEST(DomainSpecsTest, TheWhileOpenWalkEntersRecordsAndOptionalsOnly) {
    const auto specs = schema::domain_specs(while_open_catalogue(), {});
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].watched, (std::vector<Path>{Path{"direct"}, Path{"maybe", "deep"}, Path{"twice", "deep"}}));
}

TEST(DomainSpecsTest, HeadersBecomeTheModelsDomainSpecs) {
    const Catalogue catalogue = schema::catalogue();
    // One list of lacking abilities is given for all domains, and each takes only those it
    // defines. So session keeps "microphone", while social, which has neither, ends with an empty
    // list.
    const std::vector<std::string> lacking{"microphone", "marks"};
    const auto specs = schema::domain_specs(catalogue, lacking);
    ASSERT_EQ(specs.size(), 4u);
    std::vector<std::string> names;
    for (const auto& spec : specs) names.push_back(spec.name);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "session", "social", "device"}));

    const DomainSpec& session = specs[1];
    EXPECT_EQ(session.version, 1);
    EXPECT_EQ(session.lacking, (std::vector<std::string>{"microphone"}));  // "marks" is no session ability
    // The part is listed although the ability is lacking; the lacking list only names it. It
    // covers no paths, just one command, which points back to it through its own part.
    ASSERT_EQ(session.parts.size(), 1u);
    EXPECT_EQ(session.parts[0].name, "microphone");
    EXPECT_TRUE(session.parts[0].paths.empty());
    EXPECT_EQ(session.parts[0].commands, (std::vector<std::string>{"session.set_microphone"}));
    ASSERT_EQ(session.commands.size(), 4u);
    EXPECT_EQ(session.commands[3].name, "session.set_microphone");
    EXPECT_EQ(session.commands[3].part, std::optional<std::string>("microphone"));
    EXPECT_FALSE(session.commands[0].part.has_value());

    const DomainSpec& social = specs[2];
    std::vector<std::string> hidden, durable;
    for (const auto& command : social.commands) {
        if (command.hidden) hidden.push_back(command.name);
    }
    for (const auto& moment : social.moments) {
        if (moment.durable) durable.push_back(moment.kind);
    }
    EXPECT_EQ(hidden, (std::vector<std::string>{"squad.clip"}));
    EXPECT_EQ(durable, (std::vector<std::string>{"friend.asked", "invite.arrived", "device.added", "squad.removed",
                                                 "squad.answered"}));
    EXPECT_TRUE(social.lacking.empty());

    const DomainSpec& device = specs[3];
    // These are the four DeviceRoot fields that device_value leaves out: the schema knows them,
    // but the model is told that they are absent.
    EXPECT_EQ(device.absent,
              (std::vector<Path>{Path{"notifications"}, Path{"sound_unlocked"}, Path{"preferences"}, Path{"manages"}}));
    EXPECT_TRUE(device.watched.empty());
    EXPECT_EQ(schema::domain_specs(catalogue, {})[1].lacking, std::vector<std::string>{});
}

/// A model with the catalogue's four domains registered as the program does at start.
Model schema_model_of(const std::vector<std::string>& lacking) {
    Model model;
    // The list returned by domain_specs lives until the loop ends, so each spec can be moved out
    // of it into the model.
    for (DomainSpec& spec : schema::domain_specs(schema::catalogue(), lacking)) {
        EXPECT_TRUE(model.register_domain(std::move(spec)));
    }
    return model;
}

// Moments and facts are open to the full, but paths stay empty, so a test that wants to grant a
// domain's values has to add patterns for it.
Grant grant_with(std::vector<std::string> commands) {
    Grant grant;
    grant.person = "owner";
    grant.commands = std::move(commands);
    grant.moments = {"*"};
    grant.facts = {"*"};
    return grant;
}

TEST(ModelIntakeTest, TheDeviceDomainAnnouncesOnlyWhatThisProgramServes) {
    Model model = schema_model_of({"microphone"});
    Grant grant = grant_with({"*"});
    // Only device gets paths, yet session and social are found in the record below: granted
    // commands, moments and facts are enough for a domain to be announced.
    grant.paths.emplace_back("device", std::vector<Pattern>{*Pattern::parse("*")});
    const ModelRecord::Domains record = model.domains_record(grant);
    const auto device = std::find_if(record.domains.begin(), record.domains.end(),
                                     [](const DomainHeader& h) { return h.name == "device"; });
    ASSERT_NE(device, record.domains.end());
    EXPECT_EQ(device->version, 1);
    EXPECT_EQ(device->commands, (std::vector<std::string>{"watching.set", "device.enter_code", "device.stop_linking",
                                                          "device.make_account", "device.recover"}));
    EXPECT_EQ(device->absent,
              (std::vector<std::string>{"notifications", "sound_unlocked", "preferences", "manages"}));
    EXPECT_TRUE(device->moments.empty());
    EXPECT_TRUE(device->facts.empty());

    const auto session = std::find_if(record.domains.begin(), record.domains.end(),
                                      [](const DomainHeader& h) { return h.name == "session"; });
    ASSERT_NE(session, record.domains.end());
    // Session has four commands; set_microphone belongs to the lacking microphone ability, so
    // three are announced.
    EXPECT_EQ(session->commands,
              (std::vector<std::string>{"session.join", "session.leave", "session.set_controls"}));
    const auto social = std::find_if(record.domains.begin(), record.domains.end(),
                                     [](const DomainHeader& h) { return h.name == "social"; });
    ASSERT_NE(social, record.domains.end());
    EXPECT_EQ(social->commands.size(), 38u);
    EXPECT_EQ(std::count(social->commands.begin(), social->commands.end(), "squad.clip"), 0);
    EXPECT_EQ(social->moments.size(), 10u);
}

// A check answers with the domain's name or with the error of the check that failed. The grant
// comes before the lookup: participant 2 gets not_allowed for device.manage, while participant 1,
// who may use any command name, gets unknown_command. A lacking ability gives absent with the
// ability as its path, so it can be told apart from a command that is not served.
TEST(ModelIntakeTest, CommandsAreCheckedAgainstTheCatalogueMarks) {
    Model model = schema_model_of({"microphone"});
    ASSERT_TRUE(model.add_participant(1, grant_with({"*"})));
    ASSERT_TRUE(model.add_participant(2, grant_with({"session.*", "social.*"})));
    // This brings the device domain to revision 1, the number the last two cases rely on: if_rev 0
    // is stale and is answered with rev 1, while if_rev 1 passes.
    model.set_value("device", schema_map_of({{"player_installed", true}}));
    (void)model.take_outbox();

    struct Case {
        const char* name;
        ParticipantId who;
        const char* command;
        std::optional<std::uint64_t> if_rev;
        std::expected<std::string, CommandError> want;
    };
    const auto error = [](const char* code, const char* key, Value param) {
        Map params;
        params.emplace(key, std::move(param));
        return std::unexpected(CommandError{code, std::move(params)});
    };
    const Case cases[] = {
        {"a served device command", 1, "watching.set", std::nullopt, "device"},
        {"a social command", 1, "account.sign_out", std::nullopt, "social"},
        {"a session command", 1, "session.leave", std::nullopt, "session"},
        {"not served here", 1, "device.manage", std::nullopt, error("unknown_command", "name", "device.manage")},
        {"the grant is checked first", 2, "device.manage", std::nullopt, error("not_allowed", "what", "device.manage")},
        {"a lacking ability", 1, "session.set_microphone", std::nullopt, error("absent", "path", "microphone")},
        {"the social command not served", 1, "squad.clip", std::nullopt,
         error("unknown_command", "name", "squad.clip")},
        {"no such command", 1, "device.fly", std::nullopt, error("unknown_command", "name", "device.fly")},
        {"a stale revision", 1, "watching.set", 0, error("changed", "rev", 1)},
        {"the current revision", 1, "watching.set", 1, "device"},
    };
    for (const Case& c : cases) EXPECT_EQ(model.check_command(c.who, c.command, c.if_rev), c.want) << c.name;

    // With the ability, the microphone command is announced and passes.
    Model able = schema_model_of({});
    ASSERT_TRUE(able.add_participant(1, grant_with({"*"})));
    EXPECT_EQ(able.check_command(1, "session.set_microphone", std::nullopt), "session");
}

/// Every text of the catalogue that must stay in the program.
std::vector<std::string> kept_texts(const Catalogue& catalogue) {
    // Names that a Domains record does announce, such as those of domains, commands and moments,
    // are not gathered. What is gathered are docs, titles, descriptions and the names of root,
    // argument, answer and data types.
    std::vector<std::string> texts;
    for (const auto& [name, def] : catalogue.types()) {
        texts.push_back(def.doc);
        for (const auto& field : def.fields()) texts.push_back(field.doc);
        for (const auto& variant : def.variants()) {
            texts.push_back(variant.doc);
            for (const auto& field : variant.fields) texts.push_back(field.doc);
        }
    }
    for (const auto& domain : catalogue.domains()) {
        texts.push_back(domain.title);
        texts.push_back(domain.description);
        texts.push_back(domain.root);
        for (const auto& command : domain.commands) {
            texts.push_back(command.doc);
            texts.push_back(command.args.to_text());
            texts.push_back(command.answer.to_text());
        }
        for (const auto& moment : domain.moments) {
            texts.push_back(moment.doc);
            texts.push_back(moment.data.to_text());
        }
        for (const auto& ability : domain.abilities) texts.push_back(ability.doc);
    }
    for (const auto& error : catalogue.errors()) texts.push_back(error.doc);
    // An empty text is found at position 0 of any string, so leaving one in would make the search
    // below fail at once.
    std::erase_if(texts, [](const std::string& text) { return text.empty(); });
    return texts;
}

TEST(ModelIntakeTest, NoDomainsRecordCarriesADocTextTitleOrTypeName) {
    const Catalogue catalogue = schema::catalogue();
    const std::vector<std::string> texts = kept_texts(catalogue);
    // The search below would prove little with a short list and nothing with an empty one, so a
    // minimum is set for it.
    ASSERT_GT(texts.size(), 300u);
    const std::vector<std::string> none, microphone{"microphone"};
    for (const std::vector<std::string>* lacking : {&none, &microphone}) {
        Model model = schema_model_of(*lacking);
        Grant grant = grant_with({"*"});
        for (const char* domain : {"host", "session", "social", "device"}) {
            grant.paths.emplace_back(domain, std::vector<Pattern>{*Pattern::parse("*")});
        }
        const ModelRecord::Encoded encoded = ModelRecord(model.domains_record(grant)).encode();
        const std::string_view bytes(reinterpret_cast<const char*>(encoded.body.data()), encoded.body.size());
        // A known command name must be found first. If the body could not be searched as plain
        // text, the checks below would pass without having looked at anything.
        ASSERT_NE(bytes.find("watching.set"), std::string_view::npos);
        // This searches for a piece of text anywhere in the body, so a doc or type name that is
        // also part of an announced name would fail as well.
        for (const std::string& text : texts) EXPECT_EQ(bytes.find(text), std::string_view::npos) << text;
    }
}

}  // namespace
}  // namespace brindlet_model
