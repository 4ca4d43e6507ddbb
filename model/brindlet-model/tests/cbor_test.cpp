/*
 * Pins the CBOR codec from both sides: which bytes decode to which value or error, and which bytes
 * a value is written as. Two tables of hex input drive decode, and the accepted values go back
 * through encode to show the one form in which they are written. Further tests call the
 * lower-level readers and the head writer directly, with a cursor that each reader moves forward
 * over shared input. Limits on nesting are tested at their exact edge, and random values finally
 * check that encoding and decoding undo each other.
 */
#include "brindlet_model/cbor.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::hex;
using testing::to_hex;
using cbor::DecodeCode;

// levels × "81" around 01.
std::string nest(int levels) {
    // The byte 81 opens an array of one element, so nest(2) is "818101" and stands for [[1]]. No
    // closing bytes are needed, since the length is in the head.
    std::string s;
    for (int i = 0; i < levels; ++i) s += "81";
    return s + "01";
}

Map cbor_map_of(std::initializer_list<std::pair<const char*, Value>> items) {
    Map m;
    // Assignment by key means that a key given twice keeps its last value.
    for (const auto& [k, v] : items) m[k] = v;
    return m;
}

// The smallest value accepted as a row: a map whose id is text.
Value row(const char* id) { return Value(cbor_map_of({{"id", id}})); }

TEST(CborTest, DecodeErrorTable) {
    struct Case {
        const char* name;
        // Hex, with spaces allowed between groups of bytes for readability.
        std::string input;
        DecodeCode code;
        // The refused head byte for UnsupportedInitialByte, and 0 for the other codes.
        std::uint8_t byte;
        const char* text;
    };
    // Several cases fix which error wins. In a17f the map's key has an indefinite length, and the
    // head is refused before anything is said about the key's type. In 9affffffff an array claims
    // 4294967295 elements with none following, which must end as Truncated. An integer beyond the
    // signed 64-bit range, such as 1b8000000000000000, is reported by its head byte 0x1b, although
    // the same head with a smaller argument is accepted.
    const std::vector<Case> cases = {
        {"empty input", "", DecodeCode::Truncated, 0, "truncated"},
        {"undefined", "f7", DecodeCode::UnsupportedInitialByte, 0xf7, "unsupported initial byte 0xf7"},
        {"half float", "f90000", DecodeCode::UnsupportedInitialByte, 0xf9, "unsupported initial byte 0xf9"},
        {"double", "fb0000000000000000", DecodeCode::UnsupportedInitialByte, 0xfb, "unsupported initial byte 0xfb"},
        {"simple value 16", "f0", DecodeCode::UnsupportedInitialByte, 0xf0, "unsupported initial byte 0xf0"},
        {"simple value in one byte", "f820", DecodeCode::UnsupportedInitialByte, 0xf8, "unsupported initial byte 0xf8"},
        {"2^63", "1b8000000000000000", DecodeCode::UnsupportedInitialByte, 0x1b, "unsupported initial byte 0x1b"},
        {"-1-2^63", "3b8000000000000000", DecodeCode::UnsupportedInitialByte, 0x3b, "unsupported initial byte 0x3b"},
        {"reserved info 28", "1c", DecodeCode::UnsupportedInitialByte, 0x1c, "unsupported initial byte 0x1c"},
        {"reserved info 30", "5e", DecodeCode::UnsupportedInitialByte, 0x5e, "unsupported initial byte 0x5e"},
        {"indefinite text", "7f", DecodeCode::UnsupportedInitialByte, 0x7f, "unsupported initial byte 0x7f"},
        {"indefinite array", "9f01ff", DecodeCode::UnsupportedInitialByte, 0x9f, "unsupported initial byte 0x9f"},
        {"indefinite map", "bfff", DecodeCode::UnsupportedInitialByte, 0xbf, "unsupported initial byte 0xbf"},
        {"tag 1", "c101", DecodeCode::UnsupportedInitialByte, 0xc1, "unsupported initial byte 0xc1"},
        {"tag 129", "d88180", DecodeCode::UnsupportedInitialByte, 0xd8, "unsupported initial byte 0xd8"},
        {"self-describe tag", "d9d9f7f6", DecodeCode::UnsupportedInitialByte, 0xd9, "unsupported initial byte 0xd9"},
        {"rows around indefinite array", "d8809fff", DecodeCode::UnsupportedInitialByte, 0x9f,
         "unsupported initial byte 0x9f"},
        {"map key with indefinite length", "a17f", DecodeCode::UnsupportedInitialByte, 0x7f,
         "unsupported initial byte 0x7f"},
        {"head cut short", "19 01", DecodeCode::Truncated, 0, "truncated"},
        {"array of two with one element", "8201", DecodeCode::Truncated, 0, "truncated"},
        {"huge count, no bytes", "9affffffff", DecodeCode::Truncated, 0, "truncated"},
        {"huge 64-bit count", "bbffffffffffffffff", DecodeCode::Truncated, 0, "truncated"},
        {"huge rows count", "d8809bffffffffffffffff", DecodeCode::Truncated, 0, "truncated"},
        {"text longer than input", "63 61 62", DecodeCode::Truncated, 0, "truncated"},
        {"bytes longer than input", "5a ffffffff 00", DecodeCode::Truncated, 0, "truncated"},
        {"map missing its value", "a1 61 61", DecodeCode::Truncated, 0, "truncated"},
        {"rows tag with nothing after", "d880", DecodeCode::Truncated, 0, "truncated"},
        {"rows around a map", "d880a0", DecodeCode::RowWithoutStringId, 0, "row without a string id"},
        {"row that is an empty map", "d88081a0", DecodeCode::RowWithoutStringId, 0, "row without a string id"},
        {"row with an int id", "d88081a1626964 01", DecodeCode::RowWithoutStringId, 0, "row without a string id"},
        {"row that is not a map", "d880816161", DecodeCode::RowWithoutStringId, 0, "row without a string id"},
        {"integer map key", "a10101", DecodeCode::MapKeyNotText, 0, "map key is not text"},
        {"byte string map key", "a1416101", DecodeCode::MapKeyNotText, 0, "map key is not text"},
        {"65 nested arrays", nest(65), DecodeCode::NestedTooDeep, 0, "nested too deep"},
        {"two values", "f6f6", DecodeCode::BytesAfterValue, 0, "bytes after the value"},
        {"text not utf-8", "62c328", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
        {"map key not utf-8", "a162c328f6", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
        {"overlong slash", "62c0af", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
        {"surrogate", "63eda080", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
        {"above U+10FFFF", "64f4908080", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
        {"cut multibyte at end", "61c3", DecodeCode::TextNotUtf8, 0, "text is not utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cbor::decode(hex(c.input));
        // Reading error() below is valid only without a value, so an unexpected success ends the
        // test here and prints the kind that was decoded.
        ASSERT_FALSE(got.has_value()) << "decoded to kind " << static_cast<int>(got->kind());
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().byte, c.byte);
        // The wording is part of the contract too, including the two hex digits of the refused
        // byte.
        EXPECT_EQ(got.error().fmt(), c.text);
    }
}

TEST(CborTest, DecodeValueTable) {
    // Input, the value it reads as, and the bytes it writes back as.
    struct Case {
        const char* name;
        std::string input;
        Value expected;
        // Often differs from the input, because decode accepts longer heads and unsorted keys
        // while encode writes one form: 1805 reads as 5 and goes back as 05.
        std::string reencoded;
    };
    Rows ab;
    ab.push("a", row("a"));
    ab.push("b", row("b"));
    // Two rows with the same id both stay, in order, unlike a repeated map key, of which the last
    // value wins.
    Rows twice;
    twice.push("a", row("a"));
    twice.push("a", row("a"));
    // Built to match nest(64): the integer 1 inside 64 lists, the deepest value that decode
    // accepts.
    Value deep = Value(1);
    for (int i = 0; i < 64; ++i) deep = Value(List{deep});

    // Negative numbers are stored as -1 minus the argument, so 20 is -1, and 3b with the argument
    // 2^63-1 is exactly INT64_MIN. The case "aa before b" shows that keys are sorted by their text
    // and not by length, since a length-first order would put b first. The rows tag is 128, and it
    // is recognised by its number however long its head is: d880, d90080 and db0000000000000080
    // all mean the same.
    const std::vector<Case> cases = {
        {"null", "f6", Value(), "f6"},
        {"false", "f4", Value(false), "f4"},
        {"true", "f5", Value(true), "f5"},
        {"long head", "1805", Value(5), "05"},
        {"longer head", "190005", Value(5), "05"},
        {"longest head", "1b0000000000000005", Value(5), "05"},
        {"23", "17", Value(23), "17"},
        {"24", "1818", Value(24), "1818"},
        {"256", "190100", Value(256), "190100"},
        {"65536", "1a00010000", Value(65536), "1a00010000"},
        {"2^32", "1b0000000100000000", Value(std::int64_t{1} << 32), "1b0000000100000000"},
        {"2^63-1", "1b7fffffffffffffff", Value(INT64_MAX), "1b7fffffffffffffff"},
        {"-1", "20", Value(-1), "20"},
        {"-2^63", "3b7fffffffffffffff", Value(INT64_MIN), "3b7fffffffffffffff"},
        {"empty text", "60", Value(""), "60"},
        {"utf-8 text", "62c3a9", Value("\xc3\xa9"), "62c3a9"},
        {"four-byte char", "64f09f9880", Value("\xf0\x9f\x98\x80"), "64f09f9880"},
        {"bytes", "43ff0001", Value(Bytes{0xff, 0x00, 0x01}), "43ff0001"},
        {"list", "820102", Value(List{1, 2}), "820102"},
        {"keys out of order", "a2 6162 01 6161 02", Value(cbor_map_of({{"a", 2}, {"b", 1}})), "a2616102616201"},
        {"aa before b", "a2 6162 01 626161 02", Value(cbor_map_of({{"aa", 2}, {"b", 1}})), "a2626161026162 01"},
        {"repeated key keeps the last", "a2 6161 01 6161 02", Value(cbor_map_of({{"a", 2}})), "a1616102"},
        {"rows", "d880 82 a1626964 6161 a1626964 6162", Value(ab), "d88082a16269646161a16269646162"},
        {"rows with repeated id", "d880 82 a1626964 6161 a1626964 6161", Value(twice),
         "d88082a16269646161a16269646161"},
        {"rows under a long tag head", "d90080 80", Value(Rows{}), "d88080"},
        {"rows under a longest tag head", "db0000000000000080 80", Value(Rows{}), "d88080"},
        {"rows with a long array head", "d880 9800", Value(Rows{}), "d88080"},
        {"64 nested arrays", nest(64), deep, nest(64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cbor::decode(hex(c.input));
        // The message is built only when the check fails, so error() is not touched on a good
        // result.
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(*got, c.expected);
        // Passing the expected text through hex and back removes its spaces before the comparison.
        EXPECT_EQ(to_hex(cbor::encode(*got)), to_hex(hex(c.reencoded)));
    }
}

TEST(CborTest, MapKeysAreWrittenInByteOrder) {
    Map m;
    // Digits come before capitals and capitals before small letters in byte order, and a key comes
    // before a longer one that it begins. 10 precedes 9 because the character 1 is compared with
    // 9, not the numbers.
    for (const char* k : {"a", "B", "aa", "10", "9"}) m[k] = 0;
    // a5, then 10, 9, B, a, aa, each with the value 00.
    EXPECT_EQ(to_hex(cbor::encode(Value(m))), to_hex(hex("a5 623130 00 6139 00 6142 00 6161 00 626161 00")));
}

// Encoding accepts such rows without complaint and the failure shows only when the bytes are read
// again, so whoever fills a Rows has to make sure that each row is a map with a text id.
TEST(CborTest, RowsWithoutTextIdDoNotSurviveEncoding) {
    struct Case {
        const char* name;
        Value row_value;
    };
    const std::vector<Case> cases = {
        {"id is an int", Value(cbor_map_of({{"id", 1}}))},
        {"no id", Value(cbor_map_of({{"name", "x"}}))},
        {"not a map", Value("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        // The id given to push is separate from the row's value and is not written out. If it
        // were, the row without an id would come back readable.
        rows.push("x", c.row_value);
        auto got = cbor::decode(cbor::encode(Value(rows)));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, DecodeCode::RowWithoutStringId);
    }
}

TEST(CborTest, ReadersStopAtTheEndOfTheirValue) {
    // Holds two values: 19 05 00 is the integer 0x500 with a two-byte argument, and f6 is null.
    const Bytes input = hex("1905 00 f6");
    cbor::Cursor cursor{input, 0};
    auto first = cbor::decode_value(cursor, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, Value(0x500));
    // The cursor rests on the f6. decode_value leaves what follows to its caller, whereas decode
    // would refuse it as bytes after the value.
    EXPECT_EQ(cursor.pos, 3u);

    // read_argument expects the cursor just past the head byte and gets that byte as a parameter,
    // hence position 1.
    cbor::Cursor head{input, 1};
    EXPECT_EQ(cbor::read_argument(head, 0x19), std::uint64_t{0x0500});
    // One byte is left from position 3. The head 0x42 asks for two and is refused as soon as its
    // length is read; 0x41 asks for one and fits.
    cbor::Cursor too_long{input, 3};
    EXPECT_EQ(cbor::read_length(too_long, 0x42).error().code, DecodeCode::Truncated);
    cbor::Cursor fits{input, 3};
    EXPECT_EQ(cbor::read_length(fits, 0x41), std::uint64_t{1});
    cbor::Cursor take{input, 0};
    // Asking for five of the four bytes must fail without moving the cursor, because the next call
    // takes all four from the same one.
    EXPECT_EQ(cbor::take_bytes(take, 5).error().code, DecodeCode::Truncated);
    EXPECT_EQ(cbor::take_bytes(take, 4)->size(), 4u);
}

TEST(CborTest, DepthIsCountedFromTheCaller) {
    const Bytes one_level = hex("8101");
    cbor::Cursor at_limit{one_level, 0};
    // The caller has already used 63 levels, and the array is the 64th, which is still allowed.
    // Starting from 64 makes it the 65th, the same edge as nest(64) and nest(65).
    EXPECT_TRUE(cbor::decode_value(at_limit, 63).has_value());
    cbor::Cursor over{one_level, 0};
    EXPECT_EQ(cbor::decode_value(over, 64).error().code, DecodeCode::NestedTooDeep);
}

TEST(CborTest, DeepInputIsRefusedWithoutDeepRecursion) {
    // A megabyte of nested array heads: refused at level 65, long before the stack.
    Bytes input(1 << 20, 0x81);
    // Nothing fills the innermost array, so reading to the end would give Truncated. NestedTooDeep
    // proves that decoding stopped at the limit.
    auto got = cbor::decode(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, DecodeCode::NestedTooDeep);
}

// The major type takes the top three bits of the first byte: major 4 with argument 2 gives 0x82.
// Arguments up to 23 fit in the low five bits, and larger ones follow in 1, 2, 4 or 8 bytes, so
// the cases sit in pairs around 23, 255, 65535 and 4294967295.
TEST(CborTest, WriteHeadUsesTheShortestForm) {
    struct Case {
        std::uint8_t major;
        std::uint64_t argument;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {0, 0, "00"},           {0, 23, "17"},           {0, 24, "1818"},
        {0, 255, "18ff"},       {0, 256, "190100"},      {0, 65535, "19ffff"},
        {0, 65536, "1a00010000"}, {0, 4294967295, "1affffffff"}, {0, 4294967296, "1b0000000100000000"},
        {4, 2, "82"},           {7, 22, "f6"},           {3, UINT64_MAX, "7bffffffffffffffff"},
    };
    for (const auto& c : cases) {
        Bytes out;
        cbor::write_head(c.major, c.argument, out);
        EXPECT_EQ(to_hex(out), c.bytes) << int(c.major) << " " << c.argument;
    }
}

TEST(CborTest, RandomValuesRoundTripAndReencodeIdentically) {
    // The fixed seed gives the same sequence in each run, so the case number in a failure message
    // is enough to find the value again.
    std::mt19937_64 rng(20261214);
    for (int i = 0; i < 3000; ++i) {
        const Value v = testing::random_value(rng);
        const Bytes bytes = cbor::encode(v);
        auto back = cbor::decode(bytes);
        ASSERT_TRUE(back.has_value()) << "seed case " << i << ": " << back.error().fmt() << " " << to_hex(bytes);
        ASSERT_EQ(*back, v) << "seed case " << i << ": " << to_hex(bytes);
        // Equal values alone would not show a second way of writing them; comparing the bytes as
        // well proves that the encoding is stable.
        ASSERT_EQ(cbor::encode(*back), bytes) << "seed case " << i;
    }
}

}  // namespace
}  // namespace brindlet_model
