// Building the interface's frames against an injected clock.
#include "brindlet_player/ui/frame.hpp"

#include <gtest/gtest.h>

#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
using brindlet_player::SessionPhase;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_state;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;

// A builder whose pointer changes are counted, not made.
struct FrameRig {
  // Painter, builder and items outlive each build call, so a test can look at what the last build
  // left behind.
  ui::Painter painter;
  ui::FrameBuilder builder;
  std::vector<ui::OverlayItem> items;
  std::vector<bool> pointer;
  ui::WindowFacts window{.width = 1280, .height = 720};

  FrameRig() {
    // The callback holds this rig's address, so a rig has to stay where it was made: a copy's
    // builder would go on adding to the first rig's list.
    builder.set_pointer_hidden = [this](bool hidden) { pointer.push_back(hidden); };
  }
  bool build(ui::State& s, ui::Clock::time_point now, brindlet_player_present::RenderShared* shared = nullptr) {
    // Copied at each build, so the window's setting follows the state even when a test changes it
    // between frames.
    window.reduce_motion = s.reduce_motion;
    return builder.build(s, window, now, painter, items, shared);
  }
};

}  // namespace

TEST(UiFrameBuild, AFrameBuiltTwiceAtOneInstantPaintsOnce) {
  ui::State s = ui_state();
  s.on_session(ui_owned(ui_view(SessionPhase::Kind::Asking)), ui_t0);
  FrameRig rig;
  const auto now = ui_t0 + milliseconds(200);
  EXPECT_TRUE(rig.build(s, now));
  const auto generation = rig.painter.slot(ui::Slot::NameLine).layer.generation();
  const std::size_t items = rig.items.size();
  // State, window and instant are the same as before, so nothing is left to paint: build returns
  // false, the paint count stays at 1, and the items and the name line's layer are as the first
  // build left them.
  EXPECT_FALSE(rig.build(s, now));
  EXPECT_EQ(rig.builder.paints(), 1u);
  EXPECT_EQ(rig.items.size(), items);
  EXPECT_EQ(rig.painter.slot(ui::Slot::NameLine).layer.generation(), generation);
  // Time moving on moves the shimmer: the next instant paints again.
  EXPECT_TRUE(rig.build(s, now + milliseconds(16)));
}

TEST(UiFrameBuild, UnderReduceMotionTheLeaveConfirmationExpiresWithoutAFlip) {
  // Both settings go through the same times and labels; the flip is the one thing expected to
  // differ.
  for (const bool reduce : {true, false}) {
    SCOPED_TRACE(reduce);
    ui::State s = ui_state(reduce);
    s.on_session(ui_view(), ui_t0);
    s.unsaved_clip = true;
    // With an unsaved clip the first leave returns an empty result and only raises the question,
    // which the bar then shows as its leave label.
    EXPECT_TRUE(s.leave(ui_t0).empty());
    FrameRig rig;
    rig.build(s, ui_t0 + milliseconds(1000));
    ASSERT_TRUE(rig.builder.frame().bar);
    EXPECT_EQ(rig.builder.frame().bar->model.leave_label, "Leave? The clip is lost");
    // The question is still up at 1000 ms and gone at 4000 ms. No input comes in between, so the
    // build itself has to notice that the time has run out.
    rig.build(s, ui_t0 + milliseconds(4000));
    const ui::BarModel& bar = rig.builder.frame().bar->model;
    EXPECT_EQ(bar.leave_label, "Leave");
    // A flip counts here only if it carries an old label to turn away from. Under reduce motion
    // the new label has to appear at once.
    EXPECT_EQ(bar.leave_flip.has_value() && bar.leave_flip->old_label.has_value(), !reduce);
    // The build that ends the question also moves last_activity to its own time, so the bar is
    // still there at 4000 ms although nothing was touched for longer than the 2600 ms after which
    // other tests see it hidden.
    EXPECT_EQ(s.last_activity, ui_t0 + milliseconds(4000));
  }
}

TEST(UiFrameBuild, ADismissedStickyNoticeIsBackOnTheNextFrame) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  s.sticky_text = "The picture is paused";
  FrameRig rig;
  rig.build(s, ui_t0 + milliseconds(10));
  ASSERT_TRUE(rig.builder.frame().notice);
  EXPECT_EQ(rig.builder.frame().notice->text, "The picture is paused");
  // The dismissal falls between two builds and sticky_text is not touched by the test, so the
  // state alone has to bring the notice back at 36 ms.
  s.dismiss_notice(ui_t0 + milliseconds(20));
  rig.build(s, ui_t0 + milliseconds(36));
  ASSERT_TRUE(rig.builder.frame().notice);
  EXPECT_EQ(rig.builder.frame().notice->text, "The picture is paused");
}

TEST(UiFrameBuild, TheWaitingCardIsDrawnWhileItFadesOutAndNotOnceGone) {
  ui::State s = ui_state();
  s.on_session(ui_owned(ui_view(SessionPhase::Kind::Asking)), ui_t0);
  FrameRig rig;
  rig.build(s, ui_t0 + milliseconds(600));
  ASSERT_TRUE(rig.builder.frame().waiting);
  EXPECT_EQ(rig.builder.frame().waiting->name_line, "Waiting for Mia");
  EXPECT_EQ(rig.builder.frame().waiting->initial, "M");
  const auto playing_at = ui_t0 + milliseconds(1000);
  // Going from Asking to the default view starts the fade-out. The card is partly faded 100 ms
  // later and has to be gone by 350 ms. Its t stays at 1 meanwhile, so only the opacity changes
  // and the group does not shrink back.
  s.on_session(ui_owned(ui_view()), playing_at);
  rig.build(s, playing_at + milliseconds(100));
  ASSERT_TRUE(rig.builder.frame().waiting) << "still fading out";
  EXPECT_GT(rig.builder.frame().waiting->opacity, 0.0F);
  EXPECT_LT(rig.builder.frame().waiting->opacity, 1.0F);
  EXPECT_FLOAT_EQ(rig.builder.frame().waiting->t, 1.0F) << "it fades where it is";
  rig.build(s, playing_at + milliseconds(350));
  EXPECT_FALSE(rig.builder.frame().waiting);
  // An item is recognised by the address of its pixels, which it shares with the slot it was made
  // from. The item list is searched because the slot may be there whether or not it is shown.
  EXPECT_TRUE(std::ranges::none_of(rig.items, [&](const ui::OverlayItem& item) {
    return item.layer.pixels().data() == rig.painter.slot(ui::Slot::NameLine).layer.pixels().data();
  }));
}

TEST(UiFrameBuild, TheWaitingGroupGrowsFromNothingAfterTheStageChange) {
  ui::State s = ui_state();
  s.on_session(ui_owned(ui_view(SessionPhase::Kind::Connecting)), ui_t0);
  FrameRig rig;
  // Counts the items that share their pixels with one of the waiting card's three slots; other
  // items of the frame are left out.
  const auto group_items = [&] {
    return std::ranges::count_if(rig.items, [&](const ui::OverlayItem& item) {
      for (const ui::Slot slot : {ui::Slot::Avatar, ui::Slot::NameLine, ui::Slot::CancelButton})
        if (item.layer.pixels().data() == rig.painter.slot(slot).layer.pixels().data()) return true;
      return false;
    });
  };
  // Built at the very instant of the stage change, so the growth has had no time: the section is
  // in the frame with t 0, yet none of its parts becomes an item. By 500 ms t is 1 and all three
  // are there.
  rig.build(s, ui_t0);
  ASSERT_TRUE(rig.builder.frame().waiting);
  EXPECT_FLOAT_EQ(rig.builder.frame().waiting->t, 0.0F);
  EXPECT_EQ(group_items(), 0) << "nothing of the group has size at t 0";
  EXPECT_FALSE(rig.builder.frame().bar) << "no bar over the waiting card";
  rig.build(s, ui_t0 + milliseconds(500));
  EXPECT_FLOAT_EQ(rig.builder.frame().waiting->t, 1.0F);
  EXPECT_EQ(group_items(), 3);
}

TEST(UiFrameBuild, APinnedBarNeverHidesButItsTimerRestartsAtEachExpiry) {
  ui::UiStart start{.pinned = true, .unix_ms = 0};
  ui::State s(ui_t0, start);
  s.on_session(ui_view(), ui_t0);
  FrameRig rig;
  auto now = ui_t0;
  for (int round = 1; round <= 3; ++round) {
    // Each round starts from last_activity, which the expiry before it moved to its own frame
    // time, so the rounds lie 2600 ms apart. If a pinned bar left the timer alone, the check of
    // last_activity would fail in the first round.
    now = s.last_activity + milliseconds(2600);
    rig.build(s, now);
    EXPECT_TRUE(s.controls_shown);
    EXPECT_EQ(s.last_activity, now);
  }
  // Unpinned, the same expiry hides the bar.
  s.pinned = false;
  rig.build(s, s.last_activity + milliseconds(2600));
  EXPECT_FALSE(s.controls_shown);
}

TEST(UiFrameBuild, TheMarksItemComesFirstAndThePictureEffectReachesTheRenderThread) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  FrameRig rig;
  brindlet_player::ui::OverlayLayer marks_layer;
  // Two by two pixels of four bytes each make the 16 bytes.
  marks_layer.store(2, 2, std::vector<std::uint8_t>(16, 255));
  // The builder asks this callback for the marks. The item shares the pixels of marks_layer, so
  // its address identifies it both in the rig's list and in the shared one.
  rig.builder.marks = [&](ui::Clock::time_point) {
    ui::OverlayItem item;
    item.layer = marks_layer;
    item.placement = ui::OverlayItem::whole_window;
    return std::optional(item);
  };
  brindlet_player_present::RenderShared shared;
  const auto now = ui_t0 + milliseconds(300);
  rig.build(s, now, &shared);
  // The marks alone would make one item; a second shows that the interface's own items follow
  // them, so being first means something.
  ASSERT_GE(rig.items.size(), 2u);
  EXPECT_EQ(rig.items[0].layer.pixels().data(), marks_layer.pixels().data());
  EXPECT_EQ(shared.item_generation.load(), 1u);
  // Items and effect are read under the mutex that guards them against the render thread; the
  // generation is loaded without it. One build has published once, so it reads 1.
  std::lock_guard lock(shared.item_mutex);
  ASSERT_EQ(shared.items.size(), rig.items.size());
  EXPECT_EQ(shared.items[0].layer.pixels().data(), marks_layer.pixels().data());
  // The state's animations are read at the same instant as the build, so the values must agree.
  // The two checks of visibility below make sure that 300 ms falls inside the fade, where a fixed
  // 0 or 1 would not pass.
  EXPECT_FLOAT_EQ(shared.effect.visibility, s.picture_opacity.value(now));
  EXPECT_FLOAT_EQ(shared.effect.blur, s.picture_blur.value(now));
  EXPECT_FLOAT_EQ(shared.effect.zoom, s.picture_zoom.value(now));
  EXPECT_GT(shared.effect.visibility, 0.0F);
  EXPECT_LT(shared.effect.visibility, 1.0F) << "half way through the picture's fade-in";
}

TEST(UiFrameBuild, TheConnectionChipFlipsWhenItsTextChangesForm) {
  ui::State s = ui_state();
  s.layout_width = 1280;
  auto view = ui_view();
  view.delay_ms = 12;
  s.on_session(view, ui_t0);
  FrameRig rig;
  rig.build(s, ui_t0 + milliseconds(10));
  ASSERT_TRUE(rig.builder.frame().bar);
  EXPECT_EQ(rig.builder.frame().bar->model.connection, "12 ms");
  // From 12 to 14 ms only the number changes, so the text is replaced without a flip. At 130 ms
  // the text gains the word Slow, which is another form.
  view.delay_ms = 14;
  s.on_session(view, ui_t0 + milliseconds(20));
  rig.build(s, ui_t0 + milliseconds(30));
  EXPECT_FALSE(rig.builder.frame().bar->model.connection_flip) << "the same form changes in place";
  view.delay_ms = 130;
  s.on_session(view, ui_t0 + milliseconds(40));
  rig.build(s, ui_t0 + milliseconds(50));
  const auto& flip = rig.builder.frame().bar->model.connection_flip;
  ASSERT_TRUE(flip);
  // The old label is the text shown last, 14 ms, not the one from the first frame.
  EXPECT_EQ(flip->old_label, "14 ms");
  EXPECT_EQ(rig.builder.frame().bar->model.connection, "Slow · 130 ms");
  rig.build(s, ui_t0 + milliseconds(50 + 370));
  EXPECT_FALSE(rig.builder.frame().bar->model.connection_flip) << "done after 0.37 s";
}

TEST(UiFrameBuild, ThePointerHidesOverThePlayingPictureOnceTheControlsGo) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  FrameRig rig;
  rig.build(s, ui_t0 + milliseconds(100));
  rig.build(s, ui_t0 + milliseconds(200));
  // Two builds with the controls shown give one entry: the callback runs when the wanted value
  // changes, and the first build reports the starting value.
  EXPECT_EQ(rig.pointer, (std::vector<bool>{false})) << "told once, not per frame";
  rig.build(s, s.last_activity + milliseconds(2600));
  EXPECT_EQ(rig.pointer, (std::vector<bool>{false, true}));
  // Showing the controls again would call for the pointer and so for a third entry. While
  // pointer_held is set the builder makes no call, and the list stays at two.
  rig.builder.pointer_held = true;
  s.show_controls(s.last_activity + milliseconds(3000), true);
  rig.build(s, s.last_activity + milliseconds(10));
  EXPECT_EQ(rig.pointer.size(), 2u) << "the App holds the pointer itself";
}

TEST(UiFrameBuild, SixtyFiveSecondsBehindReadsMinusOneOhFiveInAmber) {
  ui::State s = ui_state();
  auto view = ui_view();
  view.delay_ms = 12;
  s.on_session(view, ui_t0);
  // 65 s are written as 1:05 behind a true minus sign, U+2212. They take the place of the 12 ms
  // delay, which the chip would show otherwise.
  s.behind_live_seconds = 65;
  FrameRig rig;
  rig.window.width = 2000;  // extra wide: the connection chip is in the bar
  rig.build(s, ui_t0 + milliseconds(600));
  ASSERT_TRUE(rig.builder.frame().bar);
  EXPECT_EQ(rig.builder.frame().bar->model.connection, "\u22121:05");
  const ui::BarRegions& bar = *rig.painter.regions().bar;
  // The pixel below is looked up from this segment's x, so the test stops here if another kind of
  // segment stands second.
  ASSERT_EQ(bar.segments[1].kind, ui::SegmentKind::ConnectionChip);
  // The dot, in the bar's layer: the caution colour.
  const ui::OverlayLayer& layer = rig.painter.slot(ui::Slot::ControlBar).layer;
  // Segment positions count from the bar's left edge, while the layer begins 48 px further left; 3
  // px more lands on the dot.
  const auto x = static_cast<std::uint32_t>(48 + bar.segments[1].x + 3);
  // Row 24 + 22 = 46 of the layer, with four bytes to a pixel, red first. Alpha is 255, so
  // premultiplying leaves the colour's bytes as they are.
  const std::uint8_t* p = layer.pixels().data() + (std::size_t{24 + 22} * layer.width() + x) * 4;
  EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{0xFF, 0xB4, 0x5E, 255}));
}

TEST(UiFrameBuild, EndedScreensFollowTheReasonAsDataAndTheRemovedScreenWaitsToRejoin) {
  struct Case {
    SessionPhase::Kind phase;
    std::string code;
    std::string title;
    std::vector<std::string> buttons;
    bool not_ready;
  };
  // A code without a text of its own gives the general title, and nothing of the code shows on the
  // screen. A known code such as host_full changes both the title and the second button.
  const Case cases[] = {
      {SessionPhase::Kind::Ended, "no_such_reason';--", "The session ended", {"Close", "Join again"}, false},
      {SessionPhase::Kind::Ended, "host_full", "Studio is full", {"Close", "Try again"}, false},
      {SessionPhase::Kind::Removed, "", "You were removed from this session on Studio", {"Close", "Join"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ui::State s = ui_state(false, true);
    auto view = ui_view(c.phase, c.code);
    // Only the removed case carries a Removal. Its first value lies past the tests' unix time, so
    // the button to join is on the screen but not ready yet.
    if (c.phase == SessionPhase::Kind::Removed)
      view.removal = brindlet_player::Removal{brindlet_player::testing::ui_unix_t0 + 61'200, true, false};
    s.on_session(view, ui_t0);
    FrameRig rig;
    rig.build(s, ui_t0 + milliseconds(600));
    ASSERT_TRUE(rig.builder.frame().ended);
    const ui::EndedSection& ended = *rig.builder.frame().ended;
    EXPECT_EQ(ended.title, c.title);
    std::vector<std::string> labels;
    for (const auto& b : ended.buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.buttons);
    EXPECT_TRUE(ended.buttons.back().primary);
    EXPECT_EQ(ended.primary_not_ready, c.not_ready);
    // A button that is not ready still gets its region: the removed case expects two as well.
    EXPECT_EQ(rig.painter.regions().dialog_buttons.size(), c.buttons.size());
  }
}
