/*
 * Appends JSON text for strings and floats to a caller's buffer without clearing it. Both writers
 * turn input that JSON cannot hold into something it can, and neither reports an error.
 */
#include "brindlet_msp/json_writer.hpp"

#include "json_utf8.hpp"

#include <cmath>
#include <cstring>

namespace brindlet_msp {

using json_detail::utf8_sequence;

// Copies runs of plain ASCII in one go and stops only at bytes that need care.
void write_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
    out.append(s.data() + run, i - run);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) {
        // Writes U+FFFD for one bad byte and resumes at the next, so two stray bytes give two
        // replacement characters.
        out.append("\xef\xbf\xbd");
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.push_back('"');
}

// JSON has no spelling for NaN or infinity, so they become null. Otherwise to_chars gives the
// shortest text that reads back as the same float.
void write_json(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  const std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  out.append(buf, len);
  // Keeps whole numbers recognisable as floating point: 1 becomes "1.0", while "1e+20" already has
  // an exponent and stays.
  if (std::memchr(buf, '.', len) == nullptr && std::memchr(buf, 'e', len) == nullptr) {
    out.append(".0");
  }
}

}  // namespace brindlet_msp
