// Path patterns, projection of a domain value into a participant's view, the
// difference of two views as patch operations, and the applier those operations
// are written for.
//
// A participant never sees a domain's whole value: its view is the value without the
// domain's absent paths, cut down to what its grant's patterns allow and again to the
// paths it has opened. When the domain changes, the difference between the last view
// sent and the new one goes out as an ordered list of `PatchOp`s; a receiver whose copy
// equals the old view gets the new view exactly (row order included) by applying them
// in order, as long as row ids are unique and every row value is a `Map` holding its
// id.
#pragma once

#include "brindlet_model/value.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindlet_model {

/// One segment of a `Pattern`: `Lit` matches a path segment equal byte for byte to its
/// text; `Any` (written "*") matches any one segment.
struct Segment {
    enum class Kind : std::uint8_t { Lit = 0, Any = 1 };

    Kind kind = Kind::Any;
    std::string text;  ///< the literal text; empty for `Any`

    [[nodiscard]] static Segment lit(std::string text) { return Segment{Kind::Lit, std::move(text)}; }
    [[nodiscard]] static Segment any() { return Segment{Kind::Any, {}}; }
    [[nodiscard]] bool is_any() const noexcept { return kind == Kind::Any; }
    [[nodiscard]] bool matches(std::string_view segment) const noexcept {
        if (is_any()) return true;
        const std::size_t n = text.size();
        if (n != segment.size()) return false;
        if (n > 16) return text == segment;
        // Short keys and row ids of one kind ("p1000", "p1001") share their beginning
        // and differ near the end: compare from the end, without a library call.
        for (std::size_t i = n; i > 0; --i) {
            if (text[i - 1] != segment[i - 1]) return false;
        }
        return true;
    }

    friend bool operator==(const Segment&, const Segment&) = default;
};

/// What matching a path against a list of patterns found.
enum class PathMatch : std::uint8_t {
    Covered,  ///< some pattern covers the path, and everything below it
    Toward,   ///< the path is a proper beginning of some pattern
    Outside,  ///< neither
};

/// A dotted pattern over paths. A pattern covers every path that it matches segment by
/// segment for its own length, so it covers everything below what it names; the
/// pattern with no segments covers every path, the empty path included.
class Pattern {
public:
    Pattern() = default;
    explicit Pattern(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    /// Splits dotted text: "*" becomes `Any`, any other non-empty segment a `Lit` ("**"
    /// and "a*" are literals). The empty text gives the empty pattern; an empty segment
    /// makes the text no pattern.
    [[nodiscard]] static std::optional<Pattern> parse(std::string_view text);

    /// Appends the dotted text form ("*" for `Any`, no escaping) to `out`.
    void to_text(std::string& out) const;
    [[nodiscard]] std::string to_text() const;

    /// Appends the object text form, e.g. `Pattern([Lit("people"), Any, Lit("name")])`,
    /// with texts quoted as `quote_text` does.
    void to_object_text(std::string& out) const;

    /// Matches a path against `patterns`: covering is looked for among all patterns
    /// before leading toward; an empty list is `Outside`.
    [[nodiscard]] static PathMatch match_path(std::span<const Pattern> patterns, std::span<const std::string> path);
    /// The same over borrowed segments.
    [[nodiscard]] static PathMatch match_path(std::span<const Pattern> patterns,
                                              std::span<const std::string_view> path);

    [[nodiscard]] const std::vector<Segment>& segments() const noexcept { return segments_; }
    [[nodiscard]] std::size_t size() const noexcept { return segments_.size(); }

    friend bool operator==(const Pattern&, const Pattern&) = default;

private:
    std::vector<Segment> segments_;
};

/// Appends `text` in double quotes, with backslash, double quote, tab, carriage return,
/// line feed and NUL escaped as \\ \" \t \r \n \0 and the other control characters
/// (U+0001 to U+001F, U+007F to U+009F) as \u{hex}; everything else as it is. This is
/// the quoting of the grant's text form, so it must never change.
void quote_text(std::string_view text, std::string& out);

/// A grant's readable paths: per domain name, its patterns (the first entry of a name
/// counts).
using DomainPatterns = std::vector<std::pair<std::string, std::vector<Pattern>>>;

/// A participant's open paths: per domain name, its patterns.
using OpenPaths = std::map<std::string, std::vector<Pattern>, std::less<>>;

/// One patch operation. Its `op` word is what model records carry.
struct PatchOp {
    /// "set": the place at `path` becomes `value`.
    struct Set {
        Path path;
        Value value;
        friend bool operator==(const Set&, const Set&) = default;
    };
    /// "remove": the place at `path` goes.
    struct Remove {
        Path path;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    /// "insert": a row `id` with `value` goes into the rows at `path`, at index `at`.
    struct Insert {
        Path path;
        std::string id;
        std::uint32_t at = 0;
        Value value;
        friend bool operator==(const Insert&, const Insert&) = default;
    };
    /// "move": the row `id` of the rows at `path` moves to index `at`.
    struct Move {
        Path path;
        std::string id;
        std::uint32_t at = 0;
        friend bool operator==(const Move&, const Move&) = default;
    };

    std::variant<Set, Remove, Insert, Move> op;

    PatchOp(Set s) : op(std::move(s)) {}
    PatchOp(Remove r) : op(std::move(r)) {}
    PatchOp(Insert i) : op(std::move(i)) {}
    PatchOp(Move m) : op(std::move(m)) {}

    /// "set", "remove", "insert" or "move".
    [[nodiscard]] std::string_view word() const noexcept;
    /// The operation's path (of the rows, for insert and move).
    [[nodiscard]] const Path& path() const noexcept;

    friend bool operator==(const PatchOp&, const PatchOp&) = default;
};

/// Why the applier stopped.
struct PatchError {
    enum class Kind : std::uint8_t {
        NoParent = 0,  ///< the place the operation needs does not exist or cannot hold it
        NotRows = 1,   ///< an insert or move names a place that is not `Rows`
        NoRow = 2,     ///< a move names a row id the rows do not hold
        BadRow = 3,    ///< a row value is not a `Map` whose `id` is the row's id
    };

    Kind kind = Kind::NoParent;
    Path path;
    std::string row_id;  ///< for `NoRow` only

    /// E.g. `NoRow(Path(people), "p7")` or `NoParent(Path(people.p7.name))`.
    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const PatchError&, const PatchError&) = default;
};

namespace patch {

/// Removes each absent path's last key from its parent when that parent is a `Map`; an
/// empty absent path, a missing parent or a parent of another case is skipped.
void strip_absent(Value& value, std::span<const Path> absent);

/// The part of `value` (found at `path`) that `patterns` allow, or none. A covered
/// subtree is copied whole; maps emptied by filtering vanish, rows emptied stay, and a
/// surviving row's `Map` always keeps (or gets back) its `id`. `path` is used as a
/// stack and is left as it was given.
[[nodiscard]] std::optional<Value> filter(const Value& value, std::vector<std::string>& path,
                                          std::span<const Pattern> patterns);

/// The participant's view of a domain's value: absent paths stripped, then filtered by
/// the grant's patterns for `domain`, then by the open patterns for `domain`; an empty
/// `Map` when nothing survives.
[[nodiscard]] Value project(const Value& value, const DomainPatterns& grant_paths, const OpenPaths& open_paths,
                            std::string_view domain, std::span<const Path> absent);

/// The same projection from the domain's granted and opened patterns themselves.
[[nodiscard]] Value project_patterns(const Value& value, std::span<const Pattern> granted,
                                     std::span<const Pattern> opened, std::span<const Path> absent);

/// Whether `patterns` cover every path (some pattern is the empty pattern): a view
/// through them is the whole value.
[[nodiscard]] bool covers_all(std::span<const Pattern> patterns);

/// Appends to `out` the operations that turn `old_view` into `new_view`, both found at
/// `path`. Maps: removes of vanished keys, then per new key a nested difference or a
/// set. Rows (matched by id): removes, then inserts and moves in new order, then the
/// nested differences of surviving rows. Anything else: one set when unequal.
void diff(const Value& old_view, const Value& new_view, const Path& path, std::vector<PatchOp>& out);

/// Applies one operation to the receiver's copy.
[[nodiscard]] std::expected<void, PatchError> apply_op(Value& view, const PatchOp& op);

/// Applies operations in order; the first failure stops the patch (the operations
/// before it stay applied).
[[nodiscard]] std::expected<void, PatchError> apply(Value& view, std::span<const PatchOp> ops);

}  // namespace patch

}  // namespace brindlet_model
