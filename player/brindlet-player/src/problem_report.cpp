#include "brindlet_player/problem_report.hpp"

#include <algorithm>

namespace brindlet_player {

std::string report_word(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
  };
  if (text.empty() || text.size() > 64 || !std::ranges::all_of(text, allowed)) return "other";
  return std::string(text);
}

}  // namespace brindlet_player
