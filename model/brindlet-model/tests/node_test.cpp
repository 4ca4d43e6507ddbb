/*
 * Checks the functions that read typed fields out of an argument map, and the error texts they
 * give. Each table row pairs an argument value with a small function that calls one node::read_
 * function and renders its result as text, so readers of many different types fit in one table and
 * compare as strings. The remaining tests cover how an error changes when it is wrapped in an
 * outer field, and the fixed words and number of some enumeration values.
 */
#include "brindlet_model/node.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

// Lets a row write its map inline and nest maps as values. Assignment by key means a repeated name
// would keep its last value.
Map node_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map m;
    for (const auto& [k, v] : items) m[k] = v;
    return m;
}

// Renders a reader's outcome as one comparable text: "ok <value>" or the error text.
template <typename T>
std::string outcome(const node::Read<T>& r, std::function<std::string(const T&)> show) {
    // The "ok " prefix keeps values and errors apart: a text field holding "bad field id" would
    // render as "ok bad field id".
    return r ? "ok " + show(*r) : r.error().to_text();
}

// An absent value reads "none", just as the text "none" would, so rows should not use that word as
// a present value.
std::string show_opt_text(const std::optional<std::string>& t) { return t ? *t : "none"; }
// Works for any enumeration that has a word() function; the explicit std::string gives both arms
// of the conditional one type.
template <typename E>
std::string show_opt_enum(const std::optional<E>& e) {
    return e ? std::string(word(*e)) : "none";
}

struct Case {
    const char* name;
    Value args;  // the arguments value; Null stands for no map at all
    // Gets a null pointer when the arguments are not a map, so each reader must cope with having
    // no map at all.
    std::function<std::string(const Map*)> read;
    std::string expected;
};

// Returns a closure that outlives this call and holds just the pointer to the field name. The
// tables pass string literals, which stay valid; a temporary string's c_str() would not.
auto text_reader(const char* field) {
    return [field](const Map* a) { return outcome<std::string>(node::read_text(a, field), [](auto& s) { return s; }); };
}
// Keeps three results apart: true, false and none. A missing field, a null and a missing map all
// give none, not an error.
auto opt_bool_reader(const char* field) {
    return [field](const Map* a) {
        return outcome<std::optional<bool>>(node::read_opt_bool(a, field),
                                            [](auto& b) { return b ? (*b ? "true" : "false") : "none"; });
    };
}
// A level is required, so unlike the optional readers this one turns null or missing into an
// error.
auto level_reader(const char* field) {
    return [field](const Map* a) {
        return outcome<Level>(node::read_level(a, field), [](auto& l) { return std::string(word(l)); });
    };
}
// Ends each element with a semicolon, so both count and order show: two entries give
// "[point_and_draw;controller;]" and an empty or missing list gives "[]". One bad element fails
// the whole list.
auto may_ask_reader() {
    return [](const Map* a) {
        return outcome<std::vector<AskFor>>(node::read_may_ask(a), [](auto& list) {
            std::string s = "[";
            for (AskFor x : list) s += std::string(word(x)) + ";";
            return s + "]";
        });
    };
}
// Renders on, problem and heard in that order, for example "off,muted,heard". Within a microphone
// record, on and heard are required and problem may be missing; the record as a whole may be
// missing or null.
auto microphone_reader() {
    return [](const Map* a) {
        return outcome<std::optional<Microphone>>(node::read_microphone(a), [](auto& m) {
            // Spelled as std::string because the return statements of a lambda without a declared
            // type must all agree on one.
            if (!m) return std::string("none");
            return std::string(m->on ? "on" : "off") + "," + show_opt_text(m->problem) + "," +
                   (m->heard ? "heard" : "unheard");
        });
    };
}
// The length prints with its sign, so the row with -5 shows that the reader checks the type and
// leaves the range to its caller. Both length_s and clips must be there once the record is.
auto rewind_reader() {
    return [](const Map* a) {
        return outcome<std::optional<SessionRewind>>(node::read_rewind(a), [](auto& r) {
            return r ? std::to_string(r->length_s) + (r->clips ? ",clips" : ",noclips") : std::string("none");
        });
    };
}
// Prints width and height as "1920x1080". A record missing either part is an error naming that
// part, while a missing record is none.
auto size_reader(const char* field) {
    return [field](const Map* a) {
        return outcome<std::optional<Size>>(node::read_size(a, field), [](auto& s) {
            return s ? std::to_string(s->width) + "x" + std::to_string(s->height) : std::string("none");
        });
    };
}

// Covers each reader with good, null, missing and wrongly typed input as far as they matter for
// it. A fault inside a nested record is named by its dotted path, such as microphone.heard; a
// field that is itself of the wrong kind is named alone, such as microphone.
TEST(NodeTest, ReaderTable) {
    // An enumeration value may also be written as a map whose kind holds the word. The extra key
    // shows that other keys are ignored.
    const Value word_map = Value(node_map_of({{"kind", "controller"}, {"extra", 1}}));
    // Nothing is converted between types: the text "true" is no bool, true is no integer and the
    // text "30" is no length. Words must match exactly, so "Controller" and the empty word fail. A
    // map without a usable kind is reported at level.kind.
    const std::vector<Case> cases = {
        // Scalars.
        {"text of an int", Value(node_map_of({{"id", 5}})), text_reader("id"), "bad field id"},
        {"text present", Value(node_map_of({{"id", "x"}})), text_reader("id"), "ok x"},
        {"text missing", Value(Map{}), text_reader("id"), "bad field id"},
        {"text null", Value(node_map_of({{"id", Value()}})), text_reader("id"), "bad field id"},
        {"text with no map", Value(), text_reader("id"), "bad field id"},
        {"opt text of null", Value(node_map_of({{"t", Value()}})),
         [](const Map* a) { return outcome<std::optional<std::string>>(node::read_opt_text(a, "t"), show_opt_text); },
         "ok none"},
        {"opt bool of null", Value(node_map_of({{"on", Value()}})), opt_bool_reader("on"), "ok none"},
        {"opt bool of text true", Value(node_map_of({{"on", "true"}})), opt_bool_reader("on"), "bad field on"},
        {"opt bool with no map", Value(), opt_bool_reader("on"), "ok none"},
        {"opt bool false", Value(node_map_of({{"on", false}})), opt_bool_reader("on"), "ok false"},
        {"bool missing", Value(Map{}),
         [](const Map* a) { return outcome<bool>(node::read_bool(a, "b"), [](auto& b) { return b ? "t" : "f"; }); },
         "bad field b"},
        {"int any value", Value(node_map_of({{"n", INT64_MIN}})),
         [](const Map* a) {
             // The smallest 64-bit value must come through whole, so the reader may not narrow or
             // clamp it.
             return outcome<std::int64_t>(node::read_int(a, "n"), [](auto& n) { return std::to_string(n); });
         },
         "ok -9223372036854775808"},
        {"opt int of bool", Value(node_map_of({{"n", true}})),
         [](const Map* a) {
             // An optional field forgives absence, not a wrong type: a bool here is an error
             // instead of none or 1.
             return outcome<std::optional<std::int64_t>>(node::read_opt_int(a, "n"),
                                                         [](auto& n) { return n ? std::to_string(*n) : "none"; });
         },
         "bad field n"},
        // Enumerations.
        {"level word", Value(node_map_of({{"level", "controller"}})), level_reader("level"), "ok controller"},
        {"level map with kind", Value(node_map_of({{"level", word_map}})), level_reader("level"), "ok controller"},
        {"level map without kind", Value(node_map_of({{"level", Map{}}})), level_reader("level"), "bad field level.kind"},
        {"level map with int kind", Value(node_map_of({{"level", node_map_of({{"kind", 1}})}})), level_reader("level"),
         "bad field level.kind"},
        {"level capitalised", Value(node_map_of({{"level", "Controller"}})), level_reader("level"), "bad field level"},
        {"level empty word", Value(node_map_of({{"level", ""}})), level_reader("level"), "bad field level"},
        {"level null", Value(node_map_of({{"level", Value()}})), level_reader("level"), "bad field level"},
        {"level int", Value(node_map_of({{"level", 1}})), level_reader("level"), "bad field level"},
        {"came_by", Value(node_map_of({{"came_by", "own_device"}})),
         [](const Map* a) {
             // This reader takes no field name; it looks under came_by itself.
             return outcome<CameBy>(node::read_came_by(a), [](auto& c) { return std::string(word(c)); });
         },
         "ok own_device"},
        {"came_by missing", Value(),
         [](const Map* a) {
             // The arguments are Null here, and a required field then gives the same error as a
             // map that lacks it.
             return outcome<CameBy>(node::read_came_by(a), [](auto& c) { return std::string(word(c)); });
         },
         "bad field came_by"},
        {"route missing", Value(Map{}),
         [](const Map* a) { return outcome<std::optional<Route>>(node::read_route(a), show_opt_enum<Route>); },
         "ok none"},
        {"route relay", Value(node_map_of({{"route", node_map_of({{"kind", "relay"}})}})),
         [](const Map* a) { return outcome<std::optional<Route>>(node::read_route(a), show_opt_enum<Route>); },
         "ok relay"},
        {"ask unknown", Value(node_map_of({{"ask", "everything"}})),
         [](const Map* a) { return outcome<std::optional<AskFor>>(node::read_ask(a), show_opt_enum<AskFor>); },
         "bad field ask"},
        // Lists.
        {"may_ask empty list", Value(node_map_of({{"may_ask", List{}}})), may_ask_reader(), "ok []"},
        {"may_ask missing", Value(), may_ask_reader(), "ok []"},
        {"may_ask in order", Value(node_map_of({{"may_ask", List{"point_and_draw", word_map}}})), may_ask_reader(),
         "ok [point_and_draw;controller;]"},
        {"may_ask second unknown", Value(node_map_of({{"may_ask", List{"controller", "x"}}})), may_ask_reader(),
         "bad field may_ask"},
        {"may_ask element map without kind", Value(node_map_of({{"may_ask", List{Map{}}}})), may_ask_reader(),
         "bad field may_ask.kind"},
        {"may_ask not a list", Value(node_map_of({{"may_ask", "controller"}})), may_ask_reader(), "bad field may_ask"},
        // Nested records.
        {"microphone without problem", Value(node_map_of({{"microphone", node_map_of({{"on", true}, {"heard", false}})}})),
         microphone_reader(), "ok on,none,unheard"},
        {"microphone with problem",
         Value(node_map_of({{"microphone", node_map_of({{"on", false}, {"problem", "muted"}, {"heard", true}})}})),
         microphone_reader(), "ok off,muted,heard"},
        {"microphone without heard", Value(node_map_of({{"microphone", node_map_of({{"on", true}})}})), microphone_reader(),
         "bad field microphone.heard"},
        {"microphone without on", Value(node_map_of({{"microphone", node_map_of({{"heard", true}})}})), microphone_reader(),
         "bad field microphone.on"},
        {"microphone problem an int",
         Value(node_map_of({{"microphone", node_map_of({{"on", true}, {"problem", 3}, {"heard", true}})}})),
         microphone_reader(), "bad field microphone.problem"},
        {"microphone not a map", Value(node_map_of({{"microphone", true}})), microphone_reader(), "bad field microphone"},
        {"microphone null", Value(node_map_of({{"microphone", Value()}})), microphone_reader(), "ok none"},
        {"rewind negative length", Value(node_map_of({{"rewind", node_map_of({{"length_s", -5}, {"clips", true}})}})),
         rewind_reader(), "ok -5,clips"},
        {"rewind without clips", Value(node_map_of({{"rewind", node_map_of({{"length_s", 30}})}})), rewind_reader(),
         "bad field rewind.clips"},
        {"rewind length a text", Value(node_map_of({{"rewind", node_map_of({{"length_s", "30"}, {"clips", true}})}})),
         rewind_reader(), "bad field rewind.length_s"},
        {"size", Value(node_map_of({{"size", node_map_of({{"width", 1920}, {"height", 1080}})}})), size_reader("size"),
         "ok 1920x1080"},
        {"size without height", Value(node_map_of({{"size", node_map_of({{"width", 1920}})}})), size_reader("size"),
         "bad field size.height"},
        {"size a list", Value(node_map_of({{"size", List{}}})), size_reader("size"), "bad field size"},
        {"size missing", Value(), size_reader("size"), "ok none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // if_map() yields no map for the Null rows, which is how the readers get their null
        // pointer. EXPECT lets the later rows run after a mismatch.
        EXPECT_EQ(c.read(c.args.if_map()), c.expected);
    }
}

TEST(FieldErrorTest, TextsAndWrapping) {
    struct Case {
        FieldError error;
        const char* text;
        const char* wrapped_in_outer;
    };
    // Wrapping puts the outer name in front of a path, so "a.b" becomes "outer.a.b". The other two
    // kinds carry no path; their detail is dropped and the error becomes a bad field at the outer
    // name. That agrees with the reader table, where an unknown level word reads "bad field
    // level".
    const std::vector<Case> cases = {
        {FieldError::bad_field("on"), "bad field on", "bad field outer.on"},
        {FieldError::bad_field("a.b"), "bad field a.b", "bad field outer.a.b"},
        {FieldError::unknown_variant("Controller"), "unknown variant Controller", "bad field outer"},
        {FieldError::unknown_variant(""), "unknown variant ", "bad field outer"},
        {FieldError::expected("map"), "expected map", "bad field outer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_text(), c.text);
        // Wrapping returns another error and is called on a const one, so the same case can be
        // rendered both ways.
        EXPECT_EQ(c.error.in_field("outer").to_text(), c.wrapped_in_outer);
    }
}

// Pins the words of one value from each of four enumerations.
TEST(NodeTest, EnumerationWordsKeepTheirNumbers) {
    EXPECT_EQ(word(Level::MouseAndKeys), "mouse_and_keys");
    // Adding or moving a value ahead of Squad would shift this number and fail here.
    EXPECT_EQ(static_cast<int>(CameBy::Squad), 3);
    EXPECT_EQ(word(CameBy::Squad), "squad");
    EXPECT_EQ(word(Route::Relay), "relay");
    EXPECT_EQ(word(AskFor::PointAndDraw), "point_and_draw");
}

}  // namespace
}  // namespace brindlet_model
