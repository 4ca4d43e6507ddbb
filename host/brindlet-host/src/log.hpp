// The model service's warnings: through the spdlog logger registered under the
// target's name (by the program or a test), else through a copy of the default logger
// named by the target (the host's log installs its own sinks there).
#pragma once

#include <string_view>

namespace brindlet_host::log {

/// Writes `message` at warn level under `target` ("model", "host").
void warn(std::string_view target, std::string_view message);

}  // namespace brindlet_host::log
