#pragma once
// The X11 implementation of display and window capture, chosen by
// `capture::open_source`.
//
// A grabber thread takes a picture of the display or window through MIT-SHM once
// per picture period, paints the host's own windows black and offers it as the
// newest picture (an older one not yet taken is replaced). `next_frame` takes the
// newest picture, converts it to NV12 at the target size into a slot of the
// source's pool of 5 and maps the cursor.

#include <cstdint>
#include <optional>

#include "brindlet_capture_mac/capture_source.hpp"
#include "brindlet_capture_mac/excluded_windows.hpp"
#include "x11/exclusion.hpp"

namespace brindlet_capture_mac::x11 {

/// A source for the RandR output `id` (absent: the primary monitor).
OpenResult open_display_source(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, bool hdr, const OpenOptions& options);

/// A source for the client window `number`.
OpenResult open_window_source(std::uint32_t number, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              bool hdr, const OpenOptions& options);

struct Target;

/// The source over an open connection (which it keeps): its pool of 5 NV12
/// surfaces of width × height, its grabber started. `listener` is kept alive as
/// long as the source (the registry holds it weakly). Unsupported when the server
/// offers no MIT-SHM.
OpenResult make_x11_source(std::unique_ptr<Connection> conn, const Target& target, std::uint32_t width,
                           std::uint32_t height, std::uint32_t fps, ExcludedWindows& registry, RectLookup own_rects,
                           std::shared_ptr<ExcludedWindowsListener> listener);

/// What the opening functions take beyond their arguments; tests replace the
/// lookup of the own windows' rectangles to make it fail.
struct SourceSeams {
  std::function<RectLookup(Connection&)> own_rects;
};

OpenResult open_display_source_with(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t fps, bool hdr, const OpenOptions& options,
                                    const SourceSeams& seams);
OpenResult open_window_source_with(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t fps, bool hdr, const OpenOptions& options,
                                   const SourceSeams& seams);

}  // namespace brindlet_capture_mac::x11
