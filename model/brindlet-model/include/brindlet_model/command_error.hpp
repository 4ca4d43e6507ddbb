// Building `CommandError`s: the code and the parameters a command's failure carries
// in its `Answer`.
#pragma once

#include "brindlet_model/record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlet_model::command_error {

/// The error with `code` and no parameters.
[[nodiscard]] CommandError make(std::string_view code);

/// The error with the parameter `key` set to the `Text` `text` (an earlier value under
/// `key` is replaced).
[[nodiscard]] CommandError with_text(CommandError error, std::string_view key, std::string_view text);

/// The error with the parameter `key` set to the `Int` `value` (replacing as above).
[[nodiscard]] CommandError with_int(CommandError error, std::string_view key, std::int64_t value);

}  // namespace brindlet_model::command_error
