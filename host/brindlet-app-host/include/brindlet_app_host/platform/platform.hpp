// Choosing the platform implementation: the one place that decides between the
// scripted fixture platform and the X11 platform.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brindlet_app_host/platform/asks.hpp"
#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"

namespace brindlet_app_host::platform {

struct PlatformOptions {
  /// A fixture script: when set, the fixture platform scripted by this file.
  std::optional<std::filesystem::path> fixture;
  /// The X display to use; absent: the DISPLAY environment variable.
  std::optional<std::string> x_display;
  /// `--test-sign`: the host sign sits in the bottom-right corner, titled as a test.
  bool test_sign = false;
  /// The asks record (`Asks::load`); null: nothing asked, nothing written.
  std::shared_ptr<Asks> asks;
  /// The main loop and the excluded-windows registry; null: the process-wide ones.
  MainLoop* loop = nullptr;
  ExcludedWindows* excluded = nullptr;
};

/// Builds the host's one platform object. Only a fixture script that cannot be
/// read or is refused is an error ("<path>: <reason>"); without a reachable X
/// display the X11 platform answers empty (no windows, no pictures, screen
/// recording not granted, a sign that draws nothing).
std::expected<std::shared_ptr<HostPlatform>, std::string> make_host_platform(const PlatformOptions& options);

}  // namespace brindlet_app_host::platform
