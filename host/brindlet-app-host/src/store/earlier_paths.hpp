// The earlier app's import with the bundle's property list as a parameter, so
// that tests can stand in their own.
#pragma once

#include "brindlet_app_host/store/settings_earlier.hpp"

#include <filesystem>
#include <optional>

namespace brindlet_app_host::store::detail {

/// Where an installed earlier bundle keeps its property list.
inline const std::filesystem::path earlier_bundle_info_plist =
    "/Applications/Brindlet.app/Contents/Info.plist";

std::optional<EarlierApp> import_earlier_settings(const std::filesystem::path& host_folder,
                                                  const std::filesystem::path& info_plist);

}  // namespace brindlet_app_host::store::detail
