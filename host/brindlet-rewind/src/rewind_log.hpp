// The logger of the target "rewind".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace brindlet_rewind {

/// The logger the program registered under "rewind", else a copy of the default
/// logger (the host's log once it is installed) named by the target.
inline std::shared_ptr<spdlog::logger> rewind_log() {
  auto logger = spdlog::get("rewind");
  return logger ? logger : spdlog::default_logger()->clone("rewind");
}

}  // namespace brindlet_rewind
