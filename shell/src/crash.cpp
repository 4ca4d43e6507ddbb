/*
 * Installs crash reporting under the name "shell", hooking terminate only when that install
 * succeeds.
 */
#include "brindlet_shell/crash.hpp"

#include <brindlet_reports/crash.hpp>

namespace brindlet_shell::crash {

void install(const std::filesystem::path& reports_folder) {
  if (brindlet_reports::crash::install(reports_folder, "shell")) brindlet_reports::crash::hook_terminate();
}

}  // namespace brindlet_shell::crash
