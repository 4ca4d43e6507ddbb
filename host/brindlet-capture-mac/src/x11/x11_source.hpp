#pragma once
// The X11 implementation of display and window capture, chosen by
// `capture::open_source`.

#include <cstdint>
#include <optional>

#include "brindlet_capture_mac/capture_source.hpp"

namespace brindlet_capture_mac::x11 {

/// A source for the RandR output `id` (absent: the primary monitor).
OpenResult open_display_source(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, bool hdr, const OpenOptions& options);

/// A source for the client window `number`.
OpenResult open_window_source(std::uint32_t number, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              bool hdr, const OpenOptions& options);

}  // namespace brindlet_capture_mac::x11
