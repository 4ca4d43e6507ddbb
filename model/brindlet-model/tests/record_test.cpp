/*
 * Pins the byte form of model records: a kind byte plus a CBOR map as the body. Records are built
 * from small value helpers, encoded, and then either decoded again, compared with literal bytes,
 * or replaced by hand-made bodies that decoding must refuse or tolerate. The refusal and lenient
 * tables belong together, since they draw the line between a field that stops a record and one
 * that falls back to a default. A change to the encoding has to keep all of these in step, because
 * both ends of a link read the same bytes.
 */
#include "brindlet_model/record.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::hex;
using testing::to_hex;

// Builds a map from literal pairs. A key given twice keeps its last value, since each pair is
// assigned in turn.
Map record_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map m;
    for (const auto& [k, v] : items) m[k] = v;
    return m;
}

// The id is repeated inside the row's own map, in addition to the key under which the row is
// pushed.
Value record_row(const char* id) { return Value(record_map_of({{"id", id}, {"name", "N"}})); }

// Mixes the shapes a body can nest: keyed rows, a negative integer, raw bytes, and a list holding
// a null. A round trip that flattens rows into a plain map or loses the null would show up here.
Value sample_value() {
    Rows people;
    people.push("p1", record_row("p1"));
    people.push("p2", record_row("p2"));
    return Value(record_map_of({{"people", Value(std::move(people))}, {"n", -3}, {"b", Bytes{1, 2}}, {"l", List{true, Value()}}}));
}

// Holds at least one record of each kind, and the round trip test compares this list with
// kind_bytes. A new kind therefore needs an entry here before that test passes.
std::vector<ModelRecord> every_kind() {
    // 65535 is the highest version that decoding accepts; the refusal table checks that 65536
    // fails.
    DomainHeader host{"host", 65535, {"computer", "people.*.name"}, {"computer.serial"}, {"share.*"}, {"session.ended"},
                      {"activity"}};
    // Several entries sit on a limit or an empty form: an epoch of 2^53 - 1, an insert at
    // 4294967295 where 2^32 is refused, a moment time below zero, an Open with none of its
    // options, and answers in both the value and the error form.
    return {
        ModelRecord::Domains{(std::uint64_t{1} << 53) - 1, {host, DomainHeader{"social", 0, {}, {}, {}, {}, {}}}},
        ModelRecord::Domains{0, {}},
        ModelRecord::Snapshot{"host", 7, sample_value()},
        ModelRecord::Snapshot{"host", 0, Value()},
        ModelRecord::Patch{"host", 8,
                           {PatchOp::Set{Path{}, sample_value()}, PatchOp::Remove{Path{"a", "b"}},
                            PatchOp::Insert{Path{"people"}, "p3", 4294967295u, record_row("p3")},
                            PatchOp::Move{Path{"people"}, "p1", 0}, PatchOp::Set{Path{"n"}, Value(1)}}},
        ModelRecord::Moment{"17", "session.ended", -5, Value(record_map_of({{"code", "idle"}})), true},
        ModelRecord::Moment{"18", "x", 1765700000000, Value(), false},
        ModelRecord::Open{"host", {"people", "computer.name"}, 3, 99, true},
        ModelRecord::Open{"host", {}, std::nullopt, std::nullopt, false},
        ModelRecord::Close{"host", {"people"}},
        ModelRecord::Ack{"17"},
        ModelRecord::Command{1, "share.set_source", sample_value(), 12},
        ModelRecord::Command{2, "session.leave", Value(Map{}), std::nullopt},
        ModelRecord::Answer{1, 13, Value(record_map_of({{"ok", true}}))},
        ModelRecord::Answer{2, 0, std::unexpected(CommandError{"bad_args", record_map_of({{"field", "bad field id"}})})},
        ModelRecord::Answer{3, 0, std::unexpected(CommandError{"denied", {}})},
        ModelRecord::Fact{"activity", Value(List{1, 2})},
    };
}

TEST(RecordTest, EveryKindRoundTrips) {
    std::vector<std::uint8_t> kinds_seen;
    for (const ModelRecord& record : every_kind()) {
        // Adds the kind number to each failure message, because the loop gives no other hint which
        // record broke.
        SCOPED_TRACE(static_cast<int>(record.kind()));
        const auto written = record.encode();
        EXPECT_EQ(written.kind, record.kind());
        auto back = ModelRecord::decode(written.kind, written.body);
        // The result is dereferenced below, so a failed decode must end the test here; the message
        // shows the error and the bytes that caused it.
        ASSERT_TRUE(back.has_value()) << back.error().to_text() << " " << to_hex(written.body);
        EXPECT_EQ(*back, record);
        // Encoding the decoded record must give identical bytes, which also catches a field that
        // compares equal but is written differently.
        EXPECT_EQ(back->encode().body, written.body);
        kinds_seen.push_back(record.kind());
    }
    // Catches a kind that exists in kind_bytes but has no sample, which the loop above could not
    // notice.
    for (std::uint8_t k : ModelRecord::kind_bytes) {
        EXPECT_NE(std::find(kinds_seen.begin(), kinds_seen.end(), k), kinds_seen.end()) << int(k);
    }
}

// A round trip still passes when encoder and decoder change together, so these cases fix the bytes
// themselves. A failure here means that records written before the change may no longer be read
// the same way.
TEST(RecordTest, WrittenBytes) {
    struct Case {
        const char* name;
        ModelRecord record;
        std::uint8_t kind;
        // Hex text with spaces between the parts, purely for reading; hex() drops the spaces
        // before the comparison.
        const char* body;
    };
    // Map keys come out in alphabetical order, as the notes beside the cases show: domain, ops,
    // rev on the outside and at, id, op, path inside. The order does not follow how the fields are
    // listed in the record, where the path of a Move comes first.
    const std::vector<Case> cases = {
        // {domain: "host", paths: []}: map of 2, "domain", "host", "paths", empty array.
        {"open host, no paths", ModelRecord::Open{"host", {}, std::nullopt, std::nullopt, false}, 16,
         "a2 66646f6d61696e 64686f7374 657061746873 80"},
        {"ack", ModelRecord::Ack{"7"}, 18, "a1 626964 6137"},
        // {at: 2, id: "b", op: "move", path: "rows"} inside {domain: "d", ops: [..], rev: 1}.
        {"patch with a move", ModelRecord::Patch{"d", 1, {PatchOp::Move{Path{"rows"}, "b", 2}}}, 3,
         "a3 66646f6d61696e 6164 636f7073 81 a4 626174 02 626964 6162 626f70 646d6f7665 6470617468 64726f7773 63726576 "
         "01"},
        {"answer error with empty params", ModelRecord::Answer{5, 2, std::unexpected(CommandError{"x", {}})}, 33,
         "a3 656572726f72 a2 64636f6465 6178 66706172616d73 a0 626964 05 63726576 02"},
        {"command without if_rev", ModelRecord::Command{9, "a", Value(Map{}), std::nullopt}, 32,
         "a3 6461726773 a0 626964 09 646e616d65 6161"},
        {"moment not durable", ModelRecord::Moment{"1", "k", -1, Value(), false}, 4,
         "a5 626174 20 6464617461 f6 6764757261626c65 f4 626964 6131 646b696e64 616b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = c.record.encode();
        EXPECT_EQ(written.kind, c.kind);
        // Both sides are turned into the same hex form, so a mismatch prints as readable text and
        // spacing in the table cannot cause one.
        EXPECT_EQ(to_hex(written.body), to_hex(hex(c.body)));
    }
}

// A body from a value, for refusal cases that are easiest to write as values.
Bytes body(const Value& v) { return cbor::encode(v); }

// Each case breaks one thing and expects the exact error text, so the table also fixes which check
// runs first when a body is wrong in two ways.
TEST(RecordTest, RefusalTable) {
    // A correct operation, used where the fault lies elsewhere in the patch, such as a missing
    // rev.
    const Value op_set = Value(record_map_of({{"op", "set"}, {"path", "a"}, {"value", 1}}));
    // Wraps one operation in a patch whose domain and rev are correct, so an error can only come
    // from the operation.
    auto patch_with = [](Value op) {
        return Value(record_map_of({{"domain", "d"}, {"rev", 1}, {"ops", List{std::move(op)}}}));
    };
    // Puts one version into an otherwise valid Domains body. Passing Value() writes a null, which
    // is refused with the same text as a number out of range.
    auto header_with_version = [](Value version) {
        return Value(record_map_of({{"domains", List{Value(record_map_of({{"name", "host"}, {"version", std::move(version)}}))}},
                             {"epoch", 1}}));
    };
    struct Case {
        const char* name;
        std::uint8_t kind;
        Bytes body;
        // The full text of the decode error, which names the field, the operation or the kind that
        // was refused.
        const char* text;
    };
    // The kind is checked before the body is read, so kind 255 with garbage reports the kind and
    // not the CBOR fault. Within a patch, the operations are read before domain and rev, and the
    // path of an operation before its op word: {op: "bogus", path: 1} reports the path. A nested
    // value that should be a map but is not reports "bad field body", the same text as a wrong
    // outer body.
    const std::vector<Case> cases = {
        {"kind 5", 5, body(Value(Map{})), "unknown record schema 5"},
        {"kind 0", 0, {}, "unknown record schema 0"},
        {"kind 255 with garbage", 255, hex("ff"), "unknown record schema 255"},
        {"array body", 2, hex("80"), "bad field body"},
        {"empty body", 2, {}, "cbor: truncated"},
        {"bytes after the body", 18, hex("a1626964613 1 f6"), "cbor: bytes after the value"},
        {"undefined in the body", 18, hex("a1626964f7"), "cbor: unsupported initial byte 0xf7"},
        {"snapshot rev -1", 2, body(Value(record_map_of({{"domain", "h"}, {"rev", -1}, {"value", 1}}))), "bad field rev"},
        {"snapshot without value", 2, body(Value(record_map_of({{"domain", "h"}, {"rev", 1}}))), "bad field value"},
        {"snapshot domain not text", 2, body(Value(record_map_of({{"domain", 1}, {"rev", 1}, {"value", 1}}))),
         "bad field domain"},
        {"open since as text", 16, body(Value(record_map_of({{"domain", "h"}, {"since", "3"}}))), "bad field since"},
        {"open paths with an int", 16, body(Value(record_map_of({{"domain", "h"}, {"paths", List{"a", 1}}}))),
         "bad field paths"},
        {"open epoch negative", 16, body(Value(record_map_of({{"domain", "h"}, {"epoch", -2}}))), "bad field epoch"},
        {"command id -1", 32, body(Value(record_map_of({{"id", -1}, {"name", "x"}}))), "bad field id"},
        {"command if_rev bool", 32, body(Value(record_map_of({{"id", 1}, {"name", "x"}, {"if_rev", true}}))),
         "bad field if_rev"},
        {"answer error as text", 33, body(Value(record_map_of({{"error", "x"}, {"id", 1}, {"rev", 1}}))), "bad field body"},
        {"answer error null", 33, body(Value(record_map_of({{"error", Value()}, {"id", 1}, {"rev", 1}}))), "bad field body"},
        {"answer error without code", 33, body(Value(record_map_of({{"error", Map{}}, {"id", 1}, {"rev", 1}}))),
         "bad field code"},
        {"answer without rev", 33, body(Value(record_map_of({{"value", 1}, {"id", 1}}))), "bad field rev"},
        {"moment at as text", 4, body(Value(record_map_of({{"id", "1"}, {"kind", "k"}, {"at", "5"}}))), "bad field at"},
        {"moment without kind", 4, body(Value(record_map_of({{"id", "1"}, {"at", 5}}))), "bad field kind"},
        {"ack id int", 18, body(Value(record_map_of({{"id", 1}}))), "bad field id"},
        {"close without domain", 17, body(Value(record_map_of({{"paths", List{}}}))), "bad field domain"},
        {"fact without kind", 48, body(Value(Map{})), "bad field kind"},
        {"op replace", 3, body(patch_with(Value(record_map_of({{"op", "replace"}, {"path", "a"}})))),
         "unknown patch op replace"},
        {"op empty word", 3, body(patch_with(Value(record_map_of({{"op", ""}, {"path", "a"}})))), "unknown patch op "},
        {"insert at 2^32", 3,
         body(patch_with(
             Value(record_map_of({{"op", "insert"}, {"path", "r"}, {"id", "x"}, {"at", 4294967296}, {"value", record_row("x")}})))),
         "bad field at"},
        {"move at -1", 3, body(patch_with(Value(record_map_of({{"op", "move"}, {"path", "r"}, {"id", "x"}, {"at", -1}})))),
         "bad field at"},
        {"insert without value", 3,
         body(patch_with(Value(record_map_of({{"op", "insert"}, {"path", "r"}, {"id", "x"}, {"at", 0}})))),
         "bad field value"},
        {"op path a..b", 3, body(patch_with(Value(record_map_of({{"op", "set"}, {"path", "a..b"}, {"value", 1}})))),
         "bad field path"},
        {"op path checked before op", 3, body(patch_with(Value(record_map_of({{"op", "bogus"}, {"path", 1}})))),
         "bad field path"},
        {"op not a map", 3, body(patch_with(Value(List{}))), "bad field body"},
        {"ops missing", 3, body(Value(record_map_of({{"domain", "d"}, {"rev", 1}}))), "bad field ops"},
        {"ops checked before domain", 3, body(Value(record_map_of({{"ops", List{Value(1)}}}))), "bad field body"},
        {"patch rev missing", 3, body(Value(record_map_of({{"domain", "d"}, {"ops", List{op_set}}}))), "bad field rev"},
        {"domains version 65536", 1, body(header_with_version(Value(65536))), "bad field version"},
        {"domains version -1", 1, body(header_with_version(Value(-1))), "bad field version"},
        {"domains version missing", 1, body(header_with_version(Value())), "bad field version"},
        {"domains missing", 1, body(Value(record_map_of({{"epoch", 1}}))), "bad field domains"},
        {"domains header not a map", 1, body(Value(record_map_of({{"domains", List{"host"}}, {"epoch", 1}}))),
         "bad field body"},
        {"domains header facts not texts", 1,
         body(Value(record_map_of({{"domains", List{Value(record_map_of({{"name", "h"}, {"version", 1}, {"facts", List{1}}}))}},
                            {"epoch", 1}}))),
         "bad field facts"},
        {"domains epoch missing", 1, body(Value(record_map_of({{"domains", List{}}}))), "bad field epoch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ModelRecord::decode(c.kind, c.body);
        // Ends the case when decoding succeeds, since there would be no error to read on the next
        // line.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_text(), c.text);
    }
}

// These bodies are incomplete or odd but still accepted, and each case names the record that must
// come out. Turning one of them into an error would refuse bodies that are accepted today.
TEST(RecordTest, LenientReadings) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        // Kept as a value and encoded inside the loop, so these cases test the meaning of fields
        // and not broken CBOR.
        Value body;
        ModelRecord expected;
    };
    // Absent and null can differ: a command without args gets an empty map, while args set to null
    // stays null. Flags count only as real booleans, so durable 1 and fresh "yes" both read as
    // false. A null since means none, whereas since as text is refused in the table above. An
    // answer with both error and value is read as an error, and params that are not a map become
    // empty.
    const std::vector<Case> cases = {
        {"snapshot value null", 2, Value(record_map_of({{"domain", "h"}, {"rev", 0}, {"value", Value()}})),
         ModelRecord::Snapshot{"h", 0, Value()}},
        {"moment negative at, durable as int", 4,
         Value(record_map_of({{"id", "1"}, {"kind", "k"}, {"at", -9}, {"durable", 1}})),
         ModelRecord::Moment{"1", "k", -9, Value(), false}},
        {"open since null, no paths", 16, Value(record_map_of({{"domain", "h"}, {"since", Value()}, {"fresh", "yes"}})),
         ModelRecord::Open{"h", {}, std::nullopt, std::nullopt, false}},
        {"open paths null", 16, Value(record_map_of({{"domain", "h"}, {"paths", Value()}})),
         ModelRecord::Open{"h", {}, std::nullopt, std::nullopt, false}},
        {"command without args", 32, Value(record_map_of({{"id", 4}, {"name", "x"}})),
         ModelRecord::Command{4, "x", Value(Map{}), std::nullopt}},
        {"command args null", 32, Value(record_map_of({{"id", 4}, {"name", "x"}, {"args", Value()}, {"if_rev", Value()}})),
         ModelRecord::Command{4, "x", Value(), std::nullopt}},
        {"answer error and value", 33,
         Value(record_map_of({{"error", record_map_of({{"code", "c"}})}, {"value", 1}, {"id", 1}, {"rev", 2}})),
         ModelRecord::Answer{1, 2, std::unexpected(CommandError{"c", {}})}},
        {"answer params a list", 33,
         Value(record_map_of({{"error", record_map_of({{"code", "c"}, {"params", List{1}}})}, {"id", 1}, {"rev", 2}})),
         ModelRecord::Answer{1, 2, std::unexpected(CommandError{"c", {}})}},
        {"answer without value", 33, Value(record_map_of({{"id", 1}, {"rev", 2}})), ModelRecord::Answer{1, 2, Value()}},
        {"op with the empty path", 3,
         Value(record_map_of({{"domain", "d"},
                       {"rev", 1},
                       {"ops", List{Value(record_map_of({{"op", "remove"}, {"path", ""}, {"extra", 1}}))}}})),
         ModelRecord::Patch{"d", 1, {PatchOp::Remove{Path{}}}}},
        {"fact without data", 48, Value(record_map_of({{"kind", "activity"}})), ModelRecord::Fact{"activity", Value()}},
        {"extra keys ignored", 18, Value(record_map_of({{"id", "1"}, {"zzz", List{}}})), ModelRecord::Ack{"1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through real bytes instead of handing the value over directly, so the CBOR reader
        // takes part as well.
        auto got = ModelRecord::decode(c.kind, cbor::encode(c.body));
        ASSERT_TRUE(got.has_value()) << got.error().to_text();
        EXPECT_EQ(*got, c.expected);
    }
}

// Unset options are left out of the body altogether, not written as null or false.
TEST(RecordTest, OpenWithoutOptionsWritesOnlyDomainAndPaths) {
    const ModelRecord open = ModelRecord::Open{"host", {"a"}, std::nullopt, std::nullopt, false};
    // Read as plain CBOR on purpose: ModelRecord::decode fills in defaults and ignores extra keys,
    // so it could not tell an omitted option from one written as false.
    auto body = cbor::decode(open.encode().body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, Value(record_map_of({{"domain", "host"}, {"paths", List{"a"}}})));
}

}  // namespace
}  // namespace brindlet_model
