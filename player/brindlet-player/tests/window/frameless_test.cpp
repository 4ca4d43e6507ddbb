// The frameless window's hit test, and the reduce-motion reading through a
// GSettings memory backend.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

#include "brindlet_player/frameless.hpp"
#include "support/forked.hpp"

namespace brindlet_player::frameless {
namespace {

// A 400 × 300 device-pixel window, pixel density 2 (points are half of that),
// buttons at the top left, an interactive bar at the bottom, a top drag strip.
HitRegions window_regions(bool resizable) {
  HitRegions r;
  r.scale = 2;
  r.width = 400;
  r.height = 300;
  r.resizable = resizable;
  r.exclusion = Rect{20, 20, 60, 20};
  r.interactive = {Rect{100, 240, 200, 40}};
  r.drag = {Rect{0, 0, 400, 60}};
  return r;
}

TEST(FramelessHitTest, BandsCornersButtonsAndDragAreas) {
  struct Case {
    float px, py;  // device pixels; the test divides by the density
    SDL_HitTestResult want;
  };
  const Case cases[] = {
      {0, 0, SDL_HITTEST_RESIZE_TOPLEFT},       {11, 2, SDL_HITTEST_RESIZE_TOPLEFT},
      {2, 11, SDL_HITTEST_RESIZE_TOPLEFT},      {12, 2, SDL_HITTEST_RESIZE_TOP},
      {200, 5, SDL_HITTEST_RESIZE_TOP},         {200, 6, SDL_HITTEST_DRAGGABLE},
      {388, 2, SDL_HITTEST_RESIZE_TOPRIGHT},    {398, 11, SDL_HITTEST_RESIZE_TOPRIGHT},
      {387, 2, SDL_HITTEST_RESIZE_TOP},         {398, 150, SDL_HITTEST_RESIZE_RIGHT},
      {394, 150, SDL_HITTEST_RESIZE_RIGHT},     {393, 150, SDL_HITTEST_NORMAL},
      {398, 290, SDL_HITTEST_RESIZE_BOTTOMRIGHT}, {398, 294, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
      {390, 298, SDL_HITTEST_RESIZE_BOTTOMRIGHT}, {387, 298, SDL_HITTEST_RESIZE_BOTTOM},
      {200, 294, SDL_HITTEST_RESIZE_BOTTOM},    {11, 298, SDL_HITTEST_RESIZE_BOTTOMLEFT},
      {2, 288, SDL_HITTEST_RESIZE_BOTTOMLEFT},  {2, 287, SDL_HITTEST_RESIZE_LEFT},
      {2, 150, SDL_HITTEST_RESIZE_LEFT},        {6, 150, SDL_HITTEST_NORMAL},
      {30, 30, SDL_HITTEST_NORMAL},    // the Player's window buttons, inside the drag strip
      {150, 250, SDL_HITTEST_NORMAL},  // the control bar
      {150, 40, SDL_HITTEST_DRAGGABLE},
      {150, 150, SDL_HITTEST_NORMAL},
  };
  const HitRegions r = window_regions(true);
  for (const Case& c : cases) {
    EXPECT_EQ(hit_test_at(r, c.px / 2, c.py / 2), c.want) << "at " << c.px << "," << c.py;
  }
}

TEST(FramelessHitTest, FullScreenHasNoResizeEdgesAndDragAnywhereSparesInteractiveParts) {
  HitRegions r = window_regions(false);
  EXPECT_EQ(hit_test_at(r, 0, 0), SDL_HITTEST_DRAGGABLE);
  EXPECT_EQ(hit_test_at(r, 199, 75), SDL_HITTEST_NORMAL);
  EXPECT_EQ(hit_test_at(r, 100, 149), SDL_HITTEST_NORMAL);
  r.drag_anywhere = true;
  EXPECT_EQ(hit_test_at(r, 199, 149), SDL_HITTEST_DRAGGABLE);
  EXPECT_EQ(hit_test_at(r, 15, 15), SDL_HITTEST_NORMAL);   // buttons
  EXPECT_EQ(hit_test_at(r, 75, 125), SDL_HITTEST_NORMAL);  // bar
  // A density of 0 counts as 1: points are device pixels.
  r.scale = 0;
  r.resizable = true;
  EXPECT_EQ(hit_test_at(r, 395, 150), SDL_HITTEST_RESIZE_RIGHT);
  EXPECT_EQ(hit_test_at(r, 30, 30), SDL_HITTEST_NORMAL);
}

TEST(FramelessReduceMotion, FollowsTheDesktopsAnimationsSetting) {
  // In a process of its own, whose GSettings start on a memory backend: nothing
  // of the machine's settings is read or written. Exit 2: no such schema here.
  const auto run = testing::run_forked([] {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (schema == nullptr) return 2;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    int wrong = 0;
    if (g_settings_set_boolean(settings, "enable-animations", FALSE) == 0 || !reduce_motion()) wrong |= 4;
    if (g_settings_set_boolean(settings, "enable-animations", TRUE) == 0 || reduce_motion()) wrong |= 8;
    return wrong;
  });
  if (run.status == 2) GTEST_SKIP() << "the desktop interface schema is not installed";
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace brindlet_player::frameless
