// `frameless`: the Player's window without a system frame. The picture fills
// the whole window and the Player draws its own window buttons, so the window
// system must be told which points move the window, which resize it and which
// belong to the Player: `hit_test` answers that from the `HitRegions` the
// interface refreshes every frame. Main thread only (SDL calls the hit test
// while it pumps events, on the thread that pumps them).
#pragma once

#include <SDL.h>

#include <optional>
#include <vector>

namespace brindlet_player::frameless {

/// A rectangle in device pixels.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  /// Half-open: the left and top edges are inside, the right and bottom not.
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

/// What the hit test knows of the window, refreshed by the frame builder (and
/// by the window events for size, density and full screen).
struct HitRegions {
  float scale = 0;   ///< the window's pixel density; a value ≤ 0 counts as 1
  float width = 0;   ///< the window in device pixels
  float height = 0;
  bool resizable = false;          ///< false in full screen: the edges do not resize
  std::optional<Rect> exclusion;   ///< the Player's own window buttons
  std::vector<Rect> interactive;   ///< where the interface takes clicks
  std::vector<Rect> drag;          ///< what moves the window
  bool drag_anywhere = false;      ///< every place that is not interactive moves the window
};

/// The calling thread's regions (created empty on first use).
HitRegions& regions();

/// The answer for a point (x, y) in window points: 6-pixel resize bands along
/// the edges and 12-pixel corners while resizable, then the Player's buttons
/// and interactive parts (normal), then the drag areas (draggable).
SDL_HitTestResult hit_test_at(const HitRegions& regions, float x, float y);

/// SDL's hit-test callback over `regions()` of the calling thread.
SDL_HitTestResult hit_test(SDL_Window* window, const SDL_Point* point, void* data);

/// Makes `window` frameless and installs `hit_test`. Called when the window is
/// made and again after it leaves full screen, as the window manager may have
/// given the frame back. Nothing for a null window.
void apply(SDL_Window* window);

/// Whether the system asks applications to reduce motion: GNOME's
/// `org.gnome.desktop.interface enable-animations` set to false, read through
/// GSettings when that schema is installed; false otherwise.
bool reduce_motion();

}  // namespace brindlet_player::frameless
