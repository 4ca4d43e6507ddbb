/*
 * Finds or makes the spdlog logger for a target name. One lock covers lookup and registration,
 * because spdlog throws when a name is registered twice.
 */
#include "brindlet_input/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace brindlet_input::log {

std::shared_ptr<spdlog::logger> to(std::string_view target) {
  static std::mutex mutex;
  const std::string name(target);
  std::lock_guard lock(mutex);
  if (auto found = spdlog::get(name)) return found;
  auto made = spdlog::default_logger()->clone(name);
  spdlog::register_logger(made);
  return made;
}

}  // namespace brindlet_input::log
