// The frameless window, its hit test and the reduce-motion setting.
#include "brindlet_player/frameless.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace brindlet_player::frameless {
namespace {

// With these values the corner zones are L-shaped: 6 pixels thick and reaching 12 along both
// edges.
constexpr float band = 6;     // resize band along each edge, device pixels
constexpr float corner = 12;  // a corner reaches this far along each edge

// Expects device pixels. Corners are settled before plain edges: in an 800 by 600 window, (790, 3)
// is in the top band and past 788, so it gives top right and not top.
std::optional<SDL_HitTestResult> resize_area(const HitRegions& r, float px, float py) {
  const float w = r.width;
  const float h = r.height;
  if ((py < band && px < corner) || (px < band && py < corner)) return SDL_HITTEST_RESIZE_TOPLEFT;
  if ((py < band && px >= w - corner) || (py < corner && px >= w - band)) return SDL_HITTEST_RESIZE_TOPRIGHT;
  if (px < band) return py >= h - corner ? SDL_HITTEST_RESIZE_BOTTOMLEFT : SDL_HITTEST_RESIZE_LEFT;
  // The bottom band is left out here and falls to the next test, which finds the same bottom right
  // corner from px.
  if (px >= w - band && py < h - band) {
    return py >= h - corner ? SDL_HITTEST_RESIZE_BOTTOMRIGHT : SDL_HITTEST_RESIZE_RIGHT;
  }
  if (py >= h - band) {
    if (px < corner) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (px >= w - corner) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    return SDL_HITTEST_RESIZE_BOTTOM;
  }
  if (py < band) return SDL_HITTEST_RESIZE_TOP;
  return std::nullopt;
}

}  // namespace

// Thread-local, so the regions must be filled on the same thread that runs hit_test; another
// thread would see its own default copy.
HitRegions& regions() {
  thread_local HitRegions held;
  return held;
}

SDL_HitTestResult hit_test_at(const HitRegions& r, float x, float y) {
  // The regions are in device pixels, the point is not: at scale 2, x = 5 becomes 10 and lies
  // outside the 6 pixel band. Zero, negative or NaN scales count as 1.
  const float s = r.scale > 0 ? r.scale : 1.0F;
  const float px = x * s;
  const float py = y * s;
  if (r.resizable) {
    if (auto area = resize_area(r, px, py)) return *area;
  }
  // Tested after the resize band, so window edges still resize where the exclusion overlaps them,
  // but before dragging.
  if (r.exclusion && r.exclusion->contains(px, py)) return SDL_HITTEST_NORMAL;
  const auto inside = [&](const Rect& rect) { return rect.contains(px, py); };
  // Goes before both drag tests, so a control lying inside a drag area still gets its clicks.
  if (std::ranges::any_of(r.interactive, inside)) return SDL_HITTEST_NORMAL;
  if (r.drag_anywhere) return SDL_HITTEST_DRAGGABLE;
  if (std::ranges::any_of(r.drag, inside)) return SDL_HITTEST_DRAGGABLE;
  return SDL_HITTEST_NORMAL;
}

SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* point, void*) {
  if (point == nullptr) return SDL_HITTEST_NORMAL;
  return hit_test_at(regions(), static_cast<float>(point->x), static_cast<float>(point->y));
}

void apply(SDL_Window* window) {
  if (window == nullptr) return;
  SDL_SetWindowBordered(window, SDL_FALSE);
  (void)SDL_SetWindowHitTest(window, hit_test, nullptr);
}

bool reduce_motion() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  // Looked up first because GSettings aborts the process when asked for a schema that is not
  // installed. TRUE also searches the parent sources.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool reduce = false;
  // Reading a key the schema lacks would abort as well; without the key the answer stays false.
  if (g_settings_schema_has_key(schema, "enable-animations") != 0) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    reduce = g_settings_get_boolean(settings, "enable-animations") == 0;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return reduce;
}

}  // namespace brindlet_player::frameless
