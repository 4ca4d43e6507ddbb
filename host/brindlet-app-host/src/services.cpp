#include "brindlet_app_host/services.hpp"

#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/panics.hpp"
#include "brindlet_app_host/platform/platform.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_msp_quic/impair.hpp"

#include <brindlet_enc_vt/encoders.hpp>
#include <brindlet_reports/crash.hpp>
#include <brindlet_update/apply.hpp>

#include <cstdlib>

#include <fstream>
#include <sstream>

namespace brindlet_app_host {

namespace encoders {
std::expected<nlohmann::json, std::string> probe_report() {
  // The adapter the program start reads also reaches this one-shot inventory, so
  // a forced backend can be checked from the command line.
  const char* adapter = std::getenv("BRINDLET_ENCODE_ADAPTER");
  return brindlet_enc_vt::encoders::codecs_json(brindlet_enc_vt::encoders::inventory(adapter ? adapter : ""));
}
}  // namespace encoders

namespace permissions {
std::expected<Grants, std::string> preflight() {
  // Reads the grants of this very process through the platform; nothing is asked.
  auto made = platform::make_host_platform(platform::PlatformOptions{});
  if (!made) return std::unexpected(made.error());
  Grants grants;
  for (const auto& p : (*made)->permissions()) {
    bool allowed = p.state == platform::PermissionState::allowed;
    if (p.name == platform::permission_name(platform::Permission::ScreenRecording)) {
      grants.screen_recording = allowed;
    } else if (p.name == platform::permission_name(platform::Permission::Accessibility)) {
      grants.accessibility = allowed;
    }
  }
  return grants;
}
}  // namespace permissions

namespace update {
std::expected<int, std::string> apply(const std::filesystem::path& plan) { return brindlet_update::apply(plan); }

bool applier_built() { return true; }

std::optional<UpdaterConfig> updater_config(const std::filesystem::path& data_folder,
                                            const std::optional<std::string>& address) {
  std::optional<std::filesystem::path> bundle;
  if (const auto program = instance::own_program_path()) bundle = instance::app_bundle_of(*program);
  return brindlet_update::updater_config(data_folder, address, brindlet_update::BuildFacts::of_this_build(bundle));
}
}  // namespace update

namespace crash {
void install(const std::filesystem::path& reports_folder) {
  if (!brindlet_reports::crash::install(reports_folder, "host")) return;
  panics::Hook earlier = panics::replace_hook(nullptr);
  panics::replace_hook([earlier](std::string_view info) {
    std::optional<brindlet_reports::crash::PanicLocation> location;
    const auto where = panics::panic_location();
    if (where) location = brindlet_reports::crash::PanicLocation{where->file_name(), where->line()};
    brindlet_reports::crash::panic_hook(location, [&] {
      if (earlier) earlier(info);
    });
  });
  // The host's own fatal-signal path goes back on top; it writes the crash file first.
  panics::arm_signals();
}
}  // namespace crash

namespace impair {
// The text is checked here, at start, so a bad one stops the start with its
// reason; the doors read the same text again when they open.
std::expected<Impairment, std::string> parse_specs(std::string_view text) {
  auto specs = brindlet_msp_quic::impair::parse_specs(text);
  if (!specs) return std::unexpected(std::move(specs.error()));
  return Impairment{std::string(text)};
}
}  // namespace impair

}  // namespace brindlet_app_host
