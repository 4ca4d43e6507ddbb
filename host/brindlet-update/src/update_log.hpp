// The logger of the target "update".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace brindlet_update {

/// The logger the program registered under "update", else a copy of the
/// default logger (the host's log once it is installed) named by the target.
inline std::shared_ptr<spdlog::logger> update_log() {
  auto logger = spdlog::get("update");
  return logger ? logger : spdlog::default_logger()->clone("update");
}

}  // namespace brindlet_update
