// The model service's warnings: spdlog loggers named by the host log's targets, made
// on the default logger's sinks (the host's log installs its own as the default) or
// used as registered by the program or a test.
#pragma once

#include <string_view>

namespace brindlet_host::log {

/// Writes `message` at warn level under `target` ("model", "host").
void warn(std::string_view target, std::string_view message);

}  // namespace brindlet_host::log
