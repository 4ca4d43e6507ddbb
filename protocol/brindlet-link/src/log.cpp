/*
 * Returns the logger registered under the link's name or registers a clone of the default one,
 * under a mutex so that two first callers cannot both register it.
 */
#include "log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "brindlet_link/link.hpp"

namespace brindlet_link::detail {

std::shared_ptr<spdlog::logger> logger() {
  static std::mutex mutex;
  const std::string name(log_target);
  std::lock_guard lock(mutex);
  if (auto found = spdlog::get(name)) return found;
  auto made = spdlog::default_logger()->clone(name);
  spdlog::register_logger(made);
  return made;
}

}  // namespace brindlet_link::detail
