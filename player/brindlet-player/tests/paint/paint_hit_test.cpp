// Hit testing against the regions of the last paint.
#include <gtest/gtest.h>

#include "brindlet_player/ui/paint.hpp"

namespace ui = brindlet_player::ui;

namespace {

using brindlet_player::ui::HitKind;
using brindlet_player::ui::HitTarget;

// A bar at (100, 12): Back to live, the level chip's button, the microphone and
// Leave, a dialog button, two menu rows and the other-style window buttons.
ui::HitRegions hit_regions() {
  ui::HitRegions r;
  ui::BarRegions bar;
  bar.x = 100;
  bar.y = 12;
  // The last two numbers are the distance from the bar's left edge and the width. The level chip's
  // button at 136 thus covers x 236 to 268 in the window. For icon buttons the first number
  // chooses the target: 0 is the level chip, 3 the microphone.
  bar.segments = {
      {ui::SegmentKind::ConnectionChip, 10, 0, 4, 60},
      {ui::SegmentKind::BackToLive, 8, 0, 68, 50},
      {ui::SegmentKind::Separator, 255, 0, 126, 1},
      {ui::SegmentKind::IconButton, 0, 0, 136, 32},
      {ui::SegmentKind::IconButton, 3, 0, 172, 32},
      {ui::SegmentKind::Leave, 9, 0, 220, 60},
  };
  r.bar = bar;
  r.dialog_buttons = {{150, 60, 100, 28}};
  r.menu_rows = {{300, 60, 200, 30}, {300, 90, 200, 30}};
  // The box reaches 6 px above the first row and 6 px below the last.
  r.menu_box = ui::HitRect{300, 54, 200, 72};
  r.notice_button = ui::HitRect{400, 300, 60, 24};
  r.shortcut_buttons = {{600, 400, 80, 28}};
  r.window.style = ui::WindowButtonStyle::Other;
  r.window.buttons = {{{{674, 12, 38, 32}, 0}, {{712, 12, 38, 32}, 1}, {{750, 12, 38, 32}, 2}}};
  return r;
}

}  // namespace

TEST(PaintHit, RegionsAnswerByBandAndOrder) {
  const ui::HitRegions r = hit_regions();
  struct Case {
    const char* what;
    bool menu;
    // The cases use 0 for the shortcut list being up and 2 for normal use.
    std::uint8_t mode;
    float x;
    float y;
    HitTarget want;
  };
  // Left and top edges belong to a region, right and bottom edges do not. The dialog button covers
  // x 150 to 250 and y 60 to 88, so y 87 hits and 88 misses. With the bar's top at 12, the level
  // chip's button answers from y 18 up to but not including 50, and Back to live begins at y 20.
  const Case cases[] = {
      {"the connection chip over its whole height", false, 2, 110, 12, HitTarget::of(HitKind::ConnectionChip)},
      {"the level chip's button 6 px below the bar's top", false, 2, 240, 18, HitTarget::of(HitKind::LevelChip)},
      {"the level chip's button 5 px below the bar's top", false, 2, 240, 17, HitTarget::of(HitKind::Nothing)},
      {"the level chip's button at 37 px", false, 2, 240, 49, HitTarget::of(HitKind::LevelChip)},
      {"the level chip's button at 38 px", false, 2, 240, 50, HitTarget::of(HitKind::Nothing)},
      {"Back to live inside its band", false, 2, 170, 20, HitTarget::of(HitKind::BackToLive)},
      {"Back to live above its band", false, 2, 170, 19, HitTarget::of(HitKind::Nothing)},
      {"Leave", false, 2, 330, 30, HitTarget::of(HitKind::Leave)},
      {"a separator is no hit", false, 2, 226.5F, 30, HitTarget::of(HitKind::Nothing)},
      {"the microphone", false, 2, 280, 30, HitTarget::of(HitKind::Microphone)},
      {"the shortcut list up: the bar answers nothing", false, 0, 240, 30, HitTarget::of(HitKind::Nothing)},
      {"the shortcut list up: its Close", false, 0, 610, 410, HitTarget::of(HitKind::ShortcutList)},
      {"the shortcut list's Close in normal use is nothing", false, 2, 610, 410, HitTarget::of(HitKind::Nothing)},
      {"a menu row while open", true, 2, 350, 95, HitTarget::of(HitKind::MenuItem, 1)},
      {"a menu row's place while closed", false, 2, 350, 95, HitTarget::of(HitKind::Nothing)},
      {"the notice's button", false, 2, 410, 310, HitTarget::of(HitKind::Notice)},
      {"a window button", false, 2, 760, 20, HitTarget::of(HitKind::WindowButton, 2)},
      {"a dialog button", false, 2, 160, 87, HitTarget::of(HitKind::ScreenButton, 0)},
      {"a right edge is outside", false, 2, 250, 70, HitTarget::of(HitKind::Nothing)},
      {"a bottom edge is outside", false, 2, 160, 88, HitTarget::of(HitKind::Nothing)},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::hit_test(r, c.menu, c.mode, c.x, c.y), c.want) << c.what;
}

TEST(PaintHit, AnUnavailableIconButtonIsNotHitButWhatLiesUnderItStillIs) {
  // The bar is asked before the dialog and window buttons, so at (240, 30) the level chip wins
  // although a dialog button lies there too.
  ui::HitRegions r = hit_regions();
  // A dialog button and a window button under the level chip's button.
  r.dialog_buttons = {{230, 20, 20, 20}};
  r.window.buttons[0] = {{236, 40, 10, 8}, 0};
  EXPECT_EQ(ui::hit_test(r, false, 2, 240, 30), HitTarget::of(HitKind::LevelChip));
  // The level chip listed by its kind alone: the index does not matter.
  r.bar->unavailable = {HitTarget{0, 7}};
  // Listed as unavailable, the chip lets the point through to the dialog button. At y 44 that
  // button has ended, at 40, and the window button from 40 to 48 answers.
  EXPECT_EQ(ui::hit_test(r, false, 2, 240, 30), HitTarget::of(HitKind::ScreenButton, 0));
  EXPECT_EQ(ui::hit_test(r, false, 2, 240, 44), HitTarget::of(HitKind::WindowButton, 0));
  // Only the listed kind drops out; its neighbour in the same bar still answers.
  EXPECT_EQ(ui::hit_test(r, false, 2, 280, 30), HitTarget::of(HitKind::Microphone));
}

TEST(PaintHit, ThePainterAnswersFromItsLastPaint) {
  ui::Painter painter;
  ui::UiFrame frame;
  frame.regions = hit_regions();
  std::vector<ui::OverlayItem> items;
  // Before the first paint there are no regions, so a point where a button will be hits nothing.
  EXPECT_EQ(painter.hit(false, 2, 760, 20), HitTarget::of(HitKind::Nothing));
  painter.paint(frame, 800, 600, items, 1);
  EXPECT_EQ(painter.hit(false, 2, 760, 20), HitTarget::of(HitKind::WindowButton, 2));
  // An empty frame replaces the regions as a whole. If they were merged or kept, the window button
  // would still answer after it had gone from the screen.
  painter.paint(ui::UiFrame{}, 800, 600, items, 1);
  EXPECT_EQ(painter.hit(false, 2, 760, 20), HitTarget::of(HitKind::Nothing));
}
