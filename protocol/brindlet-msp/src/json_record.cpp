/*
 * Supplies the shared pieces from which record readers are built on top of JsonReader. The
 * read_json overloads store one scalar each and leave the target untouched on failure. Names of
 * enum values and fields are turned into indexes by linear search over a caller's list, and the
 * remaining functions word the errors for records that do not match. Those errors carry no path,
 * which is left for the callers to add.
 */
#include "brindlet_msp/json_record.hpp"

#include <fmt/format.h>

#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

JsonResult<void> read_json(JsonReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // Copies, because the view may point into the reader's scratch buffer, which the next string
  // overwrites.
  out.assign(*s);
  return {};
}

JsonResult<void> read_json(JsonReader& r, bool& out) {
  auto b = r.read_bool();
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

JsonResult<void> read_json(JsonReader& r, float& out) {
  auto f = r.read_f32();
  if (!f) return std::unexpected(std::move(f.error()));
  out = *f;
  return {};
}

JsonError unknown_word(std::string_view word, std::span<const std::string_view> words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) list.append(", ");
    list.append(fmt::format("`{}`", words[i]));
  }
  // The word is quoted as a JSON string so that no control character of the
  // sender's reaches a log line raw.
  std::string quoted;
  write_json_string(quoted, word);
  return JsonError{JsonError::Kind::UnknownVariant, {},
                   fmt::format("unknown variant {}, expected one of {}", quoted, list)};
}

// Returns the position of the word in words. Two spellings are accepted, a plain string "a" and an
// object with one key and a null value, {"a": null}.
JsonResult<std::size_t> read_word(JsonReader& r, std::string_view type,
                                  std::span<const std::string_view> words) {
  auto match = [&](std::string_view word) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(unknown_word(word, words));
  };
  const auto next = r.peek();
  if (next == JsonReader::Next::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return match(*s);
  }
  if (next == JsonReader::Next::Object) {
    if (auto res = r.begin_object(); !res) return std::unexpected(std::move(res.error()));
    std::string_view key;
    auto more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      return std::unexpected(JsonError{JsonError::Kind::WrongType, {},
                                       fmt::format("invalid type: empty map, expected enum {}", type)});
    }
    // Matched before the reader moves on, because key may point into the reader's scratch buffer.
    auto index = match(key);
    if (!index) return index;
    // take_null consumes nothing but whitespace on failure, so wrong_type can still look at the
    // value that was there.
    if (!r.take_null()) return std::unexpected(r.wrong_type("unit variant"));
    // This call is also what consumes the closing brace, leaving the reader just past the object.
    more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      return std::unexpected(JsonError{JsonError::Kind::WrongType, {},
                                       fmt::format("invalid type: map, expected enum {} with one key", type)});
    }
    return index;
  }
  return std::unexpected(r.wrong_type(fmt::format("enum {}", type)));
}

// Returns fields.size() when the key is unknown, so callers must compare before using the result
// as an index.
std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return i;
  }
  return fields.size();
}

JsonError duplicate_field(std::string_view field) {
  return JsonError{JsonError::Kind::DuplicateField, {}, fmt::format("duplicate field `{}`", field)};
}

JsonError missing_field(std::string_view field) {
  return JsonError{JsonError::Kind::MissingField, {}, fmt::format("missing field `{}`", field)};
}

JsonError invalid_length(const RecordShape& shape, std::size_t length) {
  std::string detail = fmt::format("invalid length {}, expected struct {} with {} elements", length,
                                   shape.name, shape.fields.size());
  // Elements are matched by position, so the length is also the index of the first missing field:
  // with three fields and length 1, fields[1] is named. A list that is too long has no such field,
  // and indexing would run past the end.
  if (length < shape.fields.size()) {
    detail.append(fmt::format(" (field `{}` missing)", shape.fields[length]));
  }
  return JsonError{JsonError::Kind::InvalidLength, {}, std::move(detail)};
}

}  // namespace brindlet_msp
