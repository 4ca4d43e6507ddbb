/*
 * Keeps the choice to file problem reports as a marker in the reports folder: a file named "off"
 * means no reports. Switching off also deletes what was gathered.
 */
#include "brindlet_app_host/program/reports.hpp"

#include <fmt/format.h>

#include <fstream>

namespace brindlet_app_host::reports {

namespace fs = std::filesystem;

// The folder sits beside the data folder: "/srv/data" gives "/srv/reports". A bare "data" has no
// parent and gives "data/reports".
fs::path folder_for(const fs::path& data_folder) {
  const fs::path parent = data_folder.parent_path();
  if (parent.empty() || parent == data_folder) return data_folder / "reports";
  return parent / "reports";
}

bool enabled(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder / "off", ec);
}

std::expected<void, std::string> set_enabled(const fs::path& folder, bool on) {
  std::error_code ec;
  if (on) {
    // Removing a missing marker is no error, so switching on twice succeeds.
    fs::remove(folder / "off", ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", (folder / "off").string(), ec.message()));
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  {
    std::ofstream marker(folder / "off", std::ios::binary | std::ios::trunc);
    if (!marker) return std::unexpected(fmt::format("{}: cannot be written", (folder / "off").string()));
  }
  // The marker is already written, so failures in this cleanup do not change the result.
  std::error_code ignored;
  fs::remove_all(folder / "queue", ignored);
  fs::remove(folder / "recent", ignored);
  fs::remove(folder / "install", ignored);
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored)) {
    if (it->path().filename().string().starts_with("crash-")) fs::remove(it->path(), ignored);
  }
  return {};
}

}  // namespace brindlet_app_host::reports
