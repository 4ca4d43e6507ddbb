// Field and record readers built on `JsonReader`, shared by every control message.
//
// The rules they enforce, at every level of a message:
// - A record is a JSON object keyed by its field names in any order; unknown keys
//   are skipped with their values; a known key given twice, a missing required
//   field, or a value of the wrong JSON type fails the whole message.
// - A record is also accepted in positional form: a JSON array of its field values
//   in declaration order, missing trailing optional fields taking their defaults.
// - Integers are JSON integers within their field's width: a negative number, a
//   number above the width and a number with a fraction or exponent are refused.
// - `null` is accepted only where a field is nullable; a nullable field is held as
//   `std::optional` and reads `null` as absent.
// - An enumeration word is a JSON string, or an object whose only key is the word
//   and whose value is `null`.
//
// Each message type provides `read_json(JsonReader&, T&)`; a field is read into
// a value that already holds its default.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/json_reader.hpp"

namespace brindlet_msp {

JsonResult<void> read_json(JsonReader& r, std::string& out);
JsonResult<void> read_json(JsonReader& r, bool& out);
JsonResult<void> read_json(JsonReader& r, float& out);

template <class T>
  requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
JsonResult<void> read_json(JsonReader& r, T& out) {
  constexpr std::string_view type = sizeof(T) == 1   ? "u8"
                                    : sizeof(T) == 2 ? "u16"
                                    : sizeof(T) == 4 ? "u32"
                                                     : "u64";
  auto v = r.read_uint(std::numeric_limits<T>::max(), type);
  if (!v) return std::unexpected(std::move(v.error()));
  out = static_cast<T>(*v);
  return {};
}

// A nullable field: `null` reads as absent.
template <class T>
JsonResult<void> read_json(JsonReader& r, std::optional<T>& out) {
  if (r.take_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto res = read_json(r, value); !res) return res;
  out = std::move(value);
  return {};
}

// A list: a JSON array of its element type (an empty array is an empty list).
template <class T>
JsonResult<void> read_json(JsonReader& r, std::vector<T>& out) {
  if (auto res = r.begin_array(); !res) return res;
  out.clear();
  for (std::size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    T value{};
    if (auto res = read_json(r, value); !res) {
      return std::unexpected(std::move(res.error()).within_index(i));
    }
    out.push_back(std::move(value));
  }
}

// Reads an enumeration word (string or {"word":null}) and gives its index in
// `words`. `type` names the enumeration in errors.
JsonResult<std::size_t> read_word(JsonReader& r, std::string_view type,
                                  std::span<const std::string_view> words);

// Reads an enumeration whose values are the indexes of `words`.
template <class E, std::size_t N>
JsonResult<void> read_enum(JsonReader& r, std::string_view type, const std::string_view (&words)[N],
                           E& out) {
  auto index = read_word(r, type, words);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

// The error for a word outside its list: quotes the word and lists the accepted ones.
JsonError unknown_word(std::string_view word, std::span<const std::string_view> words);

// The shape of a record: its name (for errors), its fields in declaration order
// and which of them are required (bit i for field i).
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::uint64_t required = 0;
  bool positional = true;  // also accepted as a JSON array of its values
};

// Index of `key` among `fields`, or fields.size().
std::size_t field_index(std::span<const std::string_view> fields, std::string_view key);

JsonError duplicate_field(std::string_view field);
JsonError missing_field(std::string_view field);
JsonError invalid_length(const RecordShape& shape, std::size_t length);

// Reads one record of `shape`, calling `read_field(r, i)` for each field i that is
// present (positioned at its value). Fields not present keep the values the caller
// gave them, which are their defaults. Errors from `read_field` get the field's
// name put in front of their path.
template <class ReadField>
JsonResult<void> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  const auto next = r.peek();
  if (next == JsonReader::Next::Object) {
    if (auto res = r.begin_object(); !res) return res;
    std::uint64_t seen = 0;
    std::string_view key;
    while (true) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const std::size_t i = field_index(shape.fields, key);
      if (i == shape.fields.size()) {
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return std::unexpected(duplicate_field(shape.fields[i]));
      seen |= bit;
      if (auto res = read_field(r, i); !res) {
        return std::unexpected(std::move(res.error()).within(shape.fields[i]));
      }
    }
    if (const std::uint64_t missing = shape.required & ~seen) {
      return std::unexpected(missing_field(shape.fields[std::countr_zero(missing)]));
    }
    return {};
  }
  if (next == JsonReader::Next::Array && shape.positional) {
    if (auto res = r.begin_array(); !res) return res;
    std::size_t count = 0;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (count == shape.fields.size()) return std::unexpected(invalid_length(shape, count + 1));
      if (auto res = read_field(r, count); !res) {
        return std::unexpected(std::move(res.error()).within(shape.fields[count]));
      }
      ++count;
    }
    const std::uint64_t given = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (const std::uint64_t missing = shape.required & ~given) {
      return std::unexpected(invalid_length(shape, static_cast<std::size_t>(std::countr_zero(missing))));
    }
    return {};
  }
  return std::unexpected(r.wrong_type(std::string("struct ").append(shape.name)));
}

// Reads a whole message: one value of T, then only white space.
template <class T>
JsonResult<T> read_message(std::string_view text) {
  JsonReader r(text);
  T value{};
  if (auto res = read_json(r, value); !res) return std::unexpected(std::move(res.error()));
  if (auto res = r.finish(); !res) return std::unexpected(std::move(res.error()));
  return value;
}

}  // namespace brindlet_msp
