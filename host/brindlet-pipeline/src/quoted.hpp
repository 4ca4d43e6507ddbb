// Texts inside error and diagnostic texts are written between double quotes with
// their own double quotes and backslashes escaped by a backslash.
#pragma once

#include <string>
#include <string_view>

namespace brindlet_pipeline {

[[nodiscard]] inline std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace brindlet_pipeline
