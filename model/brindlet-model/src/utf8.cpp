/*
 * Hand-written UTF-8 checking, decoding, trimming and encoding, with no state kept between calls.
 * One helper judges every multi-byte sequence, and both the decoder and the validator rely on it,
 * while trimming and lossy conversion step through text with the decoder. All of them therefore
 * agree on what is ill-formed. The encoder works the other way and shares nothing with them.
 */
#include "brindlet_model/utf8.hpp"

#include <cstring>

namespace brindlet_model::utf8 {

namespace {

// Length of the valid sequence at `p` (first byte >= 0x80), or minus the length of
// its maximal ill-formed subpart. Checking the second byte against a lead-dependent
// range is what rules out overlong forms, surrogates and values above U+10FFFF.
inline int sequence_length(const std::uint8_t* p, std::size_t avail) noexcept {
    const std::uint8_t c = p[0];
    int len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, or a byte that can start no sequence, is ill-formed on its
        // own.
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // The text ends inside the sequence: E2 82 with nothing after it gives -2.
        if (static_cast<std::size_t>(k) >= avail) return -k;
        const std::uint8_t b = p[k];
        // The offending byte is not counted, so decoding can resume at it: E2 41 gives -1, and 41
        // is then read as 'A'.
        if (b < lo || b > hi) return -k;
        // Only the second byte has a narrowed range; later ones take any continuation byte.
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

// The error is the number of bytes to skip. It is 0 only for empty text, so a loop must test for
// the end itself or it would stop advancing.
std::expected<Char, std::size_t> decode_one(std::string_view text) noexcept {
    if (text.empty()) return std::unexpected(std::size_t{0});
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (p[0] < 0x80) return Char{p[0], 1};
    const int len = sequence_length(p, text.size());
    if (len < 0) return std::unexpected(static_cast<std::size_t>(-len));
    // The shift leaves the lead byte's payload bits: masks 0x1F, 0x0F and 0x07 for lengths 2, 3
    // and 4. E2 82 AC starts from 2, then becomes 0x82 and finally 0x20AC.
    char32_t cp = p[0] & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return Char{cp, static_cast<std::size_t>(len)};
}

bool valid(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII runs are the common case: check eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            // Some byte here has its high bit set; the code below steps to it one byte at a time.
            // The mask is the same in either byte order.
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The eight-byte steps may have ended exactly at n, where p[i] would be out of bounds.
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int len = sequence_length(p + i, n - i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

bool valid(std::string_view bytes) noexcept {
    return valid(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Finds both ends in one forward pass. Ill-formed bytes count as content and are kept. `first`
// equal to the size means that no content has been met yet.
std::string_view trim_space(std::string_view text) noexcept {
    std::size_t first = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_one(text.substr(i));
        const std::size_t n = c ? c->length : 1;
        if (!c || !is_space(c->code_point)) {
            if (first == text.size()) first = i;
            end = i + n;
        }
        i += n;
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, end - first);
}

void append(std::string& out, char32_t c) {
    // Surrogates and out-of-range values become U+FFFD, so what is appended is always well-formed.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    // Enough for valid input; a lone bad byte grows to three, so the string may still reallocate.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = decode_one(bytes.substr(i));
        if (c) {
            out.append(bytes.substr(i, c->length));
            i += c->length;
        } else {
            out.append("\xEF\xBF\xBD");
            // The slice is never empty here, so the error is at least 1 and the loop advances.
            i += c.error();
        }
    }
    return out;
}

}  // namespace brindlet_model::utf8
