#include "log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace brindlet_host::log {

void warn(std::string_view target, std::string_view message) {
  static std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  {
    const std::string name(target);
    std::lock_guard lock(mutex);
    logger = spdlog::get(name);
    if (!logger) {
      logger = spdlog::default_logger()->clone(name);
      spdlog::register_logger(logger);
    }
  }
  logger->warn("{}", message);
}

}  // namespace brindlet_host::log
