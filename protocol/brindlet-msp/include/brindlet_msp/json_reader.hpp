// The strict JSON reader under every control message of a session.
//
// A control message is one JSON text read whole: white space (space, tab, line
// feed, carriage return) may stand around the value and nothing else may follow
// it; arrays and objects nest at most 127 deep over the whole text. The reader is
// a pull reader over the text: the message readers walk it value by value and
// never build a generic document, so a message costs only the strings and lists
// it keeps.
//
// Errors name where they happened (a dotted field path such as
// `caps.audio.channels`) and what was wrong; they never quote a field's value, so
// tickets, tokens and secrets riding in a message cannot leak through an error
// text. The only words quoted are enumeration words that matched nothing.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

// Why a control message could not be read.
struct JsonError {
  enum class Kind : std::uint8_t {
    Syntax,          // text that is no JSON (or invalid UTF-8 / bad escape in a string)
    Eof,             // the text ended inside a value, or held no value
    WrongType,       // a value of the wrong JSON type for its field or record
    OutOfRange,      // an integer outside its field's width, or negative
    MissingField,    // a required field is absent
    DuplicateField,  // a known field given twice
    InvalidLength,   // a positional form with too few or too many values
    UnknownVariant,  // an enumeration word (or authorisation kind) outside its list
    TrailingCharacters,  // something other than white space after the value
    TooDeep,         // an array or object opening a 128th level
  };

  Kind kind = Kind::Syntax;
  // The dotted path of the field concerned, outermost first ("caps.codecs[0].max_fps");
  // empty at the top of the message.
  std::string path;
  // What was wrong, for example "missing field `channels`".
  std::string detail;

  // The reader's text: "<path>: <detail>", or only the detail at the top level.
  std::string text() const;

  // The protocol error a message reader's caller reports: `Json` with this text
  // ("json: <text>").
  WireError to_wire() const { return WireError::json(text()); }

  // Prefixes the path with a field name (used while the error travels outwards).
  JsonError&& within(std::string_view field) &&;
  // Prefixes the path with a list position.
  JsonError&& within_index(std::size_t index) &&;

  bool operator==(const JsonError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const JsonError& e);

template <class T>
using JsonResult = std::expected<T, JsonError>;

// A pull reader over one JSON text. Every method that reads a value first skips
// white space. The view returned by `read_string` and `next_key` stays valid until
// the next call of the same method (it points into the text when the string has
// no escapes, else into a buffer of the reader's).
class JsonReader {
 public:
  // Arrays and objects nest at most this deep over the whole text.
  static constexpr unsigned max_depth = 127;

  // What the next value is, judged by its first character.
  enum class Next : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Other };

  // `depth` is the nesting the text starts at (non-zero when a part of a larger
  // message is read again on its own).
  explicit JsonReader(std::string_view text, unsigned depth = 0) noexcept
      : text_(text), depth_(depth) {}

  Next peek() noexcept;

  // Consumes `null` if it is the next value and reports whether it was.
  bool take_null() noexcept;

  // Objects: `begin_object` consumes "{"; `next_key` then gives each key in turn
  // (consuming the ":" after it) and false once it has consumed the closing "}".
  JsonResult<void> begin_object();
  JsonResult<bool> next_key(std::string_view& key);

  // Arrays: `begin_array` consumes "["; `next_element` is true when a value
  // follows (positioned at it) and false once it has consumed the closing "]".
  JsonResult<void> begin_array();
  JsonResult<bool> next_element();

  // A string with its escapes decoded; the result is valid UTF-8.
  JsonResult<std::string_view> read_string();
  // An unsigned integer no larger than `max`: no sign, fraction or exponent.
  // `type` names the field's type in errors ("u8", "u16", ...).
  JsonResult<std::uint64_t> read_uint(std::uint64_t max, std::string_view type);
  JsonResult<bool> read_bool();
  // Any JSON number, kept as the nearest 32-bit floating-point value.
  JsonResult<float> read_f32();

  // Reads and drops one value of any kind (checking it is well-formed JSON and
  // within the depth limit); returns its text.
  JsonResult<std::string_view> skip_value();

  // After the message's value: only white space may remain.
  JsonResult<void> finish();

  // Errors positioned at the reader's place.
  JsonError error(JsonError::Kind kind, std::string detail) const;
  // A wrong-type error for the next value: "invalid type: <found>, expected <expected>".
  JsonError wrong_type(std::string_view expected);

  std::size_t offset() const noexcept { return pos_; }
  unsigned depth() const noexcept { return depth_; }

 private:
  void skip_ws() noexcept;
  JsonResult<void> expect_literal(std::string_view word);
  JsonResult<std::string_view> scan_string(std::string& scratch);
  struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool fraction_or_exponent = false;
  };
  JsonResult<NumberToken> scan_number();
  JsonResult<void> enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
  // Per nesting level: no member read yet in the open array or object.
  std::bitset<max_depth + 2> first_;
  std::string key_scratch_;
  std::string string_scratch_;
};

}  // namespace brindlet_msp
