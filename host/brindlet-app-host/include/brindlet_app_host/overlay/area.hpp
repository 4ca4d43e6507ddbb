// Where the shared source lies on the host's screen, as the overlay and the
// platform's overlay panel both speak of it.
#pragma once

namespace brindlet_app_host::overlay {

/// The shared source's area on the host's screen: position and size in points
/// (top-left origin), scale in pixels per point.
struct OverlayArea {
  float x = 0.0F;
  float y = 0.0F;
  float w = 0.0F;
  float h = 0.0F;
  float scale = 1.0F;

  bool operator==(const OverlayArea&) const = default;
};

}  // namespace brindlet_app_host::overlay
