// Where the shared source lies on the desktop, as the input core needs it:
// `InputGeometry` (the shared source's rectangle, the bounding box of every
// active display and the shared window's number), the core's geometry record
// built from it with the picture size the viewers get, and
// `apply_input_geometry`, the host's one way of bringing both the record and
// the confinement of guest input up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_input/core.hpp"
#include "brindlet_input/desktop.hpp"

namespace brindlet_input {

class InputShared;

/// The shared source on the desktop, in global display points: the host
/// platform's source geometry seen from the input side.
struct InputGeometry {
  Rect view;                 // the shared display's bounds, or the shared window's frame
  Rect env;                  // the bounding box of every active display
  std::uint64_t window = 0;  // the shared window's number; 0 for a display
  bool operator==(const InputGeometry&) const = default;
};

/// The size of the picture the viewers get, in pixels.
struct PictureSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PictureSize&) const = default;
};

/// What the host applied last: the geometry (none while nothing is shared)
/// and the picture size. Starts as nothing with a zero size.
struct AppliedGeometry {
  std::optional<InputGeometry> geometry;
  PictureSize picture;
  bool operator==(const AppliedGeometry&) const = default;
};

/// "Rect { x: 0, y: 0, width: 1920, height: 1080 }".
std::string notation(const Rect& r);
/// "InputGeometry { view: Rect { … }, env: Rect { … }, window: 0 }".
std::string notation(const InputGeometry& g);

/// The core's geometry record for `g` and the picture: `scale_x` is the view's
/// width over the picture's (1.0 for a zero picture width), `scale_y` 1.0.
GeometryRecord geometry_record(const InputGeometry& g, PictureSize picture);

/// Brings the input core up to date with the shared source, called by the
/// host on every pass of its pump and after every change of what is shared;
/// an unchanged call only compares and returns false. `source` is the shared
/// source's id (empty while nothing is shared), `geometry` what the platform
/// answered for it. On a change: writes the debug line "input geometry"
/// (target "host", fields `source` and `geometry`), remembers the new values
/// in `last`, applies the record (`InputShared::set_geometry`), works out
/// whether guest input is confined (information lines "confining guest
/// desktop input to the shared source" and "guest desktop input is no longer
/// confined"), and, unless a shared window only moved, raises the geometry
/// generation and releases the keys, buttons, touches and pen strokes of
/// every client without priority; then a busy owner releases the guests'
/// keys, and while confined a shared source that lost the front (or a
/// pointer outside the confinement) releases their keys and pointer. Takes the core lock itself, and kicks the timer thread after
/// releasing it. Returns whether the values changed.
bool apply_input_geometry(InputShared& shared, AppliedGeometry& last, std::string_view source,
                          const std::optional<InputGeometry>& geometry, PictureSize picture);

}  // namespace brindlet_input
