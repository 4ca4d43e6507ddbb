// Small text helpers of the component's readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_update::text {

/// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/// `s` without white space at either end.
inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

/// The value of a hexadecimal digit of either case, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decimal digits with an optional leading "+", up to `max`; nothing for an
/// empty text, a lone sign, another character or a larger value.
std::optional<std::uint64_t> plus_decimal(std::string_view s, std::uint64_t max);

/// The runs of `s` between white space.
std::vector<std::string_view> words(std::string_view s);

/// Outside text quoted in a message, with control bytes written as \xNN, so
/// that a message never carries a line break or a terminal sequence into a log.
std::string shown(std::string_view s);

}  // namespace brindlet_update::text
