#pragma once
// Strict parsing of the host's own small JSON files: a leading byte order mark
// is refused, a key twice in one object is refused, only blanks may follow.

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_enc_vt::encoders::detail {

inline std::optional<nlohmann::json> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::vector<std::optional<std::set<std::string>>> open;  // per open container
  bool duplicate = false;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: open.emplace_back(std::set<std::string>{}); break;
      case E::array_start: open.emplace_back(std::nullopt); break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      case E::value: break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace brindlet_enc_vt::encoders::detail
