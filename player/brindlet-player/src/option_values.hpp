// The readers of the `stream` options' values that the command-line parser
// calls: decimal numbers, UTF-8 texts and the enumerations' words.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_player/stream_args.hpp"

namespace brindlet_player::option_values {

/// Decimal digits with an optional leading "+", within T's range; nothing else.
template <class T>
std::optional<T> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The value of a word, matched exactly (case included); nothing for another word.
std::optional<Codec> codec(std::string_view word);
std::optional<View> view(std::string_view word);
std::optional<PresentMode> present_mode(std::string_view word);
std::optional<SystemKeysPolicy> system_keys(std::string_view word);
std::optional<LetGoKey> let_go_key(std::string_view word);

/// Every word of an enumeration, in the order the help screen lists them.
template <class E>
std::vector<std::string> words();
template <>
std::vector<std::string> words<Codec>();
template <>
std::vector<std::string> words<View>();
template <>
std::vector<std::string> words<PresentMode>();
template <>
std::vector<std::string> words<SystemKeysPolicy>();
template <>
std::vector<std::string> words<LetGoKey>();

}  // namespace brindlet_player::option_values
