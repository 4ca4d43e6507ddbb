/*
 * Tests how trees of maps, rows and scalars are matched against dotted patterns, filtered,
 * projected, diffed and patched. Small builders turn literals into values, patterns and paths, and
 * table tests pin down the expected result of single cases. Two randomised tests then check
 * general rules: projection must agree with a slow reference filter written here, and applying a
 * diff to the old view must give the new one. Their generators start from constant seeds, so a
 * reported case number can be found again by rerunning the same build.
 */
#include "brindlet_model/patch.hpp"

#include "brindlet_model/cbor.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using Segments = std::vector<std::string>;

// Assigns through operator[], so a key listed twice keeps its last value.
Map patch_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map m;
    for (const auto& [k, v] : items) m[k] = v;
    return m;
}

// A row value holding its id and the given fields.
Value patch_row(const char* id, std::initializer_list<std::pair<const char*, Value>> fields = {}) {
    // The id is written after the fields, so an "id" among the fields is overwritten and the row
    // always holds the id passed in.
    Map m = patch_map_of(fields);
    m["id"] = id;
    return Value(std::move(m));
}

// Each row is keyed by the id inside its own value, so every value given must hold a text "id".
// Rows keep the order of the list, which the move and insert cases depend on.
Value patch_rows_of(std::initializer_list<Value> values) {
    Rows rows;
    for (const Value& v : values) rows.push(v.get("id").as_text(), v);
    return Value(std::move(rows));
}

// The parse result is dereferenced unchecked, so pass only texts that parse. A text such as "a..b"
// belongs in ParseTable, which looks at the failure.
std::vector<Pattern> patch_patterns(std::initializer_list<const char*> texts) {
    std::vector<Pattern> out;
    for (const char* t : texts) out.push_back(*Pattern::parse(t));
    return out;
}

// Needs a text that parses, as patch_patterns does.
Path path(const char* text) { return *Path::parse(text); }

Bytes cbor_bytes(const Value& v) { return cbor::encode(v); }

// A readable line per operation, for comparing whole patches in tables.
std::string show(const PatchOp& op) {
    // Gives the word, the path, then id@position and the value where the operation has them, as in
    // "move people C@0". An empty path leaves two spaces in a row, as in "move  B@0".
    std::string s(op.word());
    s += " " + op.path().to_text();
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            // The test on the type has to be made at compile time: a removal carries no id,
            // position or value, so these member accesses must not be instantiated for it.
            if constexpr (std::is_same_v<T, PatchOp::Insert> || std::is_same_v<T, PatchOp::Move>) {
                s += " " + o.id + "@" + std::to_string(o.at);
            }
            // An insert passes both tests and shows id, position and value. Showing the encoded
            // bytes keeps values of different types apart: the integer 3 shows as 03, the text "1"
            // as 6131.
            if constexpr (std::is_same_v<T, PatchOp::Set> || std::is_same_v<T, PatchOp::Insert>) {
                s += " = " + testing::to_hex(cbor_bytes(o.value));
            }
        },
        op.op);
    return s;
}

TEST(PatternTest, ParseTable) {
    struct Case {
        const char* text;
        // None means the text must be refused.
        std::optional<std::vector<Segment>> segments;
        const char* object_text;
    };
    // A star is a wildcard only when it is the whole segment, so "a**" and "**" stay literals. An
    // empty text is a valid pattern with no segments, while an empty segment beside a dot is an
    // error.
    const std::vector<Case> cases = {
        {"", std::vector<Segment>{}, "Pattern([])"},
        {"a.*.b", std::vector<Segment>{Segment::lit("a"), Segment::any(), Segment::lit("b")},
         R"(Pattern([Lit("a"), Any, Lit("b")]))"},
        {"people.*.name", std::vector<Segment>{Segment::lit("people"), Segment::any(), Segment::lit("name")},
         R"(Pattern([Lit("people"), Any, Lit("name")]))"},
        {"a**", std::vector<Segment>{Segment::lit("a**")}, R"(Pattern([Lit("a**")]))"},
        {"**", std::vector<Segment>{Segment::lit("**")}, R"(Pattern([Lit("**")]))"},
        {"a..b", std::nullopt, ""},
        {".a", std::nullopt, ""},
        {"a.", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = Pattern::parse(c.text);
        ASSERT_EQ(p.has_value(), c.segments.has_value());
        // Both sides agree that parsing fails, so there is nothing further to compare.
        if (!p) continue;
        EXPECT_EQ(p->segments(), *c.segments);
        EXPECT_EQ(p->to_text(), c.text);
        std::string object;
        p->to_object_text(object);
        EXPECT_EQ(object, c.object_text);
    }
}

// Covered means some pattern matches the path or a leading part of it, Toward means the path ends
// before a pattern does, and Outside means neither holds for any pattern. The result is the
// strongest over all patterns: for path a.b, "a.b.c" gives only Toward, but "a" after it makes the
// result Covered.
TEST(PatternTest, MatchTable) {
    struct Case {
        const char* name;
        std::vector<Pattern> patterns;
        Segments path;
        PathMatch expected;
    };
    const std::vector<Case> cases = {
        {"empty path toward a.b", patch_patterns({"a.b"}), {}, PathMatch::Toward},
        {"no patterns", {}, {}, PathMatch::Outside},
        {"no patterns, deep path", {}, {"a"}, PathMatch::Outside},
        {"empty pattern covers the empty path", patch_patterns({""}), {}, PathMatch::Covered},
        {"empty pattern covers everything", patch_patterns({""}), {"x", "y"}, PathMatch::Covered},
        {"a.* covers a.b.c", patch_patterns({"a.*"}), {"a", "b", "c"}, PathMatch::Covered},
        {"a toward a.b", patch_patterns({"a.b"}), {"a"}, PathMatch::Toward},
        {"a.c outside a.b", patch_patterns({"a.b"}), {"a", "c"}, PathMatch::Outside},
        {"any matches one segment", patch_patterns({"*.name"}), {"p1", "name"}, PathMatch::Covered},
        {"any needs a segment", patch_patterns({"*.name"}), {"p1"}, PathMatch::Toward},
        {"covering wins over an earlier toward", patch_patterns({"a.b.c", "a"}), {"a", "b"}, PathMatch::Covered},
        {"literal star is only any in text", {Pattern({Segment::lit("*")})}, {"x"}, PathMatch::Outside},
        {"lit compares bytes", patch_patterns({"a"}), {"A"}, PathMatch::Outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pattern::match_path(c.patterns, c.path), c.expected);
    }
}

TEST(PatchTest, FilterTable) {
    struct Case {
        const char* name;
        Value value;
        std::vector<Pattern> patterns;
        // None means nothing was kept, which differs from keeping an empty container.
        std::optional<Value> expected;
    };
    // Maps and rows differ once emptied. With pattern a.y, the map at "a" loses x and vanishes,
    // "b" is outside, and so the root vanishes too. Rows that lose every row stay as empty rows. A
    // row kept in part gets its id back even though no pattern names the id.
    const std::vector<Case> cases = {
        {"emptied maps vanish up to the root", Value(patch_map_of({{"a", patch_map_of({{"x", 1}})}, {"b", 2}})), patch_patterns({"a.y"}),
         std::nullopt},
        {"row keeps its id though no pattern reached it",
         patch_rows_of({patch_row("p1", {{"name", "N"}, {"secret", "S"}})}), patch_patterns({"*.name"}),
         patch_rows_of({patch_row("p1", {{"name", "N"}})})},
        {"emptied rows stay", Value(patch_map_of({{"people", patch_rows_of({patch_row("p1"), patch_row("p2")})}})),
         patch_patterns({"people.p9.name"}), Value(patch_map_of({{"people", Value(Rows{})}}))},
        {"covered subtree copied whole", Value(patch_map_of({{"a", patch_map_of({{"x", 1}, {"y", 2}})}, {"b", 3}})),
         patch_patterns({"a"}), Value(patch_map_of({{"a", patch_map_of({{"x", 1}, {"y", 2}})}}))},
        {"scalars toward a pattern vanish", Value(patch_map_of({{"a", 1}})), patch_patterns({"a.b"}), std::nullopt},
        {"no patterns", Value(patch_map_of({{"a", 1}})), {}, std::nullopt},
        {"row value that is not a map gets no id", patch_rows_of({patch_row("p1")}), patch_patterns({"p1"}), patch_rows_of({patch_row("p1")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stack holds the path of the value being filtered, so it starts empty for a root. The
        // check after the call makes sure every segment pushed on the way down was popped again.
        std::vector<std::string> stack;
        auto got = patch::filter(c.value, stack, c.patterns);
        EXPECT_TRUE(stack.empty());
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(PatchTest, ProjectStripsGrantsAndOpens) {
    const Value host = Value(patch_map_of({
        {"computer", patch_map_of({{"name", "desk"}, {"serial", "X1"}})},
        {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}, {"secret", 1}})})},
        {"share", patch_map_of({{"state", "on"}})},
    }));
    // The domain "host" is listed twice on purpose. Only its first entry counts: "share" appears
    // in no expected value, even where everything is opened.
    const DomainPatterns grant = {{"social", patch_patterns({""})},
                                  {"host", patch_patterns({"computer", "people.*.name"})},
                                  {"host", patch_patterns({"share"})}};
    struct Case {
        const char* name;
        OpenPaths opens;
        std::vector<Path> absent;
        const char* domain;
        Value expected;
    };
    // A field must be both granted and opened to show. Absent paths that are empty or lead nowhere
    // change nothing, and one that names a row itself is skipped. Stripping people.p1.name leaves
    // p1 with nothing granted, so the row goes and "people" stays as empty rows. When nothing is
    // left, the result is an empty map and not none.
    const std::vector<Case> cases = {
        {"opened everything", {{"host", patch_patterns({""})}}, {}, "host",
         Value(patch_map_of({{"computer", patch_map_of({{"name", "desk"}, {"serial", "X1"}})},
                       {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}})})}}))},
        {"absent path stripped", {{"host", patch_patterns({""})}}, {path("computer.serial"), path(""), path("no.such")},
         "host",
         Value(patch_map_of({{"computer", patch_map_of({{"name", "desk"}})}, {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}})})}}))},
        {"opened part", {{"host", patch_patterns({"people"})}}, {}, "host",
         Value(patch_map_of({{"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}})})}}))},
        {"absent row field empties the row", {{"host", patch_patterns({"people"})}}, {path("people.p1.name")}, "host",
         Value(patch_map_of({{"people", Value(Rows{})}}))},
        {"absent path whose parent is rows is skipped", {{"host", patch_patterns({"people"})}}, {path("people.p1")},
         "host", Value(patch_map_of({{"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}})})}}))},
        {"not opened", {{"social", patch_patterns({""})}}, {}, "host", Value(Map{})},
        {"no grant for the domain", {{"device", patch_patterns({""})}}, {}, "device", Value(Map{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(patch::project(host, grant, c.opens, c.domain, c.absent), c.expected);
    }
}

TEST(PatchTest, DiffTable) {
    const Value A = patch_row("A", {{"n", 1}}), B = patch_row("B", {{"n", 2}}), C = patch_row("C", {{"n", 3}}), D = patch_row("D");
    const Value A2 = patch_row("A", {{"n", 10}});
    struct Case {
        const char* name;
        Value old_view, new_view;
        Path at;
        // Expected operations in the form given by show; their order is part of the check.
        std::vector<std::string> ops;
    };
    // Positions refer to the rows as the earlier operations leave them. From A, B, C to C, A2, D:
    // removing B leaves A, C; moving C to 0 gives C, A; inserting D at 2 puts it last; only then
    // is the changed field of A set. Lists and values of different kinds are replaced by one set,
    // without looking inside.
    const std::vector<Case> cases = {
        {"maps", Value(patch_map_of({{"a", 1}, {"b", 2}})), Value(patch_map_of({{"b", 3}, {"c", 4}})), {},
         {"remove a", "set b = 03", "set c = 04"}},
        {"rows reordered with one gone and one new", patch_rows_of({A, B, C}), patch_rows_of({C, A2, D}), Path{"people"},
         {"remove people.B", "move people C@0", "insert people D@2 = " + testing::to_hex(cbor_bytes(D)),
          "set people.A.n = 0a"}},
        {"two rows swapped is one move", patch_rows_of({A, B}), patch_rows_of({B, A}), {}, {"move  B@0"}},
        {"int to text", Value(1), Value("1"), Path{"x"}, {"set x = 6131"}},
        {"equal values", Value(patch_map_of({{"a", List{1, 2}}})), Value(patch_map_of({{"a", List{1, 2}}})), {}, {}},
        {"map to rows at the root", Value(Map{}), Value(Rows{}), {}, {"set  = d88080"}},
        {"lists are replaced whole", Value(List{1, 2}), Value(List{1, 3}), Path{"l"}, {"set l = 820103"}},
        {"nested map keys", Value(patch_map_of({{"m", patch_map_of({{"x", 1}, {"y", 1}})}})),
         Value(patch_map_of({{"m", patch_map_of({{"y", 2}})}})), {}, {"remove m.x", "set m.y = 02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, since diff writes its operations into the vector passed in.
        std::vector<PatchOp> ops;
        patch::diff(c.old_view, c.new_view, c.at, ops);
        std::vector<std::string> shown;
        for (const auto& op : ops) shown.push_back(show(op));
        EXPECT_EQ(shown, c.ops);
    }
}

TEST(PatchTest, ApplyTable) {
    const Value base = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}}), patch_row("p2"), patch_row("p3")})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    struct Case {
        const char* name;
        PatchOp op;
        std::optional<Value> expected;  // none: the op fails with `error`
        const char* error;
    };
    const Value people_p2_first = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p2"), patch_row("p1", {{"name", "Ann"}}), patch_row("p3")})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    const Value people_p1_last = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p2"), patch_row("p3"), patch_row("p1", {{"name", "Ann"}})})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    // The old p1 is taken out before the position is counted: p2, p3 remain, and position 1 puts
    // the new p1 between them. Its value is replaced and not merged, so "name" is gone.
    const Value people_new_p1 = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p2"), patch_row("p1", {{"x", 1}}), patch_row("p3")})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    const Value people_p4_appended = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}}), patch_row("p2"), patch_row("p3"), patch_row("p4")})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    const Value no_p2 = Value(patch_map_of({
        {"people", patch_rows_of({patch_row("p1", {{"name", "Ann"}}), patch_row("p3")})},
        {"computer", patch_map_of({{"name", "desk"}})},
        {"n", 5},
    }));
    // The parent of the target must exist and be able to hold children, also for a removal; a key
    // missing from an existing map is then no error. Positions past the end mean last. A row
    // written under an id must hold that same id in its value, or the operation fails with BadRow
    // naming the path of the row.
    const std::vector<Case> cases = {
        {"set whole value", PatchOp::Set{Path{}, Value(7)}, Value(7), ""},
        {"remove whole value", PatchOp::Remove{Path{}}, Value(Map{}), ""},
        {"move to front", PatchOp::Move{path("people"), "p2", 0}, people_p2_first, ""},
        {"move beyond the end goes last", PatchOp::Move{path("people"), "p1", 99}, people_p1_last, ""},
        {"insert of an existing id replaces and places", PatchOp::Insert{path("people"), "p1", 1, patch_row("p1", {{"x", 1}})},
         people_new_p1, ""},
        {"set a new row appends", PatchOp::Set{path("people.p4"), patch_row("p4")}, people_p4_appended, ""},
        {"remove a row", PatchOp::Remove{path("people.p2")}, no_p2, ""},
        {"remove a missing key is no error", PatchOp::Remove{path("computer.size")}, base, ""},
        {"set under a missing parent", PatchOp::Set{path("people.p7.name"), Value("x")}, std::nullopt,
         "NoParent(Path(people.p7.name))"},
        {"set under a scalar", PatchOp::Set{path("n.x"), Value(1)}, std::nullopt, "NoParent(Path(n.x))"},
        {"remove under a scalar", PatchOp::Remove{path("n.x")}, std::nullopt, "NoParent(Path(n.x))"},
        {"move a missing row", PatchOp::Move{path("people"), "p7", 0}, std::nullopt, "NoRow(Path(people), \"p7\")"},
        {"move in a map", PatchOp::Move{path("computer"), "p1", 0}, std::nullopt, "NotRows(Path(computer))"},
        {"insert into missing rows", PatchOp::Insert{path("friends"), "f1", 0, patch_row("f1")}, std::nullopt,
         "NoParent(Path(friends))"},
        {"insert with a wrong id", PatchOp::Insert{path("people"), "p9", 0, patch_row("p8")}, std::nullopt,
         "BadRow(Path(people.p9))"},
        {"set a row without its id", PatchOp::Set{path("people.p2"), Value(patch_map_of({{"x", 1}}))}, std::nullopt,
         "BadRow(Path(people.p2))"},
        {"row id quoted with escapes", PatchOp::Move{path("people"), "a\"b\\", 0}, std::nullopt,
         "NoRow(Path(people), \"a\\\"b\\\\\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so no operation sees the effect of another.
        Value view = base;
        auto applied = patch::apply_op(view, c.op);
        // The message is also built when an operation succeeds that should have failed, and then
        // there is no error to read, hence the choice.
        ASSERT_EQ(applied.has_value(), c.expected.has_value()) << (applied ? "" : applied.error().to_text());
        if (applied) {
            EXPECT_EQ(view, *c.expected);
        } else {
            EXPECT_EQ(applied.error().to_text(), c.error);
        }
    }
}

// Operations are applied in order with no rollback: "b" stays set after the removal under the
// missing "x" fails, and "c" is never reached. A caller that needs all or nothing must work on a
// copy.
TEST(PatchTest, ApplyStopsAtTheFirstFailure) {
    Value view = Value(patch_map_of({{"a", 1}}));
    const std::vector<PatchOp> ops = {PatchOp::Set{path("b"), Value(2)}, PatchOp::Remove{path("x.y")},
                                      PatchOp::Set{path("c"), Value(3)}};
    auto applied = patch::apply(view, ops);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), (PatchError{PatchError::Kind::NoParent, path("x.y"), {}}));
    EXPECT_EQ(view, Value(patch_map_of({{"a", 1}, {"b", 2}})));
}

// Collects the paths of a value (through maps and rows) to pick absent paths from.
void all_paths(const Value& v, std::vector<std::string>& at, std::vector<Path>& out) {
    // The place itself is recorded before its children, so the result is never empty. The random
    // test relies on this when it takes an index modulo the number of paths.
    out.push_back(Path(at));
    if (const Map* m = v.if_map()) {
        for (const auto& [k, child] : *m) {
            at.push_back(k);
            all_paths(child, at, out);
            at.pop_back();
        }
    } else if (const Rows* r = v.if_rows()) {
        for (const Row& patch_row : *r) {
            at.push_back(patch_row.id);
            all_paths(patch_row.value, at, out);
            at.pop_back();
        }
    }
}

// Filtering exactly as described: match the whole path at every place.
std::optional<Value> naive_filter(const Value& v, std::vector<std::string>& at, const std::vector<Pattern>& ps) {
    // Outside and Covered settle the whole subtree at once; only Toward has to look at the
    // children.
    switch (Pattern::match_path(ps, at)) {
        case PathMatch::Outside:
            return std::nullopt;
        case PathMatch::Covered:
            return v;
        case PathMatch::Toward:
            break;
    }
    if (const Map* m = v.if_map()) {
        Map out;
        for (const auto& [k, child] : *m) {
            at.push_back(k);
            auto kept = naive_filter(child, at, ps);
            at.pop_back();
            if (kept) out[k] = *kept;
        }
        // A map with nothing kept disappears, which can in turn empty its parent. The rows branch
        // below returns its result even when empty.
        if (out.empty()) return std::nullopt;
        return Value(out);
    }
    if (const Rows* r = v.if_rows()) {
        Rows out;
        for (const Row& patch_row : *r) {
            at.push_back(patch_row.id);
            auto kept = naive_filter(patch_row.value, at, ps);
            at.pop_back();
            if (!kept) continue;
            // The id is put back only when the key is missing. An id that was kept, even one
            // holding null, is left as it is.
            if (kept->is_map() && kept->get("id").is_null() && !kept->as_map().contains("id")) {
                kept->as_map()["id"] = patch_row.id;
            }
            out.push(patch_row.id, *kept);
        }
        return Value(out);
    }
    // Scalars and lists cannot be entered by a path here, so a pattern that goes deeper keeps
    // nothing of them.
    return std::nullopt;
}

TEST(PatchTest, ProjectEqualsStripThenFilter) {
    std::mt19937_64 rng(777);
    for (int i = 0; i < 2000; ++i) {
        const Value value = testing::random_value(rng, {.max_depth = 4, .max_items = 5});
        std::vector<std::string> at;
        std::vector<Path> paths;
        all_paths(value, at, paths);
        std::vector<Path> absent;
        std::vector<Pattern> granted;
        // The count is drawn once, giving zero to three paths. The root path and repeats can come
        // up, which strip_absent has to cope with.
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) absent.push_back(paths[rng() % paths.size()]);
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            std::vector<Segment> segments;
            // Patterns are built from paths that exist in the value, so they often match
            // something; about one segment in four becomes a wildcard.
            for (const auto& s : paths[rng() % paths.size()]) {
                segments.push_back(rng() % 4 == 0 ? Segment::any() : Segment::lit(s));
            }
            granted.push_back(Pattern(std::move(segments)));
        }
        const DomainPatterns grant = {{"d", granted}};
        // Half of the cases open everything, so the grant alone decides; the others open just what
        // is granted.
        const OpenPaths opens = {{"d", rng() % 2 ? patch_patterns({""}) : granted}};

        Value expected = value;
        // The order matters: stripping comes first, so that a map or row emptied by it is dropped
        // by the filters that follow. An empty map stands in when a filter keeps nothing, as
        // project is expected to return.
        patch::strip_absent(expected, absent);
        std::vector<std::string> stack;
        expected = naive_filter(expected, stack, granted).value_or(Value(Map{}));
        expected = naive_filter(expected, stack, opens.at("d")).value_or(Value(Map{}));
        ASSERT_EQ(patch::project(value, grant, opens, "d", absent), expected) << "case " << i;

        // Filtering from a place inside the value, with few or very many patterns.
        const Path& picked = paths[rng() % paths.size()];
        std::vector<std::string> start(picked.begin(), picked.end());
        const Value* place = value.at_path(start);
        // Both filters get the same value and the same starting path, so the comparison still
        // holds when this falls back to the whole value.
        if (place == nullptr) place = &value;
        std::vector<Pattern> many = granted;
        // Pads the list to 71 patterns in about a quarter of the cases. The added patterns are not
        // without effect: at the empty path they turn Outside into Toward, so rows there come back
        // empty instead of none. Shuffling spreads the real patterns among them.
        if (rng() % 4 == 0) {
            while (many.size() <= 70) many.push_back(Pattern({Segment::lit("no"), Segment::lit(std::to_string(many.size()))}));
            std::shuffle(many.begin(), many.end(), rng);
        }
        // Each filter gets its own stack, and the last check makes sure the one under test was
        // restored to the starting path, not merely emptied.
        std::vector<std::string> stack_ours = start, stack_naive = start;
        ASSERT_EQ(patch::filter(*place, stack_ours, many), naive_filter(*place, stack_naive, many)) << "case " << i;
        ASSERT_EQ(stack_ours, start);
    }
}

// Mutates a value a little: changes, drops and adds keys, shuffles, drops and adds rows.
Value mutate(const Value& v, std::mt19937_64& rng, int depth = 0) {
    // About one value in six is replaced outright, at any level including the root, so the diff
    // also meets changes of kind.
    if (rng() % 6 == 0) return testing::random_value(rng, {.max_depth = 3, .max_items = 4}, depth);
    if (const Map* m = v.if_map()) {
        Map out;
        for (const auto& [k, child] : *m) {
            if (rng() % 5 == 0) continue;
            out[k] = mutate(child, rng, depth + 1);
        }
        // With only four possible names, the new key may replace one that is already there.
        if (rng() % 3 == 0) out["new" + std::to_string(rng() % 4)] = testing::random_value(rng, {.max_depth = 2});
        return Value(std::move(out));
    }
    if (const Rows* r = v.if_rows()) {
        // Rows are gathered in a vector so that they can be shuffled and inserted at any place
        // before the final rows are built.
        std::vector<Row> items;
        for (const Row& patch_row : *r) {
            if (rng() % 5 == 0) continue;
            // Requires every row value to be a map.
            Map changed = patch_row.value.as_map();
            if (rng() % 2 == 0) changed["x"] = static_cast<std::int64_t>(rng() % 3);
            // Set last so the row keeps its own id in its value; without it, applying the diff
            // could fail with BadRow.
            changed["id"] = patch_row.id;
            items.push_back(Row{patch_row.id, Value(std::move(changed))});
        }
        std::shuffle(items.begin(), items.end(), rng);
        for (int i = rng() % 3; i > 0; --i) {
            std::string id = "n" + std::to_string(rng() % 20);
            bool taken = false;
            // Ids must stay unique among the rows, so an id already in use is skipped and fewer
            // rows are added than drawn.
            for (const Row& it : items) taken = taken || it.id == id;
            if (taken) continue;
            // Adding one to the size allows a place after the last row and keeps the modulus above
            // zero when all rows were dropped.
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(rng() % (items.size() + 1)), Row{id, patch_row(id.c_str())});
        }
        Rows out;
        for (Row& item : items) out.push(std::move(item.id), std::move(item.value));
        return Value(std::move(out));
    }
    return rng() % 2 == 0 ? v : testing::random_value(rng, {.max_depth = 1}, depth);
}

// Checks diff and apply against each other: the operations must all succeed on a copy of the old
// view and turn it into the new view, row order included. Neither side is checked alone here, as
// an error shared by both would pass; the tables above fix the exact operations and results.
TEST(PatchTest, ApplyingTheDiffGivesTheNewView) {
    std::mt19937_64 rng(1214);
    for (int i = 0; i < 3000; ++i) {
        const Value old_view = testing::random_value(rng, {.max_depth = 4, .max_items = 6});
        const Value new_view = mutate(old_view, rng);
        std::vector<PatchOp> ops;
        patch::diff(old_view, new_view, Path{}, ops);
        Value copy = old_view;
        auto applied = patch::apply(copy, ops);
        ASSERT_TRUE(applied.has_value()) << "case " << i << ": " << applied.error().to_text();
        ASSERT_EQ(copy, new_view) << "case " << i;
        // Comparing a view with itself must give no operations, so an unchanged view yields an
        // empty patch.
        std::vector<PatchOp> none;
        patch::diff(new_view, new_view, Path{}, none);
        ASSERT_TRUE(none.empty()) << "case " << i;
    }
}

}  // namespace
}  // namespace brindlet_model
