/*
 * Parses JSON more strictly than the library alone: a byte order mark, a NUL byte or a repeated
 * key also gives nullopt, and bad syntax does so without throwing.
 */
#include "brindlet_netctl/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace brindlet_netctl {

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The library's lexer takes a NUL for the end of input, so junk behind one would pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // One set of keys per open object; arrays hold none.
  std::vector<std::optional<std::set<std::string>>> open;
  bool duplicate = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: open.emplace_back(std::set<std::string>{}); break;
      case E::array_start: open.emplace_back(std::nullopt); break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        // Keys clash within one object only: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      case E::value: break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace brindlet_netctl
