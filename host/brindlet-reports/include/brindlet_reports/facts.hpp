// The facts of this computer that every report carries: operating system and
// its version, processor architecture, graphics processor and displays.
//
// On this system: os "linux"; os_version the os-release VERSION_ID and the
// kernel release, "12 (6.1.0-18-amd64)"; arch the kernel's machine word
// ("x86_64"); the first DRM card's PCI ids and driver; the displays of the X
// server named by DISPLAY, through RandR, when one opens.
#pragma once

#include "brindlet_reports/report.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_reports {

/// What filing adds about this computer.
struct SystemFacts {
  std::string os;
  std::string os_version;
  std::string arch;
  std::vector<Gpu> gpus;
  std::vector<Display> displays;
  bool operator==(const SystemFacts&) const = default;
};

/// The facts, worked out at the first call in the process and unchanged after
/// (a display attached later does not appear). Any thread.
const SystemFacts& system_facts();

/// A short text (0 to 80 of A-Z, a-z, 0-9, space, "#()+,-./_") made from any
/// text: white space trimmed, every other character turned into one space (no
/// two in a row), cut at 80 bytes, trailing spaces dropped.
std::string clean_text(std::string_view text);

/// The os_version from an os-release text and the kernel release: VERSION_ID,
/// " (", the release, ")" cleaned; VERSION_ID alone without a release; empty
/// without a VERSION_ID.
std::string os_version_of(std::string_view os_release, const std::optional<std::string>& kernel_release);

/// The first DRM card ("card<N>" with the lowest N) under `drm_root`
/// (/sys/class/drm): vendor and device ids and the driver's name, cleaned;
/// nothing when there is no card or neither id reads.
std::optional<Gpu> first_drm_gpu(const std::filesystem::path& drm_root);

/// One display from a mode's size and timings: the refresh rate is the pixel
/// clock over the frame's total pixels, rounded; a rate past the report's limit
/// of 2000 Hz, or one without timings, is 0 (unknown), so the display never
/// makes a report invalid.
Display display_of(std::uint32_t w, std::uint32_t h, std::uint32_t dot_clock, std::uint32_t htotal,
                   std::uint32_t vtotal);

/// The displays of the X server `display_name` (null: DISPLAY): one per RandR
/// CRTC that has a mode, its size and its refresh rate rounded, at most 8; none
/// when no server opens or it has no RandR.
std::vector<Display> x_displays(const char* display_name);

}  // namespace brindlet_reports
