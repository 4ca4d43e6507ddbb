// The shell's crash capture: the problem-reports component's, with the program
// word "shell", and the terminate hook, as the shell has no panic chain of its own.
#pragma once

#include <filesystem>

namespace brindlet_shell::crash {

/// Installs the process's crash capture writing into `reports_folder`, as the
/// program "shell". Called once, right after the single-instance claim.
void install(const std::filesystem::path& reports_folder);

}  // namespace brindlet_shell::crash
