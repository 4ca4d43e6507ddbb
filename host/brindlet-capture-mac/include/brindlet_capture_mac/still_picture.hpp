#pragma once
// Still pictures of a display or a window, for source previews.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_capture_mac/capture_source.hpp"

namespace brindlet_capture_mac {

/// width × height pixels of 4 bytes (blue, green, red, alpha; alpha 255, so
/// premultiplied and straight are alike), rows top to bottom without padding.
struct StillPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The bundle-style prefix of this product's own apps: windows whose application id
/// begins with it are the host's own and never shown in a still picture.
inline constexpr const char* kOwnAppPrefix = "app.brindlet";

namespace x11 {

/// A still picture of the display (RandR output `id`) or the window `id`, scaled to
/// width × height. The list of monitors and windows is shared by calls less than one
/// second apart. The host's own windows (the registry's, those of this process and
/// of its parent, and those of the product's own apps) are painted black. None, with
/// no message, for a zero size, an unknown display, a window that is not on screen
/// (or not in the list), any failed X request, and whenever the host's own windows
/// cannot be located (never a picture that might show them). `hidden` names further
/// windows to paint black, for panels of the caller's that are not client windows
/// (a window that no longer exists is simply not painted). Any thread.
std::optional<StillPicture> still_picture(bool is_window, std::uint32_t id, std::uint32_t width,
                                          std::uint32_t height, const OpenOptions& options = {},
                                          std::span<const std::uint32_t> hidden = {});

}  // namespace x11
}  // namespace brindlet_capture_mac
