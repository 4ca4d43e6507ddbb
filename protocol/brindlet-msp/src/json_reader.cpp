/*
 * Reads JSON by pulling one token at a time from a text view, with no tree built in between. A
 * caller opens a container, asks for the next key or element, reads or skips that value, and
 * repeats until told the container has closed; finish then checks that nothing follows. The
 * position, the nesting depth and a per-level flag for the first entry are the state these calls
 * share, so each value must be consumed before the next key or element is requested. Errors come
 * back as values, and callers add the path while unwinding.
 */
#include "brindlet_msp/json_reader.hpp"

#include "json_utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace brindlet_msp {

std::string JsonError::text() const {
  if (path.empty()) return detail;
  return fmt::format("{}: {}", path, detail);
}

// Puts a field name in front of the path, so the innermost caller wraps first: within("b") then
// within("a") gives "a.b". No dot goes before a bracket, so "items" in front of "[2].x" gives
// "items[2].x". The result refers to this same object, so a temporary must be consumed within the
// same expression.
JsonError&& JsonError::within(std::string_view field) && {
  std::string joined(field);
  if (!path.empty() && path.front() != '[') joined.push_back('.');
  joined.append(path);
  path = std::move(joined);
  return std::move(*this);
}

// Same prefixing for an array position: index 2 in front of "x" gives "[2].x", and index 0 in
// front of "[1]" gives "[0][1]".
JsonError&& JsonError::within_index(std::size_t index) && {
  std::string joined = fmt::format("[{}]", index);
  if (!path.empty() && path.front() != '[') joined.push_back('.');
  joined.append(path);
  path = std::move(joined);
  return std::move(*this);
}

std::ostream& operator<<(std::ostream& os, const JsonError& e) { return os << e.text(); }

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using json_detail::utf8_sequence;

// The lead byte tells the sequence length and each following byte carries six bits: U+20AC becomes
// e2 82 ac. No surrogate arrives here, because scan_string joins or rejects them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Returns -1 for a character that is no hex digit; read4 relies on that being negative.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies the next value by its first character alone and consumes only whitespace. True,
// False, Null and Number are therefore guesses until the whole token has been scanned: "tru" also
// peeks as True.
JsonReader::Next JsonReader::peek() noexcept {
  skip_ws();
  if (pos_ >= text_.size()) return Next::End;
  switch (text_[pos_]) {
    case '{': return Next::Object;
    case '[': return Next::Array;
    case '"': return Next::String;
    case 't': return Next::True;
    case 'f': return Next::False;
    case 'n': return Next::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Next::Number;
    default: return Next::Other;
  }
}

JsonError JsonReader::error(JsonError::Kind kind, std::string detail) const {
  using K = JsonError::Kind;
  // Only errors about the text itself get a byte offset. It is the current pos_, so the error must
  // be built before the position moves on.
  if (kind == K::Syntax || kind == K::Eof || kind == K::TrailingCharacters || kind == K::TooDeep) {
    detail += fmt::format(" at byte {}", pos_);
  }
  return JsonError{kind, {}, std::move(detail)};
}

// Must be called with the position at the start of the offending value. Broken or cut-off text
// takes precedence over the type mismatch, so "nul" at the end of input is reported as Eof and not
// as a wrong type.
JsonError JsonReader::wrong_type(std::string_view expected) {
  std::string_view found;
  switch (peek()) {
    case Next::Object: found = "map"; break;
    case Next::Array: found = "sequence"; break;
    case Next::String: found = "string"; break;
    case Next::True:
    case Next::False:
    case Next::Null: {
      const std::string_view word = text_[pos_] == 't' ? "true" : text_[pos_] == 'f' ? "false" : "null";
      if (text_.substr(pos_, word.size()) != word) {
        // The text ending inside a correct prefix of the word means more input was expected; other
        // mismatches are syntax errors.
        if (text_.size() - pos_ < word.size() && word.starts_with(text_.substr(pos_))) {
          return error(JsonError::Kind::Eof, "EOF while parsing a value");
        }
        return error(JsonError::Kind::Syntax, "expected value");
      }
      found = word == "null" ? "null" : "boolean";
      break;
    }
    case Next::Number: {
      // Tell a fraction from an integer: "2.0" for a u8 is a floating point.
      std::size_t end = pos_;
      bool fractional = false;
      while (end < text_.size()) {
        char c = text_[end];
        if (c == '.' || c == 'e' || c == 'E') fractional = true;
        else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
        ++end;
      }
      found = fractional ? "floating point" : "integer";
      break;
    }
    case Next::End: return error(JsonError::Kind::Eof, "EOF while parsing a value");
    case Next::Other: return error(JsonError::Kind::Syntax, "expected value");
  }
  return JsonError{JsonError::Kind::WrongType, {},
                   fmt::format("invalid type: {}, expected {}", found, expected)};
}

// On false only whitespace has been consumed, so the caller can still read the value as something
// else or pass it to wrong_type.
bool JsonReader::take_null() noexcept {
  if (peek() != Next::Null) return false;
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Expects the position to be on the word already, as it is after peek. What follows the word is
// not looked at; the next call on the reader deals with it.
JsonResult<void> JsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    if (text_.size() - pos_ < word.size() && word.starts_with(text_.substr(pos_))) {
      return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a value"));
    }
    return std::unexpected(error(JsonError::Kind::Syntax, "expected value"));
  }
  pos_ += word.size();
  return {};
}

// Steps over the opening bracket, which the caller must have seen. The limit also bounds the
// recursion of skip_value.
JsonResult<void> JsonReader::enter() {
  if (depth_ >= max_depth) {
    return std::unexpected(error(JsonError::Kind::TooDeep, "recursion limit exceeded"));
  }
  ++depth_;
  ++pos_;
  // Levels are reused by sibling containers, so the flag has to be set anew on each entry. Level 0
  // is outside any container, which makes max_depth itself the highest index used.
  first_[depth_] = true;
  return {};
}

JsonResult<void> JsonReader::begin_object() {
  if (peek() != Next::Object) return std::unexpected(wrong_type("map"));
  return enter();
}

JsonResult<void> JsonReader::begin_array() {
  if (peek() != Next::Array) return std::unexpected(wrong_type("sequence"));
  return enter();
}

// Returns true with the colon consumed and the value next, or false once the closing brace is
// consumed. The key points into the input, or into key_scratch_ if it had escapes; in that case a
// later escaped key, even one in a nested object, overwrites it. Reading a string value does not,
// since that uses another buffer.
JsonResult<bool> JsonReader::next_key(std::string_view& key) {
  skip_ws();
  if (pos_ >= text_.size()) {
    return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing an object"));
  }
  if (text_[pos_] == '}' && first_[depth_]) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (text_[pos_] != ',') {
      return std::unexpected(error(JsonError::Kind::Syntax, "expected `,` or `}`"));
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) {
      return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing an object"));
    }
  }
  if (text_[pos_] != '"') {
    // A brace can be met here only after a comma, because a closing brace without one has returned
    // already.
    return std::unexpected(error(JsonError::Kind::Syntax,
                                 text_[pos_] == '}' ? "trailing comma" : "key must be a string"));
  }
  first_[depth_] = false;
  auto k = scan_string(key_scratch_);
  if (!k) return std::unexpected(std::move(k.error()));
  key = *k;
  skip_ws();
  if (pos_ >= text_.size()) {
    return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing an object"));
  }
  if (text_[pos_] != ':') return std::unexpected(error(JsonError::Kind::Syntax, "expected `:`"));
  ++pos_;
  return true;
}

// Returns true with the position at the element, or false once the closing bracket is consumed. In
// "[,1]" the comma is left in place, and the read of the element then fails with "expected value".
JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) {
    return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a list"));
  }
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (text_[pos_] != ',') {
      return std::unexpected(error(JsonError::Kind::Syntax, "expected `,` or `]`"));
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) {
      return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a list"));
    }
    if (text_[pos_] == ']') return std::unexpected(error(JsonError::Kind::Syntax, "trailing comma"));
  }
  first_[depth_] = false;
  return true;
}

// Returns a view into the input when the string has no escapes, and otherwise a view of scratch,
// valid until scratch is used again. Non-ASCII bytes are validated on the way, so the result is
// valid UTF-8.
JsonResult<std::string_view> JsonReader::scan_string(std::string& scratch) {
  // pos_ is at the opening quote.
  ++pos_;
  const std::size_t start = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  bool copying = false;
  auto eof = [&] {
    return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a string"));
  };
  while (true) {
    // A run of plain characters.
    std::size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = bytes[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t len = utf8_sequence(bytes + pos_, n - pos_);
      if (len == 0) return std::unexpected(error(JsonError::Kind::Syntax, "invalid UTF-8 in string"));
      pos_ += len;
    }
    // Before the first escape nothing is copied, as start still marks the beginning of the whole
    // text.
    if (copying) scratch.append(text_.substr(run, pos_ - run));
    if (pos_ >= n) return eof();
    unsigned char c = bytes[pos_];
    if (c == '"') {
      ++pos_;
      // pos_ is already past the closing quote, hence the extra 1 in the length.
      if (!copying) return text_.substr(start, pos_ - 1 - start);
      return std::string_view(scratch);
    }
    if (c < 0x20) {
      return std::unexpected(error(JsonError::Kind::Syntax, "control character in string"));
    }
    // An escape.
    if (!copying) {
      copying = true;
      scratch.assign(text_.substr(start, pos_ - start));
    }
    ++pos_;
    if (pos_ >= n) return eof();
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        // Returns -2 when the input ends and -1 on a bad digit, so that the two get different
        // errors. The position advances only when all four digits are good.
        auto read4 = [&]() -> std::int32_t {
          std::int32_t v = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            if (pos_ + i >= n) return -2;
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          pos_ += 4;
          return v;
        };
        std::int32_t cp = read4();
        if (cp == -2) return eof();
        if (cp < 0) return std::unexpected(error(JsonError::Kind::Syntax, "invalid escape"));
        // A low surrogate may only follow a high one, so meeting it first is an error.
        if (cp >= 0xdc00 && cp <= 0xdfff) {
          return std::unexpected(error(JsonError::Kind::Syntax, "lone surrogate in string"));
        }
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (n - pos_ < 2) return eof();
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error(JsonError::Kind::Syntax, "lone surrogate in string"));
          }
          pos_ += 2;
          std::int32_t lo = read4();
          if (lo == -2) return eof();
          if (lo < 0) return std::unexpected(error(JsonError::Kind::Syntax, "invalid escape"));
          if (lo < 0xdc00 || lo > 0xdfff) {
            return std::unexpected(error(JsonError::Kind::Syntax, "lone surrogate in string"));
          }
          // Each half of the pair carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) +
          // 0x200 = 0x1f600. The largest pair gives 0x10ffff.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        append_utf8(scratch, static_cast<std::uint32_t>(cp));
        break;
      }
      default:
        return std::unexpected(error(JsonError::Kind::Syntax, "invalid escape"));
    }
  }
}

// The view may lie in string_scratch_, so it has to be copied or used before the next string is
// read or skipped.
JsonResult<std::string_view> JsonReader::read_string() {
  if (peek() != Next::String) return std::unexpected(wrong_type("string"));
  return scan_string(string_scratch_);
}

// Walks the JSON number grammar without computing a value, and expects the position on a digit or
// minus sign.
JsonResult<JsonReader::NumberToken> JsonReader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  NumberToken t;
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  // Running out of input, as in "1.", counts as Eof; a wrong character, as in "1.x", as Syntax.
  auto bad = [&] {
    if (pos_ >= n) return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a value"));
    return std::unexpected(error(JsonError::Kind::Syntax, "invalid number"));
  };
  if (text_[pos_] == '-') {
    t.negative = true;
    ++pos_;
  }
  // A leading zero stands alone: "01" ends after the 0, and the 1 is left for the next call to
  // reject.
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return bad();
  }
  if (pos_ < n && text_[pos_] == '.') {
    t.fraction_or_exponent = true;
    ++pos_;
    if (digits() == 0) return bad();
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.fraction_or_exponent = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return bad();
  }
  t.text = text_.substr(start, pos_ - start);
  return t;
}

// Reads an integer from 0 to max; type only serves the messages. Numbers with a fraction or
// exponent are refused even when whole, such as 2.0 or 1e3.
JsonResult<std::uint64_t> JsonReader::read_uint(std::uint64_t max, std::string_view type) {
  if (peek() != Next::Number) return std::unexpected(wrong_type(type));
  const std::size_t start = pos_;
  auto token = scan_number();
  if (!token) return std::unexpected(std::move(token.error()));
  if (token->fraction_or_exponent) {
    // Rewinds so that wrong_type sees the number again and can call it a floating point.
    pos_ = start;
    return std::unexpected(wrong_type(type));
  }
  std::string_view digits = token->text;
  if (token->negative) {
    digits.remove_prefix(1);
    // "-0" is accepted as 0; other negative integers are out of range.
    if (digits != "0") {
      return std::unexpected(JsonError{JsonError::Kind::OutOfRange, {},
                                       fmt::format("invalid value: negative integer, expected {}", type)});
    }
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot overflow. With max 255, "256" reaches value 25 and
    // digit 6, and 25 > (255 - 6) / 10 = 24 refuses it, while "255" passes with 25 > 25 false. max
    // must be at least 9, or max - d would wrap.
    if (value > (max - d) / 10) {
      return std::unexpected(JsonError{JsonError::Kind::OutOfRange, {},
                                       fmt::format("invalid value: integer out of range, expected {}", type)});
    }
    value = value * 10 + d;
  }
  return value;
}

JsonResult<bool> JsonReader::read_bool() {
  switch (peek()) {
    case Next::True:
      if (auto r = expect_literal("true"); !r) return std::unexpected(std::move(r.error()));
      return true;
    case Next::False:
      if (auto r = expect_literal("false"); !r) return std::unexpected(std::move(r.error()));
      return false;
    default:
      return std::unexpected(wrong_type("a boolean"));
  }
}

// Accepts integers as well as fractions. scan_number runs first, so from_chars sees only JSON
// spellings of a number.
JsonResult<float> JsonReader::read_f32() {
  if (peek() != Next::Number) return std::unexpected(wrong_type("f32"));
  auto token = scan_number();
  if (!token) return std::unexpected(std::move(token.error()));
  const char* first = token->text.data();
  const char* last = first + token->text.size();
  float value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond float's range but within double's: the nearest float is an infinity
    // or zero, which is what a float conversion of the double gives.
    double wide = 0;
    auto [wptr, wec] = std::from_chars(first, last, wide);
    // 1e39 still fits a double and goes on to the conversion, whereas 1e400 does not and is
    // refused.
    if (wec != std::errc()) {
      return std::unexpected(JsonError{JsonError::Kind::OutOfRange, {}, "number out of range"});
    }
    (void)wptr;
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || ptr != last) {
    return std::unexpected(error(JsonError::Kind::Syntax, "invalid number"));
  }
  return value;
}

// Checks the value as strictly as a read would and returns its exact source text without
// surrounding whitespace. It goes through both scratch buffers, so an escaped key or string the
// caller still holds may be overwritten.
JsonResult<std::string_view> JsonReader::skip_value() {
  skip_ws();
  const std::size_t start = pos_;
  switch (peek()) {
    case Next::Object: {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      std::string_view key;
      while (true) {
        auto more = next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto v = skip_value(); !v) return std::unexpected(std::move(v.error()));
      }
      break;
    }
    case Next::Array: {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto v = skip_value(); !v) return std::unexpected(std::move(v.error()));
      }
      break;
    }
    case Next::String: {
      auto s = scan_string(string_scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      break;
    }
    case Next::Number: {
      auto t = scan_number();
      if (!t) return std::unexpected(std::move(t.error()));
      break;
    }
    case Next::True:
      if (auto r = expect_literal("true"); !r) return std::unexpected(std::move(r.error()));
      break;
    case Next::False:
      if (auto r = expect_literal("false"); !r) return std::unexpected(std::move(r.error()));
      break;
    case Next::Null:
      if (auto r = expect_literal("null"); !r) return std::unexpected(std::move(r.error()));
      break;
    case Next::End:
      return std::unexpected(error(JsonError::Kind::Eof, "EOF while parsing a value"));
    case Next::Other:
      return std::unexpected(error(JsonError::Kind::Syntax, "expected value"));
  }
  return text_.substr(start, pos_ - start);
}

// To be called after the top-level value; only whitespace may remain.
JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ != text_.size()) {
    return std::unexpected(error(JsonError::Kind::TrailingCharacters, "trailing characters"));
  }
  return {};
}

}  // namespace brindlet_msp
