// The checks of a new application folder and the undoing of a swap, the same
// on every system.
#include "brindlet_update/bundle.hpp"

#include <fmt/format.h>

namespace brindlet_update {

namespace fs = std::filesystem;

std::optional<std::string> check_bundle(BundleTools& tools, const fs::path& new_bundle, const fs::path& installed,
                                        std::string_view expected) {
  const auto identifier = tools.identity_value(new_bundle, identity_key::identifier);
  if (!identifier) return std::string("no bundle identifier");
  const auto installed_identifier = tools.identity_value(installed, identity_key::identifier);
  if (installed_identifier != identifier) return fmt::format("another app: {}", *identifier);
  const auto version = tools.identity_value(new_bundle, identity_key::version);
  if (!version) return std::string("no version");
  if (*version != expected) return fmt::format("version {}, signed for {}", *version, expected);
  if (auto refused = tools.verify_signature(new_bundle)) return refused;
  // An installed build without a team accepts any new build whose signature holds.
  const auto team = tools.codesign_team(installed);
  if (!team) return std::nullopt;
  if (tools.codesign_team(new_bundle) == team) return std::nullopt;
  return fmt::format("not signed by team {}", *team);
}

std::optional<std::string> swap_back(BundleTools& tools, const fs::path& staging, const fs::path& installed) {
  if (auto swapped = tools.swap_bundles(staging / installed.filename(), installed); !swapped) {
    return swapped.error().message;
  }
  tools.touch(installed);
  std::error_code ec;
  fs::remove_all(staging, ec);
  return std::nullopt;
}

}  // namespace brindlet_update
