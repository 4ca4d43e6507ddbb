// The system settings of an X11 desktop: nothing to ask, nothing to open.
#include "brindlet_player/system_settings.hpp"

namespace brindlet_player {

namespace {

class LinuxSystemSettings final : public SystemSettings {
 public:
  // Capturing keys through X11 needs no permission of the system.
  bool ask_accessibility() override { return true; }
  std::expected<void, std::string> open(SettingsPane) override {
    return std::unexpected("no settings pane on this system");
  }
};

}  // namespace

std::unique_ptr<SystemSettings> make_system_settings() { return std::make_unique<LinuxSystemSettings>(); }

}  // namespace brindlet_player
