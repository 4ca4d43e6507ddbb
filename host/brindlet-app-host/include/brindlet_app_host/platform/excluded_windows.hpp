// ExcludedWindows: the host's own windows kept out of every capture (the capture
// layer's registry), and the platform operation over it.
#pragma once

#include <brindlet_capture_mac/excluded_windows.hpp>

#include <cstdint>
#include <span>

namespace brindlet_app_host::platform {

using brindlet_capture_mac::ExcludedWindows;
using brindlet_capture_mac::ExcludedWindowsListener;

/// The platform operation `exclude_windows` over a registry: group 2 when
/// `second_group`, else 1; numbers that do not fit 32 bits are dropped, the others
/// kept in order. Outcome 2 when a running capture failed to apply the union, 1
/// when no capture runs, else 0.
std::uint8_t exclude_windows_in(ExcludedWindows& registry, bool second_group,
                                std::span<const std::uint64_t> numbers);

}  // namespace brindlet_app_host::platform
