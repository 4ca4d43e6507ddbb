// The problem-reports folder as far as the program's start needs it: bringing
// it in line with the `problem_reports` setting. Filing and sending reports
// belong to the reports service, which this build does not have yet.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brindlet_app_host::reports {

/// The reports folder: `reports` beside the data folder (in its parent), or in
/// the data folder itself when it has no parent.
std::filesystem::path folder_for(const std::filesystem::path& data_folder);

/// False when the folder holds a file named "off".
bool enabled(const std::filesystem::path& folder);

/// On: removes the "off" marker (a missing marker is no error). Off: creates the
/// folder, writes the marker, and removes the `queue` folder, the files `recent`
/// and `install` and every file whose name begins with "crash-". The error names
/// the step that failed: removing the marker, creating the folder or writing it.
std::expected<void, std::string> set_enabled(const std::filesystem::path& folder, bool on);

}  // namespace brindlet_app_host::reports
