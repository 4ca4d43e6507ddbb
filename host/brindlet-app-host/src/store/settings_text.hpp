// Text helpers shared by the settings conversions and the earlier app's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlet_app_host::store::text {

// Length of the UTF-8 sequence at the start of `s` when it is a Unicode white
// space character, else 0.
inline std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (s.size() >= 3) {
    std::uint32_t cp = 0;
    if ((c & 0xf0) == 0xe0) {
      cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(s[2]) & 0x3fu);
    }
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202f || cp == 0x205f || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of a white space character that ends `s`, else 0.
inline std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= len && white_space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace brindlet_app_host::store::text
