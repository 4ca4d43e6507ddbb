#include "log.hpp"

#include <string>

#include <spdlog/spdlog.h>

namespace brindlet_host::log {

void warn(std::string_view target, std::string_view message) {
  const std::string name(target);
  std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
  // Not registered: a copy of whatever the default logger is now (the host's log once
  // it is installed), named by the target. Warnings are rare; nothing is kept.
  if (!logger) logger = spdlog::default_logger()->clone(name);
  logger->warn("{}", message);
}

}  // namespace brindlet_host::log
