// The argument readers of page calls that need more than a type check. Pure
// functions, so that they can be tested and fuzzed without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brindlet_shell::app {

/// The longest `log` arguments, as compact JSON, that are written to the log.
inline constexpr std::size_t kMaxLogBytes = 4096;

/// `v` when it is a whole number from 0 to 2^32 - 1.
[[nodiscard]] std::optional<std::uint64_t> small_integer(const nlohmann::json* v);
/// Member `key` of `args` when `args` is an object; other kinds have no members.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& args, std::string_view key);
/// Member `key` when it is a text.
[[nodiscard]] std::optional<std::string> text_member(const nlohmann::json& args, std::string_view key);
/// Member `key` when it is a boolean.
[[nodiscard]] std::optional<bool> bool_member(const nlohmann::json& args, std::string_view key);

/// Whether a page's `log` arguments are short enough to be logged.
[[nodiscard]] bool loggable(const nlohmann::json& args);

/// Whether `indicator.layout`'s `width` (16 to 1200) and `height` (16 to 800)
/// are acceptable integers.
[[nodiscard]] bool indicator_layout_ok(const nlohmann::json& args);

/// The place `main.show` goes to: at most 64 ASCII letters, digits, ".", ":"
/// or "_" (empty included); none otherwise.
[[nodiscard]] std::optional<std::string> main_place(const nlohmann::json& args);

/// A `file.save` request: the suggested name (default "brindlet.txt") and the
/// content, from `text` as it is or else `base64` decoded strictly.
struct SaveRequest {
  std::string name;
  std::string content;
  bool operator==(const SaveRequest&) const = default;
};
/// None when neither content member is usable.
[[nodiscard]] std::optional<SaveRequest> read_save_request(const nlohmann::json& args);

}  // namespace brindlet_shell::app
