/*
 * Chooses the platform the host runs on: a scripted one when a fixture is given, otherwise X11.
 * Options left unset fall back to the process-wide main loop and exclusions and to freshly loaded
 * asks. Failure to load the script or open X11 comes back as an error text.
 */
#include "brindlet_app_host/platform/platform.hpp"

#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "brindlet_app_host/platform/x11_platform.hpp"

namespace brindlet_app_host::platform {

std::expected<std::shared_ptr<HostPlatform>, std::string> make_host_platform(const PlatformOptions& options) {
  // Both are passed on as references, so a loop or exclusion list supplied by the caller has to
  // outlive this call.
  MainLoop& loop = options.loop ? *options.loop : MainLoop::process();
  ExcludedWindows& excluded = options.excluded ? *options.excluded : ExcludedWindows::process();
  auto asks = options.asks ? options.asks : Asks::load(std::nullopt, std::nullopt);
  if (options.fixture) {
    auto script = load_fixture_script(*options.fixture);
    if (!script) return std::unexpected(script.error());
    return std::make_shared<FixturePlatform>(std::move(*script), std::move(asks), options.test_sign, loop,
                                             excluded);
  }
  return X11Platform::open(options.x_display, std::move(asks), options.test_sign, loop, excluded);
}

}  // namespace brindlet_app_host::platform
