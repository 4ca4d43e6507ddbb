// A strict JSON reader (RFC 8259) that remembers where each value stands, so
// that every refusal can say "at line L column C", and the mapping of records
// that may be written as an object with named members or as an array holding
// the members in order.
//
// Strict: a member named twice in one object, a byte that is not UTF-8 inside a
// string, a lone surrogate escape and anything but white space after the value
// are refused; a byte order mark is not white space. Members not asked for are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_update::json {

/// One value and the bytes of the text it came from.
struct Value {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text{};  ///< a string's unescaped UTF-8, or a number's literal as written
  bool flag = false;  ///< a boolean's value
  std::vector<Value> items{};                         ///< an array's items
  std::vector<std::pair<std::string, Value>> members{};  ///< an object's members, in order
  std::size_t begin = 0;  ///< offset of the value's first byte
  std::size_t end = 0;    ///< offset just past its last byte
};

/// Why a text was refused and the offset where the reader stood.
struct Fault {
  std::string what;
  std::size_t offset = 0;
};

/// "{what} at line {line} column {column}", lines and columns (in bytes)
/// counted from 1 over `text`.
std::string describe(std::string_view text, const Fault& fault);

/// Reads a whole text as one value. Nesting deeper than 128 is refused.
std::expected<Value, Fault> parse(std::string_view text);

/// The members `names` of a record: from an object by name, or from an array
/// of exactly that many items by position. `what` names the record in the
/// refusal for another kind of value.
std::expected<std::vector<const Value*>, Fault> record(const Value& value,
                                                       std::initializer_list<std::string_view> names,
                                                       std::string_view what);

/// A string member's text.
std::expected<std::string, Fault> string_of(const Value& value);

/// A whole number member from 0 to `max`; `type` names it in the refusal ("u32").
std::expected<std::uint64_t, Fault> unsigned_of(const Value& value, std::uint64_t max,
                                                std::string_view type);

}  // namespace brindlet_update::json
