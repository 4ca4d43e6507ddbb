// The one UTF-8 decoder every program shares. Decoding is strict: overlong forms,
// surrogates (U+D800..U+DFFF), values above U+10FFFF and cut sequences never decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brindlet_model::utf8 {

/// One decoded character: its code point and how many bytes it took.
struct Char {
    char32_t code_point = 0;
    std::size_t length = 0;
};

/// Decodes the character at the front of `text`. When the bytes there are no valid
/// character, the error is the length of the maximal ill-formed subpart (at least 1
/// for non-empty text): the bytes one replacement character stands for. Empty text
/// gives the error 0.
[[nodiscard]] std::expected<Char, std::size_t> decode_one(std::string_view text) noexcept;

/// Whether all of `bytes` is valid UTF-8.
[[nodiscard]] bool valid(std::string_view bytes) noexcept;
[[nodiscard]] bool valid(const std::uint8_t* bytes, std::size_t size) noexcept;

/// Whether `c` has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

/// `text` without Unicode white space at either end. Bytes that do not decode count
/// as single characters that are not white space.
[[nodiscard]] std::string_view trim_space(std::string_view text) noexcept;

/// Appends the UTF-8 bytes of `code_point` to `out`. A value that is not a Unicode
/// scalar value (a surrogate, or above U+10FFFF) is written as U+FFFD.
void append(std::string& out, char32_t code_point);

/// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

}  // namespace brindlet_model::utf8
