/*
 * Quotes text for display, escaping quotes, backslashes and ASCII control bytes; bytes from 0x80
 * up pass through unchanged, so UTF-8 sequences survive.
 */
#include "brindlet_msp/debug_text.hpp"

#include <fmt/format.h>

namespace brindlet_msp {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // With a signed char, 0xC3 would be negative and wrongly pass the < 0x20 test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace brindlet_msp
