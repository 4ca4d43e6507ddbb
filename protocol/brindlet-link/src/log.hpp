// The component's logger, target `brindlet_link`: the one a program or test
// registered under that name, else one made on the default logger's sinks.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace brindlet_link::detail {
std::shared_ptr<spdlog::logger> logger();
}
