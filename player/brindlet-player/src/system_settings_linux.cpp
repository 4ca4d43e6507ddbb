// The system settings of an X11 desktop: nothing to ask; the microphone's
// settings are the desktop's sound settings program, where it has one.
#include "brindlet_player/system_settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlet_player/launcher.hpp"

namespace brindlet_player {

namespace {

// Whether an executable file named `program` sits in a folder of PATH.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + std::string(program);
    if (::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

class LinuxSystemSettings final : public SystemSettings {
 public:
  // Capturing keys through X11 needs no permission of the system.
  bool ask_accessibility() override { return true; }
  std::expected<void, std::string> open(SettingsPane pane) override {
    if (pane != SettingsPane::Microphone) return std::unexpected("no settings pane on this system");
    // GNOME's sound panel, else PulseAudio's volume control on its input devices.
    const std::pair<const char*, std::vector<std::string>> programs[] = {{"gnome-control-center", {"sound"}},
                                                                         {"pavucontrol", {"--tab=4"}}};
    for (const auto& [program, args] : programs) {
      if (!on_path(program)) continue;
      if (launcher_.launch(program, args)) return {};
      return std::unexpected(std::string(program) + " could not be started");
    }
    return std::unexpected("no sound settings program was found (gnome-control-center or pavucontrol)");
  }

 private:
  SpawnLauncher launcher_;
};

}  // namespace

std::unique_ptr<SystemSettings> make_system_settings() { return std::make_unique<LinuxSystemSettings>(); }

}  // namespace brindlet_player
