#pragma once
// Keeping the host's own windows out of a picture. X11 cannot leave a window out
// of a grab, so the rectangles of those windows are painted black in the grabbed
// pixels. When the rectangles cannot be learnt, the whole picture is black: a
// failed lookup never lets an own window through.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "brindlet_capture_mac/x11/connection.hpp"

namespace brindlet_capture_mac::x11 {

/// Where the given windows lie in root coordinates: windows that no longer exist
/// are left out; nothing at all when any lookup failed otherwise (the caller then
/// blacks the whole picture). Requests are sent together, then answered.
using RectLookup = std::function<std::optional<std::vector<Rect>>(const std::vector<std::uint32_t>& windows)>;

/// The lookup through `conn`.
RectLookup rect_lookup(Connection& conn);

/// Paints black, in `pixels` (rows of `stride` bytes, 4 bytes a pixel) showing the
/// root area `area`, every part of `rects` that falls inside it.
void black_rects(std::uint8_t* pixels, std::int32_t stride, Rect area, const std::vector<Rect>& rects);

/// Paints all of `pixels` black.
void black_all(std::uint8_t* pixels, std::int32_t stride, std::int32_t width, std::int32_t height);

}  // namespace brindlet_capture_mac::x11
