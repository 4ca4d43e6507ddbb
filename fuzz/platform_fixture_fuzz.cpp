// The fixture platform's script reader and the preflight child's answer, on
// arbitrary bytes: either a result or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlet_app_host/platform/asks.hpp"
#include "brindlet_app_host/platform/fixture_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = brindlet_app_host::platform::read_fixture_script(text);
  if (script) {
    // A script that reads must also drive the platform without faults.
    brindlet_app_host::platform::MainLoop loop;
    brindlet_app_host::platform::ExcludedWindows excluded;
    brindlet_app_host::platform::FixturePlatform p(std::move(*script), nullptr, false, loop, excluded);
    auto listing = p.sources();
    for (auto& d : listing.displays) {
      (void)p.picture(d, 320, 180);
      if (auto info = p.source(brindlet_app_host::platform::SourceKind::Screen, d.id)) (void)p.geometry(*info);
    }
    for (auto& w : listing.windows) {
      (void)p.picture(w, 320, 180);
      if (w.app && w.app->icon) (void)p.app_icon(*w.app->icon);
      if (auto info = p.source(brindlet_app_host::platform::SourceKind::Window, w.id)) (void)p.geometry(*info);
    }
    (void)p.front_app();
    (void)p.permissions();
    (void)p.computer_name();
  }
  (void)brindlet_app_host::platform::parse_grants(text);
  return 0;
}
