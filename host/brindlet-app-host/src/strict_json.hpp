// Strict reading of the host's own small JSON records: a leading byte order
// mark is refused, a key twice in one object is refused, and only blanks may
// follow the value.
#pragma once

#include <nlohmann/json.hpp>

#include "brindlet_netctl/strict_json.hpp"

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

// The one strict reader below the host, which also refuses junk hidden behind
// a NUL byte.
inline std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  return brindlet_netctl::parse_strict_json(text);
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
