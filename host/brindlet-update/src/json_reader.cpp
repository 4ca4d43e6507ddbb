/*
 * Turns JSON text into a tree of values and then pulls typed fields out of that tree. `parse` runs
 * a recursive descent reader over one shared position: `read_value` looks at the first byte and
 * hands over to the reader for that kind, which moves the position past what it consumed. The
 * first fault ends the whole read and travels up as a `Fault` with a byte offset. `record`,
 * `string_of` and `unsigned_of` then check the tree's shape and take their offsets from the
 * values, so `describe` can place both sorts of fault in the same text.
 */
#include "json_reader.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <unordered_set>

namespace brindlet_update::json {

namespace {

// Counts nested arrays and objects with the outermost at depth 0, so 128 levels are read and the
// 129th is refused. This bounds the recursion, and with it the stack.
constexpr int max_depth = 128;

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::number: return "number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
  }
  return "value";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds a view, so the text must outlive the reader. `pos_` never passes the end of the text, and
// `peek` makes no check of its own: its callers test `at_end` first or already know that a byte is
// there.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Value, Fault> document() {
    skip_blanks();
    auto value = read_value(0);
    if (!value) return value;
    skip_blanks();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  std::unexpected<Fault> fail(std::string what) const { return fail_at(std::move(what), pos_); }
  static std::unexpected<Fault> fail_at(std::string what, std::size_t offset) {
    return std::unexpected(Fault{std::move(what), offset});
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  std::expected<Value, Fault> read_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    const std::size_t begin = pos_;
    std::expected<Value, Fault> out = std::unexpected(Fault{});
    switch (peek()) {
      case '{': out = read_object(depth); break;
      case '[': out = read_array(depth); break;
      case '"': {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        out = Value{.kind = Value::Kind::string, .text = std::move(*s)};
        break;
      }
      case 't': out = read_word("true", Value{.kind = Value::Kind::boolean, .flag = true}); break;
      case 'f': out = read_word("false", Value{.kind = Value::Kind::boolean}); break;
      case 'n': out = read_word("null", Value{}); break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          out = read_number();
        } else {
          return fail("expected value");
        }
    }
    // `begin` was taken before the first byte was consumed, so the range takes in the quotes or
    // brackets. `record` relies on this when it points at `end - 1`.
    if (out) {
      out->begin = begin;
      out->end = pos_;
    }
    return out;
  }

  // Does not look at what follows the word: `truex` yields true here, and the `x` is refused by
  // whoever reads on, as a trailing character or a missing comma.
  std::expected<Value, Fault> read_word(std::string_view word, Value value) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return value;
  }

  std::expected<Value, Fault> read_number() {
    const std::size_t begin = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    // A leading zero stands alone: for `01` the number ends after the `0`, and the `1` left over
    // is refused by the caller.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    // The literal is kept as text and not turned into a floating-point number, so `unsigned_of`
    // can read all 64 bits without rounding.
    return Value{.kind = Value::Kind::number, .text = std::string(text_.substr(begin, pos_ - begin))};
  }

  std::expected<std::uint32_t, Fault> read_hex4() {
    // The subtraction cannot wrap, because `pos_` is at most the text's size.
    if (text_.size() - pos_ < 4) return fail("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = text::hex_digit(text_[pos_ + i]);
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  std::expected<std::string, Fault> read_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Tests the raw byte, so a line break inside a string has to be written as an escape; the
      // escapes below may still produce control characters.
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        std::uint32_t code_point = 0;
        // A multi-byte character is checked and copied as a unit, which keeps `out` valid UTF-8.
        const std::size_t n = utf8::sequence(text_.substr(pos_), code_point);
        if (n == 0) return fail("invalid UTF-8 in a string");
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const std::size_t escape_at = pos_ - 2;
          auto cp = read_hex4();
          if (!cp) return std::unexpected(cp.error());
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail_at("lone surrogate", escape_at);
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail_at("lone surrogate", escape_at);
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail_at("lone surrogate", escape_at);
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(out, *cp);
          break;
        }
        default: return fail_at("invalid escape", pos_ - 2);
      }
    }
  }

  std::expected<Value, Fault> read_array(int depth) {
    if (depth >= max_depth) return fail("recursion limit exceeded");
    ++pos_;
    Value array{.kind = Value::Kind::array};
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      skip_blanks();
      auto item = read_value(depth + 1);
      if (!item) return item;
      array.items.push_back(std::move(*item));
      skip_blanks();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      // After a comma the loop goes straight to `read_value`, so `[1,]` is refused with "expected
      // value" at the bracket.
      if (peek() != ',') return fail("expected `,` or `]`");
      ++pos_;
    }
  }

  std::expected<Value, Fault> read_object(int depth) {
    if (depth >= max_depth) return fail("recursion limit exceeded");
    ++pos_;
    Value object{.kind = Value::Kind::object};
    std::unordered_set<std::string> seen;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      const std::size_t key_at = pos_;
      auto key = read_string();
      if (!key) return std::unexpected(key.error());
      if (!seen.insert(*key).second) return fail_at("duplicate field `" + *key + "`", key_at);
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_blanks();
      auto value = read_value(depth + 1);
      if (!value) return value;
      object.members.emplace_back(std::move(*key), std::move(*value));
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      if (peek() != ',') return fail("expected `,` or `}`");
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string describe(std::string_view text, const Fault& fault) {
  const std::string_view before = text.substr(0, std::min(fault.offset, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column =
      1 + (last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1);
  return fault.what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, Fault> parse(std::string_view text) { return Reader(text).document(); }

// The result follows the order of `names`, not the order in the text, so callers can index it by
// position. The pointers lead into `value`, which must stay alive and unchanged while they are
// used. An array must match in length, whereas an object may hold more members than were asked
// for.
std::expected<std::vector<const Value*>, Fault> record(const Value& value,
                                                       std::initializer_list<std::string_view> names,
                                                       std::string_view what) {
  std::vector<const Value*> out;
  if (value.kind == Value::Kind::array) {
    if (value.items.size() != names.size()) {
      return std::unexpected(Fault{"invalid length " + std::to_string(value.items.size()) + ", expected " +
                                       std::string(what) + " with " + std::to_string(names.size()) +
                                       " members",
                                   value.end - 1});
    }
    for (const Value& item : value.items) out.push_back(&item);
    return out;
  }
  if (value.kind != Value::Kind::object) {
    return std::unexpected(
        Fault{"invalid type: " + std::string(kind_name(value.kind)) + ", expected " + std::string(what),
              value.begin});
  }
  for (const std::string_view name : names) {
    const auto found =
        std::ranges::find_if(value.members, [&](const auto& m) { return m.first == name; });
    if (found == value.members.end()) {
      // A missing member has no place of its own, so the fault points at the object's closing
      // brace.
      return std::unexpected(Fault{"missing field `" + std::string(name) + "`", value.end - 1});
    }
    out.push_back(&found->second);
  }
  return out;
}

std::expected<std::string, Fault> string_of(const Value& value) {
  if (value.kind != Value::Kind::string) {
    return std::unexpected(
        Fault{"invalid type: " + std::string(kind_name(value.kind)) + ", expected a string", value.begin});
  }
  return value.text;
}

// Goes by the literal and not by its numeric value, so `1.0`, `1e2` and `-0` are refused although
// they are whole. `max` must be at least 9, as `max - digit` is unsigned.
std::expected<std::uint64_t, Fault> unsigned_of(const Value& value, std::uint64_t max,
                                                std::string_view type) {
  const auto refuse = [&] {
    const std::string shown = value.kind == Value::Kind::number ? value.text : std::string(kind_name(value.kind));
    return std::unexpected(Fault{"invalid value: " + shown + ", expected " + std::string(type), value.begin});
  };
  if (value.kind != Value::Kind::number) return refuse();
  std::uint64_t n = 0;
  for (const char c : value.text) {
    if (!is_digit(c)) return refuse();  // a sign, a fraction or an exponent
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot overflow even when `max` is UINT64_MAX. With max 255
    // and n 25, a digit 5 gives 250 / 10 = 25 and passes, while a digit 6 gives 249 / 10 = 24 and
    // is refused.
    if (n > (max - digit) / 10) return refuse();
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace brindlet_update::json
