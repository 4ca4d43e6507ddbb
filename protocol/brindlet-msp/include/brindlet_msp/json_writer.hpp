// The compact JSON writer under every control message: no white space, keys in
// the order the caller writes them, integers in plain decimal, booleans as
// `true`/`false`, strings as UTF-8 with the JSON escapes for the quotation mark,
// the backslash and control characters.
//
// Writing cannot fail. A text holding bytes that are not UTF-8 is written with
// each bad byte replaced by U+FFFD, so the output is always JSON a strict reader
// takes.
#pragma once

#include <concepts>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_msp {

// Appends `s` as a JSON string (quotes included).
void write_json_string(std::string& out, std::string_view s);

inline void write_json(std::string& out, const std::string& s) { write_json_string(out, s); }
inline void write_json(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// The shortest decimal form that reads back to the same float, always with a
// fraction or an exponent ("60.0"); a value that is not finite is written as null.
void write_json(std::string& out, float f);

template <class T>
  requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
void write_json(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write_json(out, item);
  }
  out.push_back(']');
}

// Writes one JSON object key by key: `ObjectWriter o(out); o.field("a", 1); o.close();`
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  // Writes `"key":` (keys are the protocol's plain ASCII names, never escaped).
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
  }

  template <class T>
  void field(std::string_view k, const T& value) {
    key(k);
    write_json(out_, value);
  }

  // Writes the field only when it is present (absent values are left out, never null).
  template <class T>
  void optional_field(std::string_view k, const std::optional<T>& value) {
    if (value) field(k, *value);
  }

  void close() { out_.push_back('}'); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The JSON text of one value, for example a record's whole message body.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  write_json(out, value);
  return out;
}

}  // namespace brindlet_msp
