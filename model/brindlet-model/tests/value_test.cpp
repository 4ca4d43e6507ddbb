/*
 * Pins down how values are told apart, walked, compared and copied, how paths turn into text and
 * back, and how hex is decoded. `sample` builds one tree with a map, rows, a list, a text and a
 * null, and the tests for walking, `get` and copying read from it. Much of the rest is tables
 * whose rows hold an input and the expected result, with an empty optional where the call has to
 * yield nothing.
 */
#include "brindlet_model/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using Segments = std::vector<std::string>;

// Gives {id:"a",x:1} for ("a", 1). A null `extra` leaves "x" out, so a row with a null "x" cannot
// be made this way.
Value value_row(const std::string& id, Value extra = Value()) {
    Map m;
    m["id"] = id;
    if (!extra.is_null()) m["x"] = std::move(extra);
    return Value(std::move(m));
}

// The tree holds cases that are easy to confuse: two rows with the id "a", told apart by x being 1
// and 2, and the key "nothing", which is present but null. Tests count on these numbers and on the
// order of the rows.
Value sample() {
    Rows people;
    people.push("a", value_row("a", 1));
    people.push("a", value_row("a", 2));
    people.push("b", value_row("b", 3));
    Map computer;
    computer["name"] = "desk";
    Map root;
    root["computer"] = std::move(computer);
    root["people"] = std::move(people);
    root["list"] = List{Value(1), Value(2)};
    root["text"] = "t";
    root["nothing"] = Value();
    return Value(std::move(root));
}

TEST(ValueTest, CaseTagsFollowDeclaredOrder) {
    EXPECT_EQ(Value().kind(), Value::Kind::Null);
    EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
    EXPECT_EQ(Value(7).kind(), Value::Kind::Int);
    EXPECT_EQ(Value("x").kind(), Value::Kind::Text);
    EXPECT_EQ(Value(Bytes{1}).kind(), Value::Kind::Bytes);
    EXPECT_EQ(Value(List{}).kind(), Value::Kind::List);
    EXPECT_EQ(Value(Map{}).kind(), Value::Kind::Map);
    EXPECT_EQ(Value(Rows{}).kind(), Value::Kind::Rows);
    // Rows is the last of eight kinds counted from 0, so its number is 7. Adding or removing a
    // kind before it changes the number and fails here.
    EXPECT_EQ(static_cast<int>(Value(Rows{}).kind()), 7);
}

struct WalkCase {
    const char* name;
    Segments path;
    // A `Value()` in here is different from none: the walk found a place, and that place holds
    // null.
    std::optional<Value> expected;  // none: the walk yields none
};

// Rows are walked by id, and the first match wins: people, a, x gives 1 although a second row "a"
// holds 2. Lists cannot be entered, not even with "0". A null can be the end of a walk but not a
// step on the way.
TEST(ValueTest, AtPathWalksMapsAndRowsOnly) {
    const Value v = sample();
    const std::vector<WalkCase> cases = {
        {"empty path is whole value", {}, v},
        {"map key", {"computer", "name"}, Value("desk")},
        {"first of two rows with one id", {"people", "a", "x"}, Value(1)},
        {"row by id", {"people", "b", "x"}, Value(3)},
        {"missing key", {"computer", "size"}, std::nullopt},
        {"missing row", {"people", "c"}, std::nullopt},
        {"list is not walkable even by 0", {"list", "0"}, std::nullopt},
        {"text is not walkable", {"text", "0"}, std::nullopt},
        {"null is not walkable", {"nothing", "0"}, std::nullopt},
        {"null reached at the end", {"nothing"}, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value* got = v.at_path(c.path);
        // Ends the test on a mismatch, so that `expected` is read below only when it holds a
        // value.
        ASSERT_EQ(got != nullptr, c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// The empty path gives the address of the value itself, not of a copy. Writing through people, a,
// x changes the first row "a" and leaves the second one at 2. As with `at_path`, a list gives no
// place.
TEST(ValueTest, AtPathMutGivesAWritablePlace) {
    Value v = sample();
    Value* whole = v.at_path_mut(Path{});
    ASSERT_EQ(whole, &v);
    Value* place = v.at_path_mut(Path{"people", "a", "x"});
    ASSERT_NE(place, nullptr);
    *place = "changed";
    EXPECT_EQ(v.as_map().at("people").as_rows()[0].value.get("x"), Value("changed"));
    EXPECT_EQ(v.as_map().at("people").as_rows()[1].value.get("x"), Value(2));
    EXPECT_EQ(v.at_path_mut(Path{"list", "0"}), nullptr);
}

TEST(ValueTest, GetGivesSharedNullForAnythingMissing) {
    const Value v = sample();
    EXPECT_EQ(v.get("text"), Value("t"));
    // Compares addresses and not just values: a missing key has to give the one shared null, and
    // not a new null that could go away with a temporary.
    EXPECT_EQ(&v.get("missing"), &Value::null());
    EXPECT_EQ(&Value(List{Value(1)}).get("0"), &Value::null());
    EXPECT_EQ(&Value().get("x"), &Value::null());
}

TEST(ValueTest, MapIteratesInByteOrderOfKeys) {
    Map m;
    for (const char* k : {"a", "B", "aa", "10", "9"}) m[k] = 0;
    std::vector<std::string> keys;
    for (const auto& [k, _] : m) keys.push_back(k);
    // Keys are ordered as bytes, not as numbers or without regard to case: "10" comes before "9"
    // because 1 is less than 9, and "B" (42) before "a" (61).
    EXPECT_EQ(keys, (Segments{"10", "9", "B", "a", "aa"}));
}

TEST(ValueTest, MapKeysAboveAsciiSortAsUnsignedBytes) {
    // "é" is c3 a9 and "\x7f" is 7f: as signed chars c3 would sort first.
    Map m;
    for (const char* k : {"\xc3\xa9", "\x7f", "z", "\xc3", "\x80"}) m[k] = 0;
    std::vector<std::string> keys;
    for (const auto& [k, _] : m) keys.push_back(k);
    // Also shows that a prefix comes first, c3 before c3 a9. The keys \xc3 and \x80 are not valid
    // UTF-8, and the map takes them nonetheless.
    EXPECT_EQ(keys, (Segments{"z", "\x7f", "\x80", "\xc3", "\xc3\xa9"}));
}

// Maps differ from rows here, where pushing the same id twice keeps both.
TEST(ValueTest, InsertingAnExistingKeyReplaces) {
    Map m;
    m.insert_or_assign("k", Value(1));
    m.insert_or_assign("k", Value(2));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("k"), Value(2));
}

TEST(ValueTest, Equality) {
    Map ba;
    ba["b"] = 1;
    ba["a"] = 2;
    Map ab;
    ab["a"] = 2;
    ab["b"] = 1;
    Rows r_ab;
    r_ab.push("a", value_row("a"));
    r_ab.push("b", value_row("b"));
    Rows r_ba;
    r_ba.push("b", value_row("b"));
    r_ba.push("a", value_row("a"));
    Rows r_other_id;
    r_other_id.push("a", value_row("a"));
    // Takes the id "c" with the value of row "b", so the row ids are the one difference from
    // `r_ab`. Equality that looked at the values alone would call the two equal.
    r_other_id.push("c", value_row("b"));

    struct Case {
        const char* name;
        Value a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"null equals null", Value(), Value(), true},
        {"maps ignore insertion order", Value(ba), Value(ab), true},
        {"rows keep their order", Value(r_ab), Value(r_ba), false},
        {"rows compare ids", Value(r_ab), Value(r_other_id), false},
        {"int and digit text", Value(1), Value("1"), false},
        {"bytes and text with same bytes", Value(Bytes{'a'}), Value("a"), false},
        {"bool and int", Value(true), Value(1), false},
        {"lists by position", Value(List{1, 2}), Value(List{2, 1}), false},
        {"equal lists", Value(List{1, "x"}), Value(List{1, "x"}), true},
        {"map and rows both empty", Value(Map{}), Value(Rows{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked, because a comparison that looks at one side's keys or
        // length could pass in one order and fail in the other.
        EXPECT_EQ(c.a.eq(c.b), c.equal);
        EXPECT_EQ(c.b.eq(c.a), c.equal);
    }
}

// Changes a text two levels down in the copy. If the copy shared its nested map with the original,
// "other" would show up in `a` as well.
TEST(ValueTest, CopyIsDeep) {
    Value a = sample();
    Value b = a;
    *b.at_path_mut(Path{"computer", "name"}) = "other";
    EXPECT_EQ(a.get("computer").get("name"), Value("desk"));
}

// The empty text stays an element of its own, and no texts give an empty list and not null.
TEST(ValueTest, TextsMakesAListOfText) {
    const Segments in{"x", "", "y"};
    EXPECT_EQ(Value::texts(in), Value(List{Value("x"), Value(""), Value("y")}));
    EXPECT_EQ(Value::texts({}), Value(List{}));
}

// The empty text is the path with no segments, but an empty segment beside a dot is refused, so
// "a." and "." give nothing. Here "*" is a segment like any other.
TEST(PathTest, ParseTable) {
    struct Case {
        const char* text;
        std::optional<Segments> segments;
    };
    const std::vector<Case> cases = {
        {"", Segments{}},
        {"a", Segments{"a"}},
        {"a.b", Segments{"a", "b"}},
        {"computer.name.x", Segments{"computer", "name", "x"}},
        {"*", Segments{"*"}},
        {"a..b", std::nullopt},
        {".a", std::nullopt},
        {"a.", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = Path::parse(c.text);
        ASSERT_EQ(p.has_value(), c.segments.has_value());
        if (p) {
            EXPECT_EQ(p->segments(), *c.segments);
        }
    }
}

TEST(PathTest, TextFormHasNoEscaping) {
    EXPECT_EQ(Path{}.to_text(), "");
    EXPECT_EQ(Path({"computer", "name"}).to_text(), "computer.name");
    // One segment that holds a dot. Its text is the same as that of the two segments a and b, and
    // parsing gives those two, so going through text can change a path.
    const Path dotted{"a.b"};
    EXPECT_EQ(dotted.to_text(), "a.b");
    EXPECT_EQ(Path::parse(dotted.to_text()), Path({"a", "b"}));
}

// `join` gives a new path and leaves `x` alone. A path of one segment has the empty path as its
// parent, while the empty path has none, and code that climbs parents can stop there.
TEST(PathTest, JoinParentPair) {
    const Path x{"x"};
    const Path xy = x.join("y");
    EXPECT_EQ(xy, Path({"x", "y"}));
    EXPECT_EQ(x, Path{"x"});  // unchanged
    EXPECT_EQ(Path{}.parent(), std::nullopt);
    EXPECT_EQ(x.parent(), Path{});
    EXPECT_EQ(xy.parent(), x);
    EXPECT_EQ(Path::pair("a", "b"), Path({"a", "b"}));
}

// Both cases of letters are read, even mixed in one pair. One bad character makes the whole result
// none, with no bytes from the good pairs before it. "abc" fails for its odd length, while "00 1"
// has four characters and fails for the space.
TEST(HexTest, PairsTable) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"0A0b", Bytes{0x0a, 0x0b}},
        {"ff00Fe", Bytes{0xff, 0x00, 0xfe}},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"abc", std::nullopt},
        {"\xc3\xa9", std::nullopt},
        {"00 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(value::hex_decode(c.text), c.bytes);
    }
}

TEST(HexTest, CursorStopsAtTheBadPair) {
    value::HexCursor cursor{"01zz", 0};
    auto first = value::hex_pairs_next(cursor);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::optional<std::uint8_t>(0x01));
    auto second = value::hex_pairs_next(cursor);
    ASSERT_FALSE(second.has_value());
    // The first call used up positions 0 and 1, so the bad pair zz is reported at 2, where it
    // starts.
    EXPECT_EQ(second.error().pos, 2u);
}

}  // namespace
}  // namespace brindlet_model
