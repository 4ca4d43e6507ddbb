// Small helpers the replacement's source files share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_shell::replace::detail {

/// `text` with the ASCII capitals made small; other bytes unchanged.
std::string lower_ascii(std::string_view text);

/// Runs `program` with `args` and this process's environment, with
/// `BRINDLET_DATA_DIR` set to `data_dir` when given, its input and output on
/// /dev/null, and waits for it. Whether it could start and what it answered do
/// not matter to any caller.
void run_and_wait(const std::string& program, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& data_dir = std::nullopt);

}  // namespace brindlet_shell::replace::detail
