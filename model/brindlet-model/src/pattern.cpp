/*
 * Parses dotted patterns such as a.*.c into segments, prints them back, and tells how a path
 * stands to a set of them. Both match_path overloads run the same template, which answers Covered,
 * Toward or Outside. quote_text does the escaping for to_object_text and, like the printers that
 * take a buffer, appends without clearing it.
 */
#include "brindlet_model/patch.hpp"

#include <fmt/format.h>

namespace brindlet_model {

std::optional<Pattern> Pattern::parse(std::string_view text) {
    Pattern pattern;
    // Empty text is valid and gives a pattern with no segments, which covers every path because
    // match then has nothing to compare.
    if (text.empty()) return pattern;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, doubled or trailing dot. For "a." start becomes 2, the text's length,
        // where substr still returns an empty view.
        if (part.empty()) return std::nullopt;
        pattern.segments_.push_back(part == "*" ? Segment::any() : Segment::lit(std::string(part)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pattern;
}

void Pattern::to_text(std::string& out) const {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (i != 0) out.push_back('.');
        if (segments_[i].is_any()) {
            out.push_back('*');
        } else {
            out += segments_[i].text;
        }
    }
}

std::string Pattern::to_text() const {
    std::string out;
    to_text(out);
    return out;
}

void Pattern::to_object_text(std::string& out) const {
    out += "Pattern([";
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (i != 0) out += ", ";
        if (segments_[i].is_any()) {
            out += "Any";
        } else {
            out += "Lit(";
            quote_text(segments_[i].text, out);
            out += ")";
        }
    }
    out += "])";
}

namespace {

// n must not exceed the length of the pattern or of the path, because the loop indexes both
// unchecked.
template <typename S>
bool prefix_matches(const Pattern& pattern, std::span<const S> path, std::size_t n) {
    const auto& segments = pattern.segments();
    for (std::size_t i = 0; i < n; ++i) {
        if (!segments[i].matches(path[i])) return false;
    }
    return true;
}

template <typename S>
PathMatch match(std::span<const Pattern> patterns, std::span<const S> path) {
    // Without this, an empty path would come out as Toward with no pattern to lead to.
    if (patterns.empty()) return PathMatch::Outside;
    const std::size_t n = path.size();
    // Covered is tried on the whole set before Toward, so order does not matter: with a.b.c and a,
    // the path a.b is Covered by the second although it also leads toward the first.
    for (const Pattern& pattern : patterns) {
        if (pattern.size() <= n && prefix_matches(pattern, path, pattern.size())) return PathMatch::Covered;
    }
    if (n == 0) return PathMatch::Toward;
    for (const Pattern& pattern : patterns) {
        if (pattern.size() > n && prefix_matches(pattern, path, n)) return PathMatch::Toward;
    }
    return PathMatch::Outside;
}

}  // namespace

PathMatch Pattern::match_path(std::span<const Pattern> patterns, std::span<const std::string> path) {
    return match(patterns, path);
}

PathMatch Pattern::match_path(std::span<const Pattern> patterns, std::span<const std::string_view> path) {
    return match(patterns, path);
}

void quote_text(std::string_view text, std::string& out) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and pass
        // the c < 0x20 test.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls, are the two bytes c2 80 to c2 9f.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace brindlet_model
