#pragma once

#include <string_view>

namespace brindlet_enc_vt::encoders {

// The text without the blanks at either end.
inline std::string_view trimmed(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace brindlet_enc_vt::encoders
