// The loggers of the input code, one per target ("brindlet_input::core",
// "input", ...): the spdlog logger a program or test registered under the
// target's name, else one made on the default logger's sinks and registered.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace brindlet_input {

/// Log targets of the input core and of the log injector.
inline constexpr std::string_view core_target = "brindlet_input::core";
inline constexpr std::string_view inject_target = "input";

}  // namespace brindlet_input

namespace brindlet_input::log {

/// The logger of `target`, made and registered on first use. Thread-safe.
std::shared_ptr<spdlog::logger> to(std::string_view target);

}  // namespace brindlet_input::log
