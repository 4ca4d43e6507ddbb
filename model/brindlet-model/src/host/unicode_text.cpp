#include "unicode_text.hpp"

#include <cstdint>

namespace brindlet_model::unicode_text {

namespace {

struct Decoded {
    char32_t cp = 0;
    std::size_t len = 1;
    bool valid = false;
};

// Decodes one UTF-8 character at `pos` (which is inside the text).
Decoded decode(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {};
    }
    if (pos + len > s.size()) return {};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, true};
}

bool is_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::size_t space_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return 0;
    const Decoded d = decode(text, pos);
    return d.valid && is_space(d.cp) ? d.len : 0;
}

std::size_t space_before(std::string_view text, std::size_t end) noexcept {
    // White space is at most 3 bytes long in UTF-8.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::size_t start = end - len;
        const Decoded d = decode(text, start);
        if (d.valid && d.len == len) return is_space(d.cp) ? len : 0;
    }
    return 0;
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (std::size_t n = space_at(text, begin)) begin += n;
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = space_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode(text, pos).len;
    return n;
}

bool has_control(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        if (d.valid && (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
        pos += d.len;
    }
    return false;
}

}  // namespace brindlet_model::unicode_text
