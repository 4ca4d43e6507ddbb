// Reading one file of the page folder without ever leaving it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindlet_app_host::page {

/// The bytes of the regular file at `relative` inside `folder`, or none when it
/// is missing, not a regular file, unreadable, or would be reached only by
/// leaving the folder (through ".." or a symbolic link pointing out of it).
/// Blocking: runs on the blocking pool.
std::optional<std::string> read_page_file(const std::filesystem::path& folder,
                                          const std::string& relative);

}  // namespace brindlet_app_host::page
