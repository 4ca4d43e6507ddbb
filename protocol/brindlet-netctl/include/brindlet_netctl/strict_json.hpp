// Strict reading of the small JSON files the host keeps for itself.
//
// nlohmann-json alone is lenient in three ways that matter for stored files:
// it skips a leading byte order mark, keeps the last of two values given for
// one key, and takes a NUL byte for the end of its input, so junk after a NUL
// passes. A file showing any of these was not written by the host, and its
// readers treat it like one that does not parse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_netctl {

/// The JSON value of `text`, or nothing when `text` starts with a byte order
/// mark, holds a NUL byte, gives a key twice in one object, is not JSON, or has
/// anything but blanks after its value.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// The host writes its files without a byte order mark, and JSON text has none;
// nlohmann-json would skip one silently. Every reader of the host's own files
// (settings, restart record, launch file, update records) refuses such a file alike.
inline bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

/// The integer `v` holds when it fits `T`; nothing for another type or a value
/// out of `T`'s range.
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

/// The text `v` holds, or nothing when it is not a string.
inline std::optional<std::string> json_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace brindlet_netctl
