/*
 * Walks UTF-8 text one character at a time through `utf8::decode_one`. The forward loops step by
 * the decoded length, or by one byte where decoding fails, so they always reach the end; the
 * backward look tries ever longer slices instead.
 */
#include "unicode_text.hpp"

#include "brindlet_model/utf8.hpp"

namespace brindlet_model::unicode_text {

std::size_t space_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return 0;
    const auto c = utf8::decode_one(text.substr(pos));
    return c && utf8::is_space(c->code_point) ? c->length : 0;
}

std::size_t space_before(std::string_view text, std::size_t end) noexcept {
    // White space is at most 3 bytes long in UTF-8.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const auto c = utf8::decode_one(text.substr(end - len, len));
        // A shorter decode means the slice starts with an earlier character. For U+3000 (E3 80
        // 80), lengths 1 and 2 start on continuation bytes and fail, and length 3 matches.
        if (c && c->length == len) return utf8::is_space(c->code_point) ? len : 0;
    }
    return 0;
}

std::string_view trim(std::string_view text) noexcept { return utf8::trim_space(text); }

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        const auto c = utf8::decode_one(text.substr(pos));
        pos += c ? c->length : 1;  // a byte that does not decode counts as one
    }
    return n;
}

bool has_control(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = utf8::decode_one(text.substr(pos));
        if (!c) {
            ++pos;
            continue;
        }
        // Tested on the code point, not on bytes: a byte 0x85 inside a longer character doesn't
        // count.
        if (c->code_point <= 0x1F || (c->code_point >= 0x7F && c->code_point <= 0x9F)) return true;
        pos += c->length;
    }
    return false;
}

}  // namespace brindlet_model::unicode_text
