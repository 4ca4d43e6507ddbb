// Dynamic model values and the paths that address places inside them.
//
// Every piece of state the model keeps, sends or receives (domain values, command
// arguments and answers, moments and facts) is one `Value`. A value owns its whole
// tree: copying copies everything, moving is cheap (no element is touched).
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindlet_model {

class Value;
struct Row;

/// A byte string of any length (the `Bytes` case).
using Bytes = std::vector<std::uint8_t>;

/// An ordered list of values (the `List` case).
using List = std::vector<Value>;

/// A map from text keys to values (the `Map` case), iterated in byte-wise order of the
/// UTF-8 key bytes: the first differing byte decides as an unsigned byte, a key that is
/// a prefix of another comes first (so 10 < 9 < B < a < aa). `std::less<>` on
/// std::string compares through char_traits<char>, which compares as unsigned char.
/// Inserting an existing key replaces its value (`insert_or_assign`, `operator[]`).
/// Lookups accept a std::string_view without building a string.
using Map = std::map<std::string, Value, std::less<>>;

/// An ordered table of rows (the `Rows` case), each a pair of a row id and a value.
/// Rows keep the order in which they were added or inserted; they are never sorted.
/// By convention a row's value is a `Map` holding the same id as a `Text` under `id`;
/// the CBOR form carries only the row values and takes the ids back from `id`.
/// Nothing forbids two rows with the same id; lookups find the first.
class Rows {
public:
    using Items = std::vector<Row>;
    using iterator = Items::iterator;
    using const_iterator = Items::const_iterator;

    // Declared here and defined below `Row`, so that `Value` can hold `Rows` while
    // `Row` (which holds a `Value`) is still incomplete.
    Rows() noexcept;
    Rows(const Rows& other);
    Rows(Rows&& other) noexcept;
    Rows& operator=(const Rows& other);
    Rows& operator=(Rows&& other) noexcept;
    ~Rows();

    /// Appends a row at the end; a repeated id is not checked.
    void push(std::string id, Value value);

    /// The value of the first row whose id equals `id` byte for byte, or nullptr.
    [[nodiscard]] const Value* find(std::string_view id) const noexcept;
    [[nodiscard]] Value* find(std::string_view id) noexcept;

    /// Index of the first row with that id, or none.
    [[nodiscard]] std::optional<std::size_t> index_of(std::string_view id) const noexcept;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    void reserve(std::size_t n);

    [[nodiscard]] iterator begin() noexcept;
    [[nodiscard]] iterator end() noexcept;
    [[nodiscard]] const_iterator begin() const noexcept;
    [[nodiscard]] const_iterator end() const noexcept;

    [[nodiscard]] Row& operator[](std::size_t i) noexcept;
    [[nodiscard]] const Row& operator[](std::size_t i) const noexcept;

    /// The rows themselves, for inserting, erasing and moving at an index.
    [[nodiscard]] Items& items() noexcept { return items_; }
    [[nodiscard]] const Items& items() const noexcept { return items_; }

    /// Equal row counts and, position by position, byte-equal ids and equal values.
    friend bool operator==(const Rows& a, const Rows& b);

private:
    Items items_;
};

/// An ordered list of text segments through map keys and row ids. The empty path
/// addresses the whole value. Lists cannot be addressed by a path. The text form joins
/// the segments with "." without escaping, so a segment holding "." does not survive
/// a round trip through text.
class Path {
public:
    Path() = default;
    explicit Path(std::vector<std::string> segments) : segments_(std::move(segments)) {}
    Path(std::initializer_list<std::string> segments) : segments_(segments) {}

    /// Splits dotted text into segments. The empty text is the empty path; a text with
    /// an empty segment (leading or trailing ".", or ".." inside) is no path.
    [[nodiscard]] static std::optional<Path> parse(std::string_view text);

    /// The path of exactly the two segments `a` and `b`.
    [[nodiscard]] static Path pair(std::string a, std::string b);

    /// The segments joined by "."; the empty path gives the empty text.
    [[nodiscard]] std::string to_text() const;

    /// A copy of this path with `segment` appended.
    [[nodiscard]] Path join(std::string_view segment) const;

    /// None for the empty path, else a copy of all segments but the last.
    [[nodiscard]] std::optional<Path> parent() const;

    /// Appends or drops the last segment in place (used as a walking stack).
    void push(std::string segment) { segments_.push_back(std::move(segment)); }
    void pop() noexcept { segments_.pop_back(); }

    [[nodiscard]] bool empty() const noexcept { return segments_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return segments_.size(); }
    [[nodiscard]] const std::string& operator[](std::size_t i) const noexcept { return segments_[i]; }
    [[nodiscard]] const std::string& back() const noexcept { return segments_.back(); }
    [[nodiscard]] auto begin() const noexcept { return segments_.begin(); }
    [[nodiscard]] auto end() const noexcept { return segments_.end(); }
    [[nodiscard]] const std::vector<std::string>& segments() const noexcept { return segments_; }
    [[nodiscard]] std::span<const std::string> span() const noexcept { return segments_; }

    friend bool operator==(const Path&, const Path&) = default;

private:
    std::vector<std::string> segments_;
};

/// The dynamic value: a tagged union of exactly eight cases, whose tags 0 to 7 follow
/// the order of `Value::Kind`. There is no floating-point and no unsigned case.
class Value {
public:
    enum class Kind : std::uint8_t { Null = 0, Bool, Int, Text, Bytes, List, Map, Rows };

    /// The storage; its alternative index equals the case tag.
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::string, brindlet_model::Bytes,
                                 brindlet_model::List, brindlet_model::Map, brindlet_model::Rows>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : v_(b) {}
    /// Every integer type except bool; unsigned values above 2^63-1 wrap (callers keep
    /// counts below 2^63).
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) noexcept : v_(static_cast<std::int64_t>(n)) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(brindlet_model::Bytes b) noexcept : v_(std::move(b)) {}
    Value(brindlet_model::List l) noexcept : v_(std::move(l)) {}
    Value(brindlet_model::Map m) noexcept : v_(std::move(m)) {}
    Value(brindlet_model::Rows r) noexcept : v_(std::move(r)) {}

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() = default;

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return v_.index() == 0; }
    [[nodiscard]] bool is_bool() const noexcept { return v_.index() == 1; }
    [[nodiscard]] bool is_int() const noexcept { return v_.index() == 2; }
    [[nodiscard]] bool is_text() const noexcept { return v_.index() == 3; }
    [[nodiscard]] bool is_bytes() const noexcept { return v_.index() == 4; }
    [[nodiscard]] bool is_list() const noexcept { return v_.index() == 5; }
    [[nodiscard]] bool is_map() const noexcept { return v_.index() == 6; }
    [[nodiscard]] bool is_rows() const noexcept { return v_.index() == 7; }

    /// The content when the value holds that case, else nullptr.
    [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<1>(&v_); }
    [[nodiscard]] const std::int64_t* if_int() const noexcept { return std::get_if<2>(&v_); }
    [[nodiscard]] const std::string* if_text() const noexcept { return std::get_if<3>(&v_); }
    [[nodiscard]] const brindlet_model::Bytes* if_bytes() const noexcept { return std::get_if<4>(&v_); }
    [[nodiscard]] const brindlet_model::List* if_list() const noexcept { return std::get_if<5>(&v_); }
    [[nodiscard]] const brindlet_model::Map* if_map() const noexcept { return std::get_if<6>(&v_); }
    [[nodiscard]] const brindlet_model::Rows* if_rows() const noexcept { return std::get_if<7>(&v_); }
    [[nodiscard]] bool* if_bool() noexcept { return std::get_if<1>(&v_); }
    [[nodiscard]] std::int64_t* if_int() noexcept { return std::get_if<2>(&v_); }
    [[nodiscard]] std::string* if_text() noexcept { return std::get_if<3>(&v_); }
    [[nodiscard]] brindlet_model::Bytes* if_bytes() noexcept { return std::get_if<4>(&v_); }
    [[nodiscard]] brindlet_model::List* if_list() noexcept { return std::get_if<5>(&v_); }
    [[nodiscard]] brindlet_model::Map* if_map() noexcept { return std::get_if<6>(&v_); }
    [[nodiscard]] brindlet_model::Rows* if_rows() noexcept { return std::get_if<7>(&v_); }

    /// The content of the case the caller knows the value holds; another case throws
    /// std::bad_variant_access.
    [[nodiscard]] bool as_bool() const { return std::get<1>(v_); }
    [[nodiscard]] std::int64_t as_int() const { return std::get<2>(v_); }
    [[nodiscard]] const std::string& as_text() const { return std::get<3>(v_); }
    [[nodiscard]] const brindlet_model::Bytes& as_bytes() const { return std::get<4>(v_); }
    [[nodiscard]] const brindlet_model::List& as_list() const { return std::get<5>(v_); }
    [[nodiscard]] const brindlet_model::Map& as_map() const { return std::get<6>(v_); }
    [[nodiscard]] const brindlet_model::Rows& as_rows() const { return std::get<7>(v_); }
    [[nodiscard]] brindlet_model::List& as_list() { return std::get<5>(v_); }
    [[nodiscard]] brindlet_model::Map& as_map() { return std::get<6>(v_); }
    [[nodiscard]] brindlet_model::Rows& as_rows() { return std::get<7>(v_); }

    [[nodiscard]] const Storage& storage() const noexcept { return v_; }
    [[nodiscard]] Storage& storage() noexcept { return v_; }

    /// The value under `key` when this is a `Map` holding it; otherwise the one shared,
    /// immutable `Null` (never absent, nothing copied).
    [[nodiscard]] const Value& get(std::string_view key) const noexcept;

    /// Follows `path` through `Map` keys and `Rows` ids (the first row with that id).
    /// The empty path gives this value. Nullptr when a step is missing or reaches a
    /// case that cannot be walked (`List`, `Null`, scalars).
    [[nodiscard]] const Value* at_path(std::span<const std::string> path) const noexcept;
    [[nodiscard]] const Value* at_path(const Path& path) const noexcept { return at_path(path.span()); }
    /// The same walk, giving a place the caller may overwrite.
    [[nodiscard]] Value* at_path_mut(std::span<const std::string> path) noexcept;
    [[nodiscard]] Value* at_path_mut(const Path& path) noexcept { return at_path_mut(path.span()); }

    /// Structural equality: same case and equal contents; maps compare in key order,
    /// rows position by position (ids and values).
    [[nodiscard]] bool eq(const Value& other) const { return *this == other; }
    friend bool operator==(const Value& a, const Value& b);

    /// A `List` of `Text` values, one per text, in order.
    [[nodiscard]] static Value texts(std::span<const std::string> texts);
    /// The same list; the name the host's renderers use.
    [[nodiscard]] static Value text_list(std::span<const std::string> items) { return texts(items); }

    /// The one shared `Null`.
    [[nodiscard]] static const Value& null() noexcept;

private:
    Storage v_;
};

/// One row of `Rows`: its id and its value.
struct Row {
    std::string id;
    Value value;

    friend bool operator==(const Row&, const Row&) = default;
};

inline Rows::Rows() noexcept = default;
inline Rows::Rows(const Rows& other) = default;
inline Rows::Rows(Rows&& other) noexcept = default;
inline Rows& Rows::operator=(const Rows& other) = default;
inline Rows& Rows::operator=(Rows&& other) noexcept = default;
inline Rows::~Rows() = default;
inline void Rows::push(std::string id, Value value) { items_.push_back(Row{std::move(id), std::move(value)}); }
inline std::size_t Rows::size() const noexcept { return items_.size(); }
inline bool Rows::empty() const noexcept { return items_.empty(); }
inline void Rows::reserve(std::size_t n) { items_.reserve(n); }
inline Rows::iterator Rows::begin() noexcept { return items_.begin(); }
inline Rows::iterator Rows::end() noexcept { return items_.end(); }
inline Rows::const_iterator Rows::begin() const noexcept { return items_.begin(); }
inline Rows::const_iterator Rows::end() const noexcept { return items_.end(); }
inline Row& Rows::operator[](std::size_t i) noexcept { return items_[i]; }
inline const Row& Rows::operator[](std::size_t i) const noexcept { return items_[i]; }
inline bool operator==(const Rows& a, const Rows& b) { return a.items_ == b.items_; }
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace value {

/// A cursor over a hex text for `hex_pairs_next`.
struct HexCursor {
    std::string_view text;
    std::size_t pos = 0;
};

/// Why hex decoding failed: a pair that is not two hex digits (an odd length or a
/// character outside ASCII included).
struct HexError {
    std::size_t pos = 0;  ///< offset of the bad pair in the text
};

/// The next byte of a hex text, read as two-digit pairs from its start (either case,
/// the first digit is the high half); none when the text is used up. A bad pair fails,
/// and the caller must then drop every byte it took so far.
[[nodiscard]] std::expected<std::optional<std::uint8_t>, HexError> hex_pairs_next(HexCursor& cursor) noexcept;

/// The whole hex text as bytes, or none when any pair is bad (nothing partial).
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace value

}  // namespace brindlet_model
