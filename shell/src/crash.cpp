#include "brindlet_shell/crash.hpp"

namespace brindlet_shell::crash {

void install(const std::filesystem::path& /*reports_folder*/) {}

}  // namespace brindlet_shell::crash
