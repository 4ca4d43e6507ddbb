// Strict reading of the host's own small JSON records: a leading byte order
// mark is refused, a key twice in one object is refused, and only blanks may
// follow the value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::detail {

// The host writes its files without a byte order mark, and JSON text has none;
// nlohmann-json would skip one silently. Every reader of the host's own files
// (settings, restart record, launch file) refuses such a file alike.
inline bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

inline std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  if (starts_with_byte_order_mark(text)) return std::nullopt;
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
        if (!open.empty() && open.back()) {
          if (!open.back()->insert(parsed.get<std::string>()).second) duplicate = true;
        }
        break;
      case E::value: break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

template <typename T>
inline std::optional<T> json_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    if (n > 0 && static_cast<std::uint64_t>(n) >
                     static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(n);
  }
  return std::nullopt;
}

inline std::optional<std::string> json_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace brindlet_app_host::detail
