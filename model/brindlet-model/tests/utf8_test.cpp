/*
 * Checks strict UTF-8 handling: decoding one character, validating and trimming whole texts,
 * replacing ill-formed bytes and encoding a code point. The tests lean on one rule, the length of
 * an ill-formed piece: `decode_one` reports it as its error, and `lossy` puts one U+FFFD in place
 * of each such piece. Encoding is checked by decoding its result again.
 */
#include "brindlet_model/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlet_model {
namespace {

using namespace std::string_view_literals;

// `code_point` is not compared when `ok` is false, so those rows carry 0. The bytes are written as
// sv literals because "\x00" taken as a plain C string would come out empty.
struct DecodeCase {
    std::string_view bytes;
    char32_t code_point;  // when valid
    std::size_t length;   // the character's length, or the ill-formed subpart's
    bool ok;
};

// What follows the first character does not count: the row ending in z still has length 4. An
// ill-formed piece reaches as far as the bytes could still begin a character. So E2 82 gives 2,
// but E0 80 80 gives 1, because 80 cannot follow E0. Empty input is an error of length 0.
TEST(Utf8, DecodesOneCharacterStrictly) {
    const DecodeCase cases[] = {
        {"A"sv, U'A', 1, true},
        {"\x00"sv, 0, 1, true},
        {"\x7F"sv, 0x7F, 1, true},
        {"\xC2\x80"sv, 0x80, 2, true},
        {"\xDF\xBF"sv, 0x7FF, 2, true},
        {"\xE0\xA0\x80"sv, 0x800, 3, true},
        {"\xED\x9F\xBF"sv, 0xD7FF, 3, true},
        {"\xEE\x80\x80"sv, 0xE000, 3, true},
        {"\xEF\xBF\xBF"sv, 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80"sv, 0x10000, 4, true},
        {"\xF4\x8F\xBF\xBFz"sv, 0x10FFFF, 4, true},
        // Overlong forms.
        {"\xC0\x80"sv, 0, 1, false},
        {"\xC1\xBF"sv, 0, 1, false},
        {"\xE0\x80\x80"sv, 0, 1, false},
        {"\xE0\x9F\xBF"sv, 0, 1, false},
        {"\xF0\x80\x80\x80"sv, 0, 1, false},
        {"\xF0\x8F\xBF\xBF"sv, 0, 1, false},
        // Surrogates.
        {"\xED\xA0\x80"sv, 0, 1, false},
        {"\xED\xBF\xBF"sv, 0, 1, false},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80"sv, 0, 1, false},
        {"\xF5\x80\x80\x80"sv, 0, 1, false},
        {"\xFF"sv, 0, 1, false},
        // Stray continuation bytes.
        {"\x80"sv, 0, 1, false},
        {"\xBF\x80"sv, 0, 1, false},
        // Cut sequences: the maximal ill-formed subpart.
        {"\xC3"sv, 0, 1, false},
        {"\xE2\x82"sv, 0, 2, false},
        {"\xF0\x9F\x98"sv, 0, 3, false},
        {"\xF0\x9F\x98 "sv, 0, 3, false},
        {"\xE2 \x82"sv, 0, 1, false},
        {""sv, 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto got = utf8::decode_one(c.bytes);
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        // Has to be fatal, since the lines below read either the value or the error of `got`.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->code_point, c.code_point);
            EXPECT_EQ(got->length, c.length);
        } else {
            EXPECT_EQ(got.error(), c.length);
        }
    }
}

TEST(Utf8, ValidatesWholeTextAcrossTheAsciiFastPath) {
    // One bad byte placed at every position around the eight-byte chunk edges, and
    // a character split across a chunk edge, so both paths see every case.
    const std::string bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
    const std::string good[] = {"\xC3\xA9", "\xE2\x80\x83", "\xF0\x9F\x98\x80"};
    // Paddings of 0 to 17 pass the chunk edges at 8 and 16. With 7 letters in front, the two bytes
    // of C3 A9 fall on positions 7 and 8, on both sides of the first edge.
    for (std::size_t pad = 0; pad <= 17; ++pad) {
        const std::string ascii(pad, 'a');
        for (const auto& g : good) {
            EXPECT_TRUE(utf8::valid(ascii + g)) << pad;
            EXPECT_TRUE(utf8::valid(ascii + g + ascii)) << pad;
        }
        for (const auto& b : bad) {
            EXPECT_FALSE(utf8::valid(ascii + b)) << pad;
            // The sixteen letters put plain ASCII after the bad bytes, long enough to hold a full
            // chunk wherever the bad bytes end. The cut E2 82 is now followed by a letter and no
            // longer by the end of the text.
            EXPECT_FALSE(utf8::valid(ascii + b + "abcdefghijklmnop")) << pad;
        }
        EXPECT_TRUE(utf8::valid(ascii)) << pad;
    }
    // The length is given because the zeros would otherwise end the text at once. Eight zeros fill
    // one chunk and 7F is left over, and both are valid ASCII.
    EXPECT_TRUE(utf8::valid(std::string_view("\0\0\0\0\0\0\0\0\x7F", 9)));
}

// White space goes from both ends and stays inside: the C2 A0 between Ana and Mar is kept, while
// the C2 85 at the end is cut. Some literals are split because a hex escape would otherwise
// swallow the letter after it, such as the A of Ana.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const struct {
        std::string_view text, want;
    } cases[] = {
        {"  Ana \t\n", "Ana"},
        {"\xE2\x80\x83\xE3\x80\x80" "Ana\xC2\xA0" "Mar\xC3\xAD" "a\xC2\x85", "Ana\xC2\xA0Mar\xC3\xAD" "a"},
        {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {" \xFF ", "\xFF"},                  // a byte that does not decode is kept
        {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},  // overlong spaces are no spaces
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B zero width space is not White_Space
        {" \t\r\n\v\f", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::trim_space(c.text), c.want) << ::testing::PrintToString(std::string(c.text));
    }
}

// Two bytes can give one mark or two. E2 82 is the start of a character and becomes one mark, but
// C0 can start nothing, so C0 80 becomes two. ED A0 80 becomes three, as A0 cannot follow ED.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    const struct {
        std::string_view bytes, want;
    } cases[] = {
        {"ok\xC3\xA9", "ok\xC3\xA9"},
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82z\xFF", "\xEF\xBF\xBDz\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::lossy(c.bytes), c.want);
}

TEST(Utf8, AppendsWhatDecodesBack) {
    // The values lie at the edges of the encoded lengths: 7F and 80, 7FF and 800, FFFF and 10000,
    // with 10FFFF as the last code point.
    for (const char32_t c : {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\U00010000',
                             U'\U0010FFFF'}) {
        // The "x" shows that `append` keeps what is already there. The size check below counts it
        // as the extra 1 and so also finds surplus bytes.
        std::string out = "x";
        utf8::append(out, c);
        const auto back = utf8::decode_one(std::string_view(out).substr(1));
        ASSERT_TRUE(back.has_value()) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(back->code_point, c);
        EXPECT_EQ(back->length + 1, out.size());
    }
    // Surrogates and numbers above 10FFFF have no UTF-8 form, so `append` writes U+FFFD for them.
    for (const char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string out;
        utf8::append(out, c);
        EXPECT_EQ(out, "\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace brindlet_model
