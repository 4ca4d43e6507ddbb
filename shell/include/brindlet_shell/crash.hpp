// The shell's crash capture. Crash reports belong to the problem-reports
// component, which the shell does not have yet: until then installing records
// nothing, as in the host.
#pragma once

#include <filesystem>

namespace brindlet_shell::crash {

/// Installs the process's crash capture writing into `reports_folder`, as the
/// program "shell". Called once, right after the single-instance claim.
void install(const std::filesystem::path& reports_folder);

}  // namespace brindlet_shell::crash
