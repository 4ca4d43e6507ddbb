// The run's painted interface inside an App, against an injected clock: what
// a frame tells the App, the window's hit test and the render thread, and how
// pointer events and stdin presses reach the painted elements.
#include "brindlet_player/ui/painted_ui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/asio/io_context.hpp>

#include "brindlet_marks/wire.hpp"

#include "brindlet_player/app.hpp"
#include "brindlet_player/frameless.hpp"
#include "brindlet_player/marks.hpp"
#include "support/cursor_records.hpp"
#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
using brindlet_player::App;
using brindlet_player::InterfaceRect;
using brindlet_player::PressItem;
using brindlet_player::SessionPhase;
using brindlet_player::StatsCounters;
using brindlet_player::StreamArgs;
using brindlet_player::UiAction;
using brindlet_player::UiActionKind;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;

StreamArgs rig_args() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  return args;
}

// An App with the painted interface over a window of `width` × `height`
// device pixels at interface scale `scale`.
struct UiRig {
  explicit UiRig(float scale = 1, std::uint32_t width = 1280, std::uint32_t height = 720)
      : app(App::with_stand_ins(rig_args(), StatsCounters::create(rig_args()))),
        render(std::make_shared<brindlet_player_present::RenderShared>()) {
    app.shared->window_width = width;
    app.shared->window_height = height;
    app.display_scale = scale;
    app.pixel_density = scale;
    auto made = std::make_unique<ui::PaintedUi>(app, render, ui::UiStart{.unix_ms = 1'800'000'000'000},
                                                [this] { return now; });
    painted = made.get();
    painted->interface_state()->reduce_motion = false;
    app.ui = std::move(made);
    brindlet_player::frameless::regions() = {};
  }
  void at(milliseconds since) {
    now = ui_t0 + since;
    app.ui->build_frame();
  }
  // The centre of the bar segment showing `kind`, in window points.
  std::pair<int, int> bar_point(ui::HitKind kind) const {
    const auto& bar = painted->painter().regions().bar;
    for (const ui::BarSegment& seg : bar->segments)
      if (seg.item == static_cast<std::uint8_t>(kind))
        return {static_cast<int>((bar->x + seg.x + seg.width / 2) * app.display_scale),
                static_cast<int>((bar->y + 22) * app.display_scale)};
    ADD_FAILURE() << "no segment " << static_cast<int>(kind);
    return {0, 0};
  }
  void pointer(int type, std::pair<int, int> at) {
    SDL_Event e{};
    e.type = static_cast<Uint32>(type);
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = at.first;
      e.motion.y = at.second;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = at.first;
      e.button.y = at.second;
    }
    app.on_window_event(e);
  }

  ui::Clock::time_point now = ui_t0;
  App app;
  std::shared_ptr<brindlet_player_present::RenderShared> render;
  ui::PaintedUi* painted = nullptr;
};

// A microphone whose sending the test sets: started when asked, heard when
// the test says so.
class ScriptedVoice final : public brindlet_player::Voice {
 public:
  void start_microphone(bool on) override {
    if (on) {
      now_sending = Sending{started_us, false};
    } else {
      now_sending.reset();
    }
  }
  void stop() override { now_sending.reset(); }
  std::optional<Sending> sending() const override { return now_sending; }

  std::uint64_t started_us = 1'000'000;
  std::optional<Sending> now_sending;
};

bool same(const brindlet_player::frameless::Rect& r, float x, float y, float w, float h) {
  return std::abs(r.x - x) < 0.01F && std::abs(r.y - y) < 0.01F && std::abs(r.width - w) < 0.01F &&
         std::abs(r.height - h) < 0.01F;
}

}  // namespace

TEST(PaintedUi, APlayingFrameTellsTheAppTheHitTestAndTheRenderThreadWhatItCovers) {
  for (const float scale : {1.0F, 2.0F}) {
    SCOPED_TRACE(scale);
    UiRig rig(scale, 2560, 1440);
    rig.app.ui->show_session(ui_owned(ui_view()));
    rig.at(milliseconds(600));
    const float W = 2560 / scale;

    ASSERT_TRUE(rig.app.control_bar.has_value());
    const InterfaceRect bar = *rig.app.control_bar;
    EXPECT_EQ(bar.y, 12);
    EXPECT_EQ(bar.height, 44);
    EXPECT_GT(bar.width, 200);
    // Centred: as much room on each side, to a pixel.
    EXPECT_NEAR(bar.x, (W - bar.width) / 2, 1.0F);
    ASSERT_TRUE(rig.app.top_bar.has_value());
    EXPECT_EQ(rig.app.top_bar->x, W - 126);
    EXPECT_EQ(rig.app.top_bar->height, 44);
    EXPECT_TRUE(rig.app.over_interface(bar.x + 5, bar.y + 5));
    EXPECT_FALSE(rig.app.over_interface(bar.x + 5, bar.y + 60));

    const auto& regions = brindlet_player::frameless::regions();
    EXPECT_EQ(regions.scale, scale);
    EXPECT_EQ(regions.width, 2560);
    EXPECT_TRUE(regions.resizable);
    ASSERT_TRUE(regions.exclusion.has_value());
    // The three window buttons, (W − 126, 12) to (W − 12, 44), in device pixels.
    EXPECT_TRUE(same(*regions.exclusion, (W - 126) * scale, 12 * scale, 114 * scale, 32 * scale));
    ASSERT_FALSE(regions.interactive.empty());
    EXPECT_TRUE(same(regions.interactive[0], bar.x * scale, 12 * scale, bar.width * scale, 44 * scale));
    EXPECT_FALSE(regions.drag_anywhere);
    // Above the picture's middle the window moves; over the bar it takes clicks.
    EXPECT_EQ(brindlet_player::frameless::hit_test_at(regions, 20, 20), SDL_HITTEST_DRAGGABLE);
    EXPECT_EQ(brindlet_player::frameless::hit_test_at(regions, bar.x + 10, 30),
              SDL_HITTEST_NORMAL);
    EXPECT_EQ(brindlet_player::frameless::hit_test_at(regions, 20, 400), SDL_HITTEST_NORMAL);

    // The painted items and the picture's effect reached the render thread.
    std::lock_guard lock(rig.render->item_mutex);
    EXPECT_EQ(rig.render->items.size(), rig.painted->items().size());
    EXPECT_FALSE(rig.render->items.empty());
    EXPECT_GE(rig.render->item_generation.load(), 1u);
    EXPECT_EQ(rig.render->effect.visibility, rig.painted->builder().effect().visibility);
  }
}

TEST(PaintedUi, TheBarGoesWithTheControlsAndAnUnchangedFrameMakesNoNewGeneration) {
  UiRig rig;
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.at(milliseconds(600));
  ASSERT_TRUE(rig.app.control_bar.has_value());
  // Long after the last activity the controls have faded out.
  rig.at(milliseconds(10'000));
  EXPECT_FALSE(rig.app.control_bar.has_value());
  EXPECT_FALSE(rig.app.top_bar.has_value());
  EXPECT_TRUE(brindlet_player::frameless::regions().interactive.empty());
  EXPECT_TRUE(brindlet_player::frameless::regions().drag.empty());
  // Once the fade is over, frames at later instants change nothing.
  rig.at(milliseconds(12'000));
  const auto generation = rig.render->item_generation.load();
  rig.at(milliseconds(12'000));
  rig.at(milliseconds(13'000));
  EXPECT_EQ(rig.render->item_generation.load(), generation);
}

TEST(PaintedUi, WhileWaitingTheWholeWindowMovesItButCancel) {
  UiRig rig;
  rig.app.ui->show_session(ui_owned(ui_view(SessionPhase::Kind::Asking)));
  rig.at(milliseconds(800));
  const auto& regions = brindlet_player::frameless::regions();
  EXPECT_TRUE(regions.drag_anywhere);
  EXPECT_FALSE(rig.app.control_bar.has_value());
  ASSERT_EQ(regions.interactive.size(), 1u) << "Cancel";
  const auto& cancel = regions.interactive[0];
  EXPECT_EQ(cancel.height, 28);
  EXPECT_EQ(brindlet_player::frameless::hit_test_at(regions, cancel.x + 2, cancel.y + 2), SDL_HITTEST_NORMAL);
  EXPECT_EQ(brindlet_player::frameless::hit_test_at(regions, 300, 300), SDL_HITTEST_DRAGGABLE);
}

TEST(PaintedUi, APointerOverTheBarHoversAndAPressLeaves) {
  UiRig rig;
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.at(milliseconds(600));
  const auto leave = rig.bar_point(ui::HitKind::Leave);
  rig.pointer(SDL_MOUSEMOTION, leave);
  ASSERT_TRUE(rig.painted->interface_state()->hover.has_value());
  EXPECT_TRUE(rig.painted->interface_state()->hover->first.is(ui::HitKind::Leave));
  EXPECT_FALSE(rig.app.leaving);
  rig.pointer(SDL_MOUSEBUTTONDOWN, leave);
  EXPECT_TRUE(rig.app.leaving);
}

TEST(PaintedUi, StdinPressesReachOnlyWhatTheLastFrameShowed) {
  UiRig rig;
  rig.app.ui->show_session(ui_owned(ui_view()));
  // Nothing painted yet: nothing to press.
  EXPECT_TRUE(rig.app.ui->press(PressItem{PressItem::Kind::Leave}).empty());
  rig.at(milliseconds(600));
  EXPECT_EQ(rig.app.ui->press(PressItem{PressItem::Kind::Leave}),
            std::vector<UiAction>{UiAction::of(UiActionKind::Leave)});
  // No menu open, no ended screen: their entries are not there.
  EXPECT_TRUE(rig.app.ui->press(PressItem{PressItem::Kind::Item, 0}).empty());
  EXPECT_TRUE(rig.app.ui->press(PressItem{PressItem::Kind::Act, 0}).empty());
  EXPECT_TRUE(rig.app.ui->press(PressItem{PressItem::Kind::Notice}).empty());
}

TEST(PaintedUi, ASquadWatchersDrawButtonIsShownButNotHit) {
  UiRig rig;
  auto view = ui_owned(ui_view());
  view.came_by = brindlet_model::CameBy::Squad;
  rig.app.ui->show_session(view);
  rig.at(milliseconds(600));
  const auto& frame = rig.painted->builder().frame();
  ASSERT_TRUE(frame.bar.has_value());
  EXPECT_EQ(frame.bar->unavailable, std::vector<ui::HitTarget>{ui::HitTarget::of(ui::HitKind::Draw)});
  const auto draw = rig.bar_point(ui::HitKind::Draw);
  rig.pointer(SDL_MOUSEMOTION, draw);
  const auto& hover = rig.painted->interface_state()->hover;
  EXPECT_TRUE(!hover || !hover->first.is(ui::HitKind::Draw));
}

TEST(VisibleStrokes, AReceivedStrokeIsReportedOnceWhenItsFirstPointIsDue) {
  brindlet_marks::MarksView view;
  brindlet_marks::Chip chip;
  chip.slot = 3;
  chip.person = "p-ana";
  chip.label = "Ana";
  view.chips[3] = chip;
  brindlet_marks::ViewStroke theirs;
  theirs.id = 7;
  theirs.slot = 3;
  theirs.points = {{.time = 1'000'000, .x = 0.1F, .y = 0.1F}, {.time = 1'100'000, .x = 0.2F, .y = 0.2F}};
  brindlet_marks::ViewStroke nameless = theirs;
  nameless.id = 8;
  nameless.slot = 9;
  brindlet_marks::ViewStroke mine = theirs;
  mine.id = 1;
  mine.local = true;
  view.strokes = {mine, theirs, nameless};

  ui::VisibleStrokes strokes;
  EXPECT_TRUE(strokes.next(view, 999'999).empty()) << "not due yet";
  const auto seen = strokes.next(view, 1'050'000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(brindlet_player::Event(seen[0]).line(),
            R"({"event":"mark","stroke":7,"person":"Ana","picture_us":1000000,"seen_host_us":1050000})");
  EXPECT_EQ(seen[1].stroke, 8u);
  EXPECT_EQ(seen[1].person, "");
  EXPECT_TRUE(strokes.next(view, 1'200'000).empty()) << "each once";
  EXPECT_EQ(strokes.reported(), 2u);
}

TEST(PaintedUi, AClickOnANoticesButtonIsTheInterfacesAndCapturesNothing) {
  UiRig rig;
  rig.app.permissions = {.gamepad = false, .keyboard = true, .mouse = true};
  rig.app.video_config = brindlet_player::VideoConfig{1280, 720, 60, "H264"};
  rig.app.evidence = true;  // full screen changes only the flags
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.at(milliseconds(600));
  rig.painted->interface_state()->show_notice(
      "A clip is ready", ui::NoticeTone::Positive,
      ui::NoticeButton{"Later", UiAction::of(UiActionKind::FullScreen, true)}, rig.now);
  rig.at(milliseconds(1'200));
  const auto& button = rig.painted->painter().regions().notice_button;
  ASSERT_TRUE(button.has_value());
  const std::pair<int, int> on{static_cast<int>(button->x + button->w / 2), static_cast<int>(button->y + button->h / 2)};
  EXPECT_TRUE(rig.app.over_interface(static_cast<float>(on.first), static_cast<float>(on.second)));
  EXPECT_FALSE(rig.app.fullscreen);
  rig.pointer(SDL_MOUSEBUTTONDOWN, on);
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_TRUE(rig.app.fullscreen) << "the button's action was carried out";
  // Beside the interface the picture takes the click.
  rig.pointer(SDL_MOUSEBUTTONDOWN, {640, 400});
  EXPECT_TRUE(rig.app.capture.captured);
}

namespace {

brindlet_player::HostMarks from_host(const brindlet_marks::MarkMessage& message) {
  static constexpr brindlet_player::HostMarks::Kind kinds[] = {
      brindlet_player::HostMarks::Kind::Stroke, brindlet_player::HostMarks::Kind::Clear,
      brindlet_player::HostMarks::Kind::Chip, brindlet_player::HostMarks::Kind::Refusal};
  brindlet_player::HostMarks m;
  m.kind = kinds[message.kind() - 1];
  m.body = message.encode();
  return m;
}

// A finished stroke of the person in `slot`: three points 10 ms apart from `start`.
brindlet_marks::Stroke finished_stroke(std::uint32_t id, std::uint8_t slot, std::uint64_t start,
                                       std::uint16_t keep_ms) {
  brindlet_marks::Stroke s{.start = start, .id = id, .keep_ms = keep_ms, .first = true, .last = true, .slot = slot};
  for (int i = 0; i < 3; ++i)
    s.points.push_back(brindlet_marks::StrokePoint{.x = static_cast<std::uint16_t>(9000 * (i + 1)), .y = 20000,
                                                   .pressure = 0, .dt = static_cast<std::uint8_t>(i == 0 ? 0 : 10)});
  return s;
}

}  // namespace

TEST(PaintedUi, FramesApplyDueClearsAndLetFadedStrokesGoReportingEachStrokeOnceInTheApp) {
  using MarksChannel = brindlet_msp_quic::BoundedChannel<brindlet_player::MarksRecord>;
  boost::asio::io_context io;
  auto channel = MarksChannel::make(io.get_executor(), 16);
  UiRig rig;
  rig.app.video_config = brindlet_player::VideoConfig{1280, 720, 60, "H264"};
  // The host clock is the local one here, so both move with the rig's clock.
  rig.app.shared->clock_offset_us = 0;
  rig.app.shared->clock_known = true;
  std::uint64_t local = 1'000'000;
  std::vector<std::string> lines;
  auto owned = std::make_unique<brindlet_player::marks::State>(
      channel.first, rig.app.shared,
      brindlet_player::marks::MarksHooks{[&] { return local; },
                                         [&](const brindlet_player::Event& e) { lines.push_back(e.line()); }});
  auto* marks = owned.get();
  rig.app.marks = std::move(owned);
  rig.app.ui->show_session(ui_owned(ui_view()));

  // Stroke 5 stays 1 s after its last point (1.02 s); stroke 6 stays until
  // cleared, and its person's strokes are cleared at 1.5 s.
  marks->receive(from_host(brindlet_marks::MarkMessage{finished_stroke(5, 3, 1'000'000, 1000)}));
  marks->receive(from_host(brindlet_marks::MarkMessage{finished_stroke(6, 4, 1'000'000, 0)}));
  marks->receive(from_host(brindlet_marks::MarkMessage{brindlet_marks::Clear{.time = 1'500'000, .slot = 4}}));
  const auto at = [&](std::uint64_t host_us) {
    local = host_us;
    rig.at(milliseconds((host_us - 1'000'000) / 1000));
  };
  const auto ids = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& s : marks->view().strokes) out.push_back(s.id);
    return out;
  };

  ::testing::internal::CaptureStdout();
  at(1'100'000);
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(rig.app.reported_strokes, (std::set<std::uint32_t>{5, 6}));
  EXPECT_EQ(marks->view().now, 1'100'000u);
  at(1'499'999);
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{5, 6})) << "the clear is not due yet";
  at(1'500'000);
  EXPECT_EQ(ids(), std::vector<std::uint32_t>{5}) << "the clear fell due";
  EXPECT_TRUE(marks->view().clears.empty());

  // The App keeps what was reported: an interface made afresh tells of
  // stroke 5 no more.
  rig.app.ui = std::make_unique<ui::PaintedUi>(rig.app, rig.render, ui::UiStart{.unix_ms = 1'800'000'000'000},
                                               [&rig] { return rig.now; });
  rig.painted = nullptr;
  rig.app.ui->show_session(ui_owned(ui_view()));
  at(2'019'999);
  EXPECT_EQ(ids(), std::vector<std::uint32_t>{5}) << "still fading";
  at(2'020'000);
  EXPECT_TRUE(ids().empty()) << "the fade is over";
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t reports = 0;
  for (std::size_t at_ = out.find(R"("event":"mark")"); at_ != std::string::npos;
       at_ = out.find(R"("event":"mark")", at_ + 1))
    ++reports;
  EXPECT_EQ(reports, 2u) << out;
}

TEST(PaintedUi, TheHostsCursorIsPlacedOverThePictureAndUnderTheInterfaceWhileVisible) {
  UiRig rig(2, 2560, 1440);
  rig.app.video_config = brindlet_player::VideoConfig{1280, 720, 60, "H264"};
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.at(milliseconds(600));
  const std::size_t interface_items = rig.painted->items().size();
  ASSERT_GT(interface_items, 0u);

  // The shape's picture is the 1280 × 720 one, shown at 2560 × 1440.
  rig.app.ui->cursor_shape(brindlet_player::testing::shape_record(
      {.id = 44, .hot_x = 1, .hot_y = 1, .picture_width = 1280, .picture_height = 720},
      brindlet_player::testing::two_by_two_bgra()));
  rig.app.ui->set_host_cursor(0x1, 44, 0.5F, 0.25F);
  rig.at(milliseconds(700));
  const auto cursor_at = [&]() -> std::optional<brindlet_player_present::OverlayItem> {
    const auto& items = rig.painted->items();
    if (items.size() != interface_items + 1) return std::nullopt;
    return items.front();
  };
  auto item = cursor_at();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->x, 1280 - 2);
  EXPECT_EQ(item->y, 360 - 2);
  EXPECT_EQ(item->w, 4u);
  EXPECT_EQ(item->layer.width(), 2u);
  {
    std::lock_guard lock(rig.render->item_mutex);
    ASSERT_EQ(rig.render->items.size(), interface_items + 1);
    EXPECT_EQ(rig.render->items.front().x, 1280 - 2);
  }

  // A move is a new list for the render thread.
  const auto generation = rig.render->item_generation.load();
  rig.app.ui->set_host_cursor(0x1, 44, 0.25F, 0.25F);
  rig.at(milliseconds(710));
  item = cursor_at();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->x, 640 - 2);
  EXPECT_GT(rig.render->item_generation.load(), generation);

  // Outside the picture, not visible, or hidden by the viewer: not drawn.
  rig.app.ui->set_host_cursor(0x5, 44, 0.25F, 0.25F);
  rig.at(milliseconds(720));
  EXPECT_EQ(rig.painted->items().size(), interface_items);
  rig.app.ui->set_host_cursor(0x1, 44, 0.25F, 0.25F);
  rig.at(milliseconds(730));
  EXPECT_TRUE(cursor_at().has_value());
  rig.app.host_cursor_hidden = true;
  rig.at(milliseconds(740));
  EXPECT_EQ(rig.painted->items().size(), interface_items);
}

TEST(PaintedUi, TheHostsCursorGoesWhenTheSessionEnds) {
  UiRig rig(1, 1280, 720);
  rig.app.video_config = brindlet_player::VideoConfig{1280, 720, 60, "H264"};
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.app.ui->cursor_shape(brindlet_player::testing::shape_record(
      {.id = 44, .hot_x = 1, .hot_y = 1, .picture_width = 1280, .picture_height = 720},
      brindlet_player::testing::two_by_two_bgra()));
  rig.app.ui->set_host_cursor(0x1, 44, 0.5F, 0.5F);
  // The cursor's item is the only one with its two-pixel layer.
  const auto cursor_drawn = [&] {
    return std::ranges::any_of(rig.painted->items(), [](const auto& item) { return item.layer.width() == 2u; });
  };
  rig.at(milliseconds(600));
  ASSERT_TRUE(cursor_drawn());
  rig.app.ui->show_session(ui_owned(ui_view(SessionPhase::Kind::Ended, "host_ended")));
  rig.at(milliseconds(700));
  ASSERT_TRUE(rig.painted->builder().frame().ended.has_value());
  EXPECT_FALSE(cursor_drawn());
  {
    std::lock_guard lock(rig.render->item_mutex);
    EXPECT_TRUE(std::ranges::none_of(rig.render->items, [](const auto& item) { return item.layer.width() == 2u; }));
  }
}

TEST(PaintedUi, TheMoreTooltipGoesWhenItsMenuOpens) {
  UiRig rig(1, 600, 400);  // compact: the bar has More
  rig.app.ui->show_session(ui_owned(ui_view()));
  rig.at(milliseconds(600));
  const auto more = rig.bar_point(ui::HitKind::More);
  rig.pointer(SDL_MOUSEMOTION, more);
  rig.at(milliseconds(3000));
  ASSERT_TRUE(rig.painted->builder().frame().tooltip.has_value());
  EXPECT_EQ(rig.painted->builder().frame().tooltip->text, "More");
  rig.pointer(SDL_MOUSEBUTTONDOWN, more);
  rig.pointer(SDL_MOUSEBUTTONUP, more);
  rig.at(milliseconds(3010));
  ASSERT_TRUE(rig.painted->builder().frame().menu.has_value());
  EXPECT_FALSE(rig.painted->builder().frame().tooltip.has_value());
  // Still so once the menu has opened fully.
  rig.at(milliseconds(4000));
  EXPECT_FALSE(rig.painted->builder().frame().tooltip.has_value());
}

// The shortcut list in a 960 × 540 window, with every row a session can have:
// its Close button lies inside the window and takes a click, its caps name
// the keys of this system's keyboard, and the letters that act only with the
// chord say so.
TEST(PaintedUi, TheKeysListFitsAShortWindowAndNamesTheKeysThatWork) {
  for (const float scale : {1.0F, 2.0F}) {
    SCOPED_TRACE(scale);
    const auto W = static_cast<std::uint32_t>(960 * scale), H = static_cast<std::uint32_t>(540 * scale);
    UiRig rig(scale, W, H);
    auto view = ui_owned(ui_view());
    view.rewind = brindlet_model::SessionRewind{120, true};
    view.microphone = brindlet_model::Microphone{};
    view.point_and_draw = true;
    rig.app.ui->show_session(view);
    rig.at(milliseconds(600));
    rig.painted->interface_state()->shortcut_list_open = true;  // as the menu's Keys opens it
    rig.at(milliseconds(800));
    const auto& list = rig.painted->builder().frame().shortcut_list;
    ASSERT_TRUE(list.has_value());

    const auto rows = ui::keys_rows(*list);
    ASSERT_EQ(rows.size(), 15u);
    std::map<std::string, std::vector<std::string>> caps;
    for (const auto& row : rows) caps[row.label] = row.caps;
    EXPECT_EQ(caps["Let go"], (std::vector<std::string>{"Right Super", "Hold Esc", "Ctrl+Alt+Shift"}));
    EXPECT_EQ(caps["Give the mouse back or take it"], std::vector<std::string>{"Ctrl+Alt+Shift+Z"});
    EXPECT_EQ(caps["Numbers about the stream"], std::vector<std::string>{"Ctrl+Alt+Shift+S"});
    for (const auto& row : rows)
      for (const auto& cap : row.caps) EXPECT_EQ(cap.find("⌘"), std::string::npos) << row.label;

    ASSERT_EQ(rig.painted->painter().regions().shortcut_buttons.size(), 1u);
    const ui::HitRect close = rig.painted->painter().regions().shortcut_buttons[0];
    EXPECT_GE(close.y, 0.0F);
    EXPECT_LE(close.y + close.h, 540.0F);
    EXPECT_GE(close.x, 0.0F);
    EXPECT_LE(close.x + close.w, 960.0F);
    // Window points: the interface's logical pixels at this rig's density.
    const std::pair<int, int> middle{static_cast<int>(close.x + close.w / 2), static_cast<int>(close.y + close.h / 2)};
    rig.pointer(SDL_MOUSEBUTTONDOWN, middle);
    rig.pointer(SDL_MOUSEBUTTONUP, middle);
    EXPECT_FALSE(rig.painted->interface_state()->shortcut_list_open);
  }
}

// The microphone row and its notices follow what the App and its voice know:
// a started microphone waits for the host to hear it, is then "heard" with its
// notice, and two seconds of silence from a fresh one turn it off with the
// silence notice.
TEST(PaintedUi, TheMicrophoneRowAndItsNoticesFollowTheAppsMicrophone) {
  UiRig rig;
  auto owned = std::make_unique<ScriptedVoice>();
  ScriptedVoice& voice = *owned;
  rig.app.voice = std::move(owned);
  ui::State& state = *rig.painted->interface_state();
  auto view = ui_owned(ui_view());
  view.microphone = brindlet_model::Microphone{false, std::nullopt, false};
  rig.app.ui->show_session(view);

  // The App starts the microphone (as the `--mic` wish or the button does).
  rig.app.mic_wanted = true;
  rig.app.ui->mark_dirty();
  EXPECT_EQ(state.mic_status(), (ui::MicStatus{false, "starting"}));
  voice.start_microphone(true);
  rig.app.ui->check_mic_silence();
  EXPECT_EQ(state.mic_status(), (ui::MicStatus{false, "waiting"}));

  // The host hears it.
  view.microphone = brindlet_model::Microphone{true, std::nullopt, true};
  rig.app.ui->show_session(view);
  EXPECT_TRUE(state.mic_status().heard);
  ASSERT_TRUE(state.notice.has_value());
  EXPECT_EQ(state.notice->text, "Microphone on. Use headphones");
  rig.at(milliseconds(600));
  const auto bar = state.bar_model(rig.now);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->microphone_heard, std::optional<bool>(true));

  // A fresh microphone that stays silent for two seconds is turned off.
  view.microphone = brindlet_model::Microphone{true, std::nullopt, false};
  rig.app.ui->show_session(view);
  voice.now_sending = brindlet_player::Voice::Sending{voice.started_us, false};
  rig.app.check_mic_silence(voice.started_us + 2'000'000);
  rig.app.ui->check_mic_silence();
  EXPECT_FALSE(voice.now_sending.has_value());
  EXPECT_FALSE(state.want_microphone);
  ASSERT_TRUE(state.notice.has_value());
  EXPECT_EQ(state.notice->text, "Your microphone sends no sound. Check that it is not muted");
  EXPECT_EQ(state.notice->tone, ui::NoticeTone::Problem);
}

// Each new reason the microphone is off for is shown once, with its notice;
// a guest's refused `--mic` has no row to explain and shows none.
TEST(PaintedUi, EachNewReasonTheMicrophoneIsOffForShowsItsNoticeOnce) {
  struct Case {
    const char* why;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"no_microphone", "No microphone on this computer"},
      {"not_asked", "This test build never asks for the microphone"},
      {"device_busy", "Your microphone could not be started"},
      {"own_devices_only", std::nullopt},
  };
  for (const Case& c : cases) {
    UiRig rig;
    ui::State& state = *rig.painted->interface_state();
    rig.app.ui->show_session(ui_owned(ui_view()));
    state.notice.reset();
    rig.app.mic_why = c.why;
    rig.app.ui->mark_dirty();
    if (!c.text) {
      EXPECT_FALSE(state.notice.has_value()) << c.why;
      continue;
    }
    ASSERT_TRUE(state.notice.has_value()) << c.why;
    EXPECT_EQ(state.notice->text, *c.text) << c.why;
    // The same reason again is no new notice.
    state.notice.reset();
    rig.app.ui->check_mic_silence();
    EXPECT_FALSE(state.notice.has_value()) << c.why;
  }
}
