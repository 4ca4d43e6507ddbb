#include "brindlet_app_host/program/input_start.hpp"

#include <brindlet_input/log_injector.hpp>

namespace brindlet_app_host {

std::expected<std::shared_ptr<brindlet_input::InputRuntime>, std::string> start_input_runtime(InputMode mode) {
  if (mode != InputMode::log) return std::shared_ptr<brindlet_input::InputRuntime>();
  auto runtime = brindlet_input::InputRuntime::start(
      brindlet_input::InputConfig::defaults(), std::make_unique<brindlet_input::LogInjector>(),
      std::make_unique<brindlet_input::LogPadDriver>(), std::make_unique<brindlet_input::UnknowingDesktopProbe>());
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return std::make_shared<brindlet_input::InputRuntime>(std::move(*runtime));
}

}  // namespace brindlet_app_host
