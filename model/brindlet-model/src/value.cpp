/*
 * Lookup and construction for the model's values: rows found by id, dotted paths split and joined,
 * and a walk that follows a path's segments down through nested rows and maps. The const and
 * mutable path lookups share that one walk, which in turn uses the row lookup. Hex text is decoded
 * through a cursor that yields one byte per call, and the whole-text decoder loops over it.
 */
#include "brindlet_model/value.hpp"

namespace brindlet_model {

// Scans from the front, so with duplicate ids the first row wins; null when no row has the id.
const Value* Rows::find(std::string_view id) const noexcept {
    for (const Row& row : items_) {
        if (row.id == id) return &row.value;
    }
    return nullptr;
}

Value* Rows::find(std::string_view id) noexcept {
    for (Row& row : items_) {
        if (row.id == id) return &row.value;
    }
    return nullptr;
}

std::optional<std::size_t> Rows::index_of(std::string_view id) const noexcept {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id == id) return i;
    }
    return std::nullopt;
}

// Empty text is the empty path, but an empty segment is refused: "a.b" gives two segments, while
// ".a", "a." and "a..b" give nullopt.
std::optional<Path> Path::parse(std::string_view text) {
    Path path;
    if (text.empty()) return path;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view segment = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (segment.empty()) return std::nullopt;
        path.segments_.emplace_back(segment);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return path;
}

// Both strings are taken as whole segments without being checked or split, so a dot inside one
// stays there.
Path Path::pair(std::string a, std::string b) {
    Path path;
    path.segments_.reserve(2);
    path.segments_.push_back(std::move(a));
    path.segments_.push_back(std::move(b));
    return path;
}

// Dots inside segments are not escaped, so parse restores the same path only when no segment is
// empty or contains a dot.
std::string Path::to_text() const {
    std::string out;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (i != 0) out.push_back('.');
        out += segments_[i];
    }
    return out;
}

Path Path::join(std::string_view segment) const {
    Path path;
    path.segments_.reserve(segments_.size() + 1);
    path.segments_ = segments_;
    path.segments_.emplace_back(segment);
    return path;
}

// A single segment has the empty path as its parent. The empty path has none, and the check also
// keeps end() - 1 valid.
std::optional<Path> Path::parent() const {
    if (segments_.empty()) return std::nullopt;
    return Path(std::vector<std::string>(segments_.begin(), segments_.end() - 1));
}

// One static instance, so that a lookup that misses can still return a reference that stays valid.
const Value& Value::null() noexcept {
    static const Value shared;
    return shared;
}

// A missing key and a value that is not a map both give the shared null, so callers can't tell
// them from a stored null.
const Value& Value::get(std::string_view key) const noexcept {
    if (const Map* map = if_map()) {
        auto it = map->find(key);
        if (it != map->end()) return it->second;
    }
    return null();
}

namespace {

// Templated so that const and mutable callers share it. Each segment is a row id or a map key,
// depending on the value reached. An empty path returns the start itself; a missing entry, or a
// value that is neither rows nor map with segments left, gives null. Nothing is created on the
// way.
template <typename V>
V* walk(V* current, std::span<const std::string> path) noexcept {
    for (const std::string& segment : path) {
        if (auto* rows = current->if_rows()) {
            current = rows->find(segment);
            if (current == nullptr) return nullptr;
        } else if (auto* map = current->if_map()) {
            auto it = map->find(segment);
            if (it == map->end()) return nullptr;
            current = &it->second;
        } else {
            return nullptr;
        }
    }
    return current;
}

}  // namespace

const Value* Value::at_path(std::span<const std::string> path) const noexcept { return walk(this, path); }

Value* Value::at_path_mut(std::span<const std::string> path) noexcept { return walk(this, path); }

Value Value::texts(std::span<const std::string> items) {
    List list;
    list.reserve(items.size());
    for (const std::string& text : items) list.emplace_back(text);
    return Value(std::move(list));
}

namespace value {

namespace {

// Accepts either letter case; -1 marks any other character, which callers must test before using
// the result.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Three outcomes: a byte, an empty optional at the end of the text, or an error holding the
// position where the bad pair starts. The cursor moves only when a byte is returned.
std::expected<std::optional<std::uint8_t>, HexError> hex_pairs_next(HexCursor& cursor) noexcept {
    // Built in place: g++ warns that moving an empty optional in copies its
    // unset byte.
    if (cursor.pos >= cursor.text.size()) {
        return std::expected<std::optional<std::uint8_t>, HexError>(std::in_place, std::nullopt);
    }
    // A lone last digit is an error: "abc" yields 0xAB, then fails at position 2. The check above
    // keeps this subtraction from wrapping.
    if (cursor.text.size() - cursor.pos < 2) return std::unexpected(HexError{cursor.pos});
    int hi = hex_digit(cursor.text[cursor.pos]);
    int lo = hex_digit(cursor.text[cursor.pos + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HexError{cursor.pos});
    cursor.pos += 2;
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(hi * 16 + lo));
}

// All or nothing: one bad pair discards the bytes decoded so far. Empty text gives empty bytes,
// not nullopt.
std::optional<Bytes> hex_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    HexCursor cursor{text, 0};
    while (true) {
        auto next = hex_pairs_next(cursor);
        if (!next) return std::nullopt;
        // The outer result holds but the inner optional is empty: the text is used up.
        if (!*next) return out;
        out.push_back(**next);
    }
}

}  // namespace value

}  // namespace brindlet_model
