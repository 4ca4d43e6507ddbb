/*
 * Checks how loosely typed values become settings, enum words, sound modes and text lists, and how
 * schema entries are put together. The table tests reduce a read to one short text, either "ok"
 * plus what was read or the error's own text, so good and bad inputs share a table. Settings are
 * read from an argument map under the key "setting", and an inner failure comes out with the path
 * of the field that caused it. Further tests compare whole values, to show that fields arrive
 * intact and not merely that the kind was recognised. The schema tests cover the joining of doc
 * text and the rule that a type name enters a catalogue once.
 */
#include "brindlet_model/enums.hpp"
#include "brindlet_model/schema.hpp"
#include "brindlet_model/setting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_model {
namespace {

// Values convert on their way into the pair, which lets the cases write {"on", true} directly.
// Assignment through m[k] means a repeated key would keep its last value.
Map setting_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map m;
    for (const auto& [k, v] : items) m[k] = v;
    return m;
}

// Passing Value() yields a map that has the key but holds null, which is a different input from
// having no arguments at all.
Value args_with(Value setting) { return Value(setting_map_of({{"setting", std::move(setting)}})); }

// "ok <kind name>" or the failure's text.
std::string read_setting(const Value& args) {
    auto got = Setting::from_value(args);
    return got ? "ok " + std::string(got->kind_name()) : got.error().to_text();
}

struct SettingCase {
    const char* name;
    Value args;
    std::string expected;
};

TEST(SettingFromValue, ReadsOrNamesTheFirstBadField) {
    const Value two_apps = Value(List{Value("a"), Value("b")});
    // A setting given as plain text stands for a map with only that kind: "hdr" therefore fails on
    // its missing "on", while "best_picture" passes because its fields are optional. An unknown
    // kind is blamed on "setting", but a kind that is missing or not text on "setting.kind". Where
    // several fields are bad the reading order decides: with a size of {"height": 1080} and an fps
    // of "x", the answer is setting.size.width and fps is never named.
    const std::vector<SettingCase> cases{
        {"no arguments", Value(), "bad field setting"},
        {"arguments not a map", Value(List{}), "bad field setting"},
        {"setting null", args_with(Value()), "bad field setting"},
        {"setting an int", args_with(Value(3)), "bad field setting"},
        {"text kind with required field", args_with(Value("hdr")), "bad field setting.on"},
        {"text kind with only optional fields", args_with(Value("best_picture")), "ok best_picture"},
        {"unknown kind", args_with(Value("hdr_on")), "bad field setting"},
        {"empty kind", args_with(Value("")), "bad field setting"},
        {"kind differs in case", args_with(Value(setting_map_of({{"kind", "HDR"}, {"on", true}}))), "bad field setting"},
        {"map without kind", args_with(Value(setting_map_of({{"on", true}}))), "bad field setting.kind"},
        {"map with int kind", args_with(Value(setting_map_of({{"kind", 8}, {"on", true}}))), "bad field setting.kind"},
        {"boolean of wrong case", args_with(Value(setting_map_of({{"kind", "hdr"}, {"on", 1}}))), "bad field setting.on"},
        {"boolean", args_with(Value(setting_map_of({{"kind", "hdr"}, {"on", false}}))), "ok hdr"},
        {"id read before on", args_with(Value(setting_map_of({{"kind", "person_clipboard"}}))), "bad field setting.id"},
        {"on after id", args_with(Value(setting_map_of({{"kind", "person_clipboard"}, {"id", "p1"}}))),
         "bad field setting.on"},
        {"size before fps",
         args_with(Value(setting_map_of({{"kind", "best_picture"}, {"size", Value(setting_map_of({{"height", 1080}}))}, {"fps", "x"}}))),
         "bad field setting.size.width"},
        {"fps of wrong case", args_with(Value(setting_map_of({{"kind", "best_picture"}, {"fps", "60"}}))),
         "bad field setting.fps"},
        {"enum mode as map without kind",
         args_with(Value(setting_map_of({{"kind", "sign_mode"}, {"mode", Value(setting_map_of({{"x", 1}}))}}))),
         "bad field setting.mode.kind"},
        {"enum mode with unknown word", args_with(Value(setting_map_of({{"kind", "reach"}, {"mode", "everywhere"}}))),
         "bad field setting.mode"},
        {"enum mode missing", args_with(Value("this_window")), "bad field setting.mode"},
        {"controller", args_with(Value(setting_map_of({{"kind", "controller_games_see"}, {"controller", "dualsense"}}))),
         "ok controller_games_see"},
        {"apps with an int", args_with(Value(setting_map_of({{"kind", "apps_guests_may_use"}, {"apps", Value(List{1})}}))),
         "bad field setting.apps"},
        {"apps absent", args_with(Value("apps_guests_never_hear")), "ok apps_guests_never_hear"},
        {"ms required", args_with(Value("pause_guests")), "bad field setting.ms"},
        {"optional text of wrong case", args_with(Value(setting_map_of({{"kind", "sound_device"}, {"id", 4}}))),
         "bad field setting.id"},
        {"name", args_with(Value(setting_map_of({{"kind", "name"}, {"value", "Desk"}}))), "ok name"},
        {"apps given", args_with(Value(setting_map_of({{"kind", "apps_guests_may_use"}, {"apps", two_apps}}))),
         "ok apps_guests_may_use"},
    };
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    for (const auto& c : cases) EXPECT_EQ(read_setting(c.args), c.expected) << c.name;
}

// Ties a kind's number to its index in kind_names, so reordering that table without the matching
// kinds fails here.
TEST(SettingFromValue, KindNumberIsTheTablePosition) {
    // Every kind with its fields given reads as the kind of its own number.
    Map all{{"value", "n"},  {"mode", "nowhere"}, {"on", true},         {"id", "p"},       {"ms", 5},
            {"controller", "generic"}, {"apps", Value(List{})}};
    for (std::size_t i = 0; i < Setting::kind_names.size(); ++i) {
        // Works on a copy, because the mode is overwritten for some kinds and the map is then
        // moved away. The fields a kind has no use for stay in and must not disturb the read.
        Map m = all;
        std::string_view name = Setting::kind_names[i];
        m["kind"] = Value(name);
        // The three `mode` kinds take different words.
        if (name == "sign_mode") m["mode"] = "while_watched";
        // Only one of these replacements can apply per round; "reach" keeps the shared "nowhere".
        if (name == "this_window") m["mode"] = "shown";
        if (name == "screen_for_devices") m["mode"] = "only_theirs";
        // Moving m is fine here: name views the entry in the kind table, not the map, so the
        // messages below can still print it.
        auto got = Setting::from_value(args_with(Value(std::move(m))));
        ASSERT_TRUE(got) << name << ": " << got.error().to_text();
        EXPECT_EQ(got->kind(), i) << name;
        EXPECT_EQ(got->kind_name(), name);
    }
}

TEST(SettingFromValue, FieldsCarryTheirValues) {
    // Plain text leaves both optional fields unset, which must equal a default-built BestPicture.
    auto best = Setting::from_value(args_with(Value("best_picture")));
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, Setting(setting::BestPicture{}));

    auto sized = Setting::from_value(args_with(Value(setting_map_of(
        {{"kind", "best_picture"}, {"size", Value(setting_map_of({{"width", 1920}, {"height", 1080}}))}, {"fps", 60}}))));
    ASSERT_TRUE(sized);
    EXPECT_EQ(*sized, Setting(setting::BestPicture{Size{1920, 1080}, 60}));

    auto clip = Setting::from_value(args_with(Value(setting_map_of({{"kind", "person_clipboard"}, {"id", "p2"}, {"on", true}}))));
    ASSERT_TRUE(clip);
    EXPECT_EQ(*clip, Setting(setting::PersonClipboard{"p2", true}));

    // The mode may itself be a map with a kind, and reads the same as the bare word would.
    auto mode = Setting::from_value(
        args_with(Value(setting_map_of({{"kind", "screen_for_devices"}, {"mode", Value(setting_map_of({{"kind", "at_their_size"}}))}}))));
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, Setting(setting::ScreenForDevices{ScreenMode::AtTheirSize}));

    auto apps = Setting::from_value(
        args_with(Value(setting_map_of({{"kind", "apps_guests_never_hear"}, {"apps", Value(List{"x", "y"})}}))));
    ASSERT_TRUE(apps);
    EXPECT_EQ(*apps, Setting(setting::AppsGuestsNeverHear{{"x", "y"}}));
}

// The read is held as a function because the cases call readers for different enum types;
// returning text lets them sit in one table.
struct EnumCase {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
};

template <typename E>
std::string read_word(const Value& v) {
    // The value is turned back into its word, so "ok 4s" vouches for both the reader and
    // enum_word.
    auto got = deserialize<E>(v);
    return got ? "ok " + std::string(enum_word(*got)) : got.error().to_text();
}

// Apps are appended in order and the id only when it is not empty, so {"kind": "all_but", "apps":
// ["a", "b"]} gives "ok all_but a b". A bare "ok none" thus also shows that no app or id was
// picked up.
std::string read_sound(const Value& v) {
    auto got = SoundMode::from_value(v);
    if (!got) return got.error().to_text();
    std::string out = "ok " + std::string(word(got->kind));
    for (const auto& app : got->apps) out += " " + app;
    if (!got->id.empty()) out += " id=" + got->id;
    return out;
}

TEST(EnumReaders, OneFamilyOfReaders) {
    // Called directly, the readers know no outer field name, so errors speak of the value alone:
    // an unknown word is quoted back as given, and a value that is neither text nor map gives
    // "expected enum". For sound modes, "app" needs an id while "all_but" may omit its apps, and
    // "none" ignores even an id of the wrong case.
    const std::vector<EnumCase> cases{
        {"fade as map", [] { return read_word<Fade>(Value(setting_map_of({{"kind", "4s"}}))); }, "ok 4s"},
        {"fade differing in case", [] { return read_word<Fade>(Value("4S")); }, "unknown variant 4S"},
        {"empty word", [] { return read_word<SignMode>(Value("")); }, "unknown variant "},
        {"map without text kind", [] { return read_word<ThisWindow>(Value(setting_map_of({{"kind", 1}}))); }, "bad field kind"},
        {"other case", [] { return read_word<BeforeJoined>(Value(true)); }, "expected enum"},
        {"null", [] { return read_word<SourceKind>(Value()); }, "expected enum"},
        {"last word", [] { return read_word<GameController>(Value("generic")); }, "ok generic"},
        {"scope", [] { return read_word<Scope>(Value("only_me")); }, "ok only_me"},
        {"scope in case", [] { return read_word<Scope>(Value("Everyone")); }, "unknown variant Everyone"},
        {"reach", [] { return read_word<ReachMode>(Value(setting_map_of({{"kind", "this_network"}}))); }, "ok this_network"},
        {"sound app as text", [] { return read_sound(Value("app")); }, "bad field id"},
        {"sound all_but as text", [] { return read_sound(Value("all_but")); }, "ok all_but"},
        {"sound all_but with apps",
         [] { return read_sound(Value(setting_map_of({{"kind", "all_but"}, {"apps", Value(List{"a", "b"})}}))); },
         "ok all_but a b"},
        {"sound all_but with bad apps",
         [] { return read_sound(Value(setting_map_of({{"kind", "all_but"}, {"apps", "a"}}))); }, "bad field apps"},
        {"sound app with id", [] { return read_sound(Value(setting_map_of({{"kind", "app"}, {"id", "music"}}))); },
         "ok app id=music"},
        {"sound none ignores data", [] { return read_sound(Value(setting_map_of({{"kind", "none"}, {"id", 3}}))); },
         "ok none"},
        {"sound unknown", [] { return read_sound(Value("some")); }, "unknown variant some"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}

TEST(EnumReaders, FieldReadersWrapWithTheFieldName) {
    // Neither value reads, but they fail at different depths. "9s" is itself the bad value, so the
    // field name replaces the inner message; {"x": 1} fails inside on "kind", so the name goes in
    // front and gives when.kind.
    Map args = setting_map_of({{"fade", "9s"}, {"when", Value(setting_map_of({{"x", 1}}))}});
    EXPECT_EQ(read_enum<Fade>(&args, "fade").error().to_text(), "bad field fade");
    EXPECT_EQ(read_enum<ApplyWhen>(&args, "when").error().to_text(), "bad field when.kind");
    EXPECT_EQ(read_enum<Permission>(&args, "which").error().to_text(), "bad field which");
    // A null map pointer counts as a map without the key, giving the same error as the line above.
    EXPECT_EQ(read_enum<Permission>(nullptr, "which").error().to_text(), "bad field which");
    // There are two layers to check: the read succeeds, and the optional inside it is empty
    // because the key is absent.
    auto absent = read_opt_enum<KeptOutOfPicture>(&args, "kept_out_of_picture");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    // Optional covers absence only; a value that is present and bad still fails.
    EXPECT_EQ(read_opt_enum<Fade>(&args, "fade").error().to_text(), "bad field fade");
}

TEST(EnumReaders, SoundModeWritesWhatItReads) {
    // One mode without data, one with apps and one with an id, so both data fields make the trip
    // out and back.
    for (const SoundMode& mode : {SoundMode{SoundMode::Kind::All, {}, {}},
                                  SoundMode{SoundMode::Kind::AllBut, {"a", "b"}, {}},
                                  SoundMode{SoundMode::Kind::App, {}, "x"}}) {
        auto back = SoundMode::from_value(mode.to_value());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, mode);
    }
}

TEST(ReadTextList, Cases) {
    struct Case {
        const char* name;
        Value value;
        std::string expected;
    };
    // Null counts as an empty list, while text or a map is refused. One item of the wrong case
    // fails the whole list instead of being skipped.
    const std::vector<Case> cases{
        {"null", Value(), "ok"},
        {"texts in order", Value(List{"b", "a"}), "ok b a"},
        {"an int inside", Value(List{"a", 1}), "expected str"},
        {"a text", Value("a"), "expected list"},
        {"a map", Value(Map{}), "expected list"},
    };
    for (const auto& c : cases) {
        auto got = read_text_list(c.value);
        std::string text = "ok";
        if (got) {
            for (const auto& t : *got) text += " " + t;
        } else {
            text = got.error().to_text();
        }
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(Schema, DocTrimsAndJoins) {
    // Each part is trimmed at both ends, tabs and newlines included, before a single space joins
    // them.
    EXPECT_EQ(schema::doc("  one  ", "\ttwo\n"), "one two");
    EXPECT_EQ(schema::doc("a", "b", "c", "d", "e", " f "), "a b c d e f");
    EXPECT_EQ(schema::doc("   "), "");
}

TEST(Schema, ScopeEntryIsAddedOnce) {
    Catalogue catalogue;
    EXPECT_TRUE(schema::scope_type(catalogue));
    const schema::TypeDef* scope = catalogue.find_type("Scope");
    // Must stop on null, as the lines below read through the pointer.
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->doc, "Who can connect: Off · Only me · Everyone.");
    const std::vector<schema::VariantDef> variants{
        {"off", "\"Nobody can connect, not even your devices.\"", {}},
        {"only_me", "\"Only your own devices connect.\"", {}},
        {"everyone", "\"Friends and people with your link join without asking.\"", {}},
    };
    // Copied into a vector so that order and content are compared in one step with the expected
    // list.
    EXPECT_EQ(std::vector<schema::VariantDef>(scope->variants().begin(), scope->variants().end()), variants);

    // A second entry of the same name is dropped; the first stays.
    EXPECT_FALSE(catalogue.add_type(schema::TypeDef::enumeration("Scope", "other", {})));
    // The refused entry must leave no trace: the count stays at one and the doc is still the first
    // one, not "other".
    EXPECT_EQ(catalogue.types().size(), 1u);
    EXPECT_EQ(catalogue.find_type("Scope")->doc, scope->doc);
    // A different name is accepted, which shows that the refusal above was about the name.
    EXPECT_TRUE(catalogue.add_type(schema::TypeDef::enumeration("Fade", "", {})));
    EXPECT_EQ(catalogue.types().size(), 2u);
}

}  // namespace
}  // namespace brindlet_model
