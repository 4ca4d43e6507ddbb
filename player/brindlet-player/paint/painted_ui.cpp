/*
 * Ties the interface's state, its painter and the App's SDL window together. build_frame takes a
 * snapshot of the window, lets the builder paint the state, with strokes and the host's pointer
 * supplied through two callbacks, and then publishes where the controls lie, so that dragging and
 * hit tests agree with the pixels. Events, presses and session news run the other way: they change
 * state_, and a press may yield actions for the App. Three units meet here and must be kept apart:
 * SDL window points, device pixels and the interface's logical pixels.
 */
#include "brindlet_player/ui/painted_ui.hpp"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "brindlet_player/app.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/frameless.hpp"
#include "brindlet_player/input/capture.hpp"
#include "brindlet_player/marks.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/window_title.hpp"

namespace brindlet_player::ui {

namespace {

constexpr float bar_top = 12;
constexpr float bar_height = 44;
// The window buttons' group: three 38-point buttons from W − 126 to W − 12.
constexpr float buttons_left = 126;

// The scale is used as a divisor and a multiplier all through this code, so zero, negative,
// infinite and NaN values become 1 here instead of spreading into rectangles.
float safe_scale(float s) { return s > 0.0F && std::isfinite(s) ? s : 1.0F; }

// Logical pixels to device pixels: at scale 1.5 a rectangle at x 12 with width 100 becomes x 18
// with width 150.
frameless::Rect device_rect(const HitRect& r, float s) { return frameless::Rect{r.x * s, r.y * s, r.w * s, r.h * s}; }

// The chip label of a stroke's person, else the person's id, else nothing.
std::string person_of(const brindlet_marks::MarksView& view, std::uint8_t slot) {
  const auto chip = view.chips.find(slot);
  if (chip == view.chips.end()) return {};
  return chip->second.label.empty() ? chip->second.person : chip->second.label;
}

// Only Act and Item carry an index, since several of them can be on screen at once. There is no
// default case, so a compiler can warn when a new kind is left out; a value outside the
// enumeration ends in nullopt, which press treats as nothing to press.
std::optional<HitTarget> press_target(const PressItem& item) {
  switch (item.kind) {
    case PressItem::Kind::Mine: return HitTarget::of(HitKind::LevelChip);
    case PressItem::Kind::Draw: return HitTarget::of(HitKind::Draw);
    case PressItem::Kind::Erase: return HitTarget::of(HitKind::ClearMarks);
    case PressItem::Kind::Mic: return HitTarget::of(HitKind::Microphone);
    case PressItem::Kind::Back: return HitTarget::of(HitKind::GoBack);
    case PressItem::Kind::Clip: return HitTarget::of(HitKind::Clip);
    case PressItem::Kind::Full: return HitTarget::of(HitKind::FullScreen);
    case PressItem::Kind::More: return HitTarget::of(HitKind::More);
    case PressItem::Kind::Live: return HitTarget::of(HitKind::BackToLive);
    case PressItem::Kind::Leave: return HitTarget::of(HitKind::Leave);
    case PressItem::Kind::Notice: return HitTarget::of(HitKind::Notice);
    case PressItem::Kind::Act: return HitTarget::of(HitKind::ScreenButton, item.index);
    case PressItem::Kind::Item: return HitTarget::of(HitKind::MenuItem, item.index);
  }
  return std::nullopt;
}

}  // namespace

// The caller keeps `reported` between calls, which is what makes a stroke come out once. A stroke
// that is skipped is not added to it, so it is tried again later: with a first point at 500 it is
// passed over at 400 and told at 500, if its alpha is above zero by then.
std::vector<Event::Mark> newly_visible(const brindlet_marks::MarksView& view, std::uint64_t now,
                                       std::set<std::uint32_t>& reported) {
  std::vector<Event::Mark> out;
  for (const brindlet_marks::ViewStroke& stroke : view.strokes) {
    if (stroke.local || stroke.points.empty() || reported.contains(stroke.id)) continue;
    const std::uint64_t first = stroke.points.front().time;
    // The negated comparison also skips a stroke whose alpha is NaN.
    if (first > now || !(brindlet_marks::marks_view::stroke_alpha(stroke, now) > 0.0F)) continue;
    reported.insert(stroke.id);
    out.push_back(Event::Mark{stroke.id, person_of(view, stroke.slot), first, now});
  }
  return out;
}

// state_ is initialised by calling now_, so now_ must be declared before state_ in the class:
// members are initialised in declaration order, whatever the order written here.
PaintedUi::PaintedUi(App& app, std::shared_ptr<brindlet_player_present::RenderShared> render, const UiStart& start,
                     Now now)
    : app_(app), render_(std::move(render)), now_(std::move(now)), state_(now_(), start) {
  // This build paints marks; whether a session may draw is its own row's.
  state_.marks_available = true;
  // This system spells its shortcuts "Ctrl+Alt+Shift"
  state_.symbol_key_names = false;
  // and names its keys as a PC keyboard does: the key with HID usage 231 (the
  // right Command key of a Mac keyboard) is the right Super key here.
  state_.let_go_text = app_.let_go_usage == 231 ? "Right Super" : app_.let_go_label;
  // Both callbacks hold `this`, so the object must stay at one address once built. They ask for
  // the window facts when called, so that a resize between frames is seen.
  builder_.marks = [this](Clock::time_point at) { return paint_marks(at, window_facts()); };
  builder_.host_cursor = [this]() -> std::optional<OverlayItem> {
    // The viewer may have asked not to see it.
    if (app_.host_cursor_hidden) return std::nullopt;
    const auto rect = picture_rect(window_facts());
    return rect ? cursor_item_.place(host_cursor_, *rect) : std::nullopt;
  };
}

// A fresh snapshot on each call. Without shared render data the size is 0 by 0, for which
// picture_rect finds no rectangle, so neither marks nor the host's pointer are placed.
WindowFacts PaintedUi::window_facts() const {
  WindowFacts facts;
  facts.width = app_.shared ? app_.shared->window_width.load() : 0;
  facts.height = app_.shared ? app_.shared->window_height.load() : 0;
  facts.scale = safe_scale(app_.display_scale);
  if (app_.window != nullptr) {
    const Uint32 flags = SDL_GetWindowFlags(app_.window);
    facts.maximised = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  }
  // Focus is not asked of SDL here; it is what on_window_event last recorded.
  facts.inactive = !focused_;
  facts.reduce_motion = app_.reduce_motion || state_.reduce_motion;
  // The interface draws its own window buttons only where the system draws no frame, and not in
  // full screen.
  facts.buttons = app_.frameless_window && !app_.fullscreen ? WindowButtonStyle::Other : WindowButtonStyle::None;
  return facts;
}

// The order matters: publish_coverage reads the frame and the painter's regions, so it has to
// follow the build that fills them. It runs even when nothing was painted anew, while a redraw is
// requested only after a real change of pixels.
void PaintedUi::build_frame() {
  const Clock::time_point now = now_();
  const WindowFacts window = window_facts();
  // While the App captures input it shows and hides the pointer itself.
  builder_.pointer_held = app_.capture.captured;
  const bool painted = builder_.build(state_, window, now, painter_, items_, render_.get());
  publish_coverage(window);
  // An evidence run tells each notice as it first shows, for whoever reads the
  // run (its pictures show it too, in pixels).
  if (app_.evidence && state_.notice) {
    // Text and time together identify a notice. One that stays up for many frames is told once,
    // while the same text shown again later has a new time and is told again.
    std::pair<std::string, Clock::time_point> shown{state_.notice->text, state_.notice->shown_at};
    if (told_notice_ != shown) {
      told_notice_ = std::move(shown);
      static constexpr std::array<std::string_view, 3> tones{"positive", "neutral", "problem"};
      // The tone's number indexes the names above, so their order must follow NoticeTone's values.
      // A number past the end is told as neutral.
      const auto tone = static_cast<std::size_t>(state_.notice->tone);
      events::emit(Event::Notice{state_.notice->text, std::string(tone < tones.size() ? tones[tone] : "neutral")});
    }
  }
  // A still picture is drawn again with the new interface over it.
  if (painted) app_.request_redraw();
}

// Centres the video in the window, in device pixels. For a 1920 by 1080 video in a 1600 by 1000
// window the ratios are 0.833 and 0.926. Fitting takes the smaller and gives 1600 by 900 at (0,
// 50); filling takes the larger and gives about 1778 by 1000 at x −89, so the sides are cut off.
std::optional<brindlet_marks::PictureRect> PaintedUi::picture_rect(const WindowFacts& window) const {
  if (!app_.video_config || app_.video_config->width == 0 || app_.video_config->height == 0) return std::nullopt;
  const float dw = static_cast<float>(window.width);
  const float dh = static_cast<float>(window.height);
  const float sw = static_cast<float>(app_.video_config->width);
  const float sh = static_cast<float>(app_.video_config->height);
  const float k = app_.view_fill ? std::max(dw / sw, dh / sh) : std::min(dw / sw, dh / sh);
  // A window with no size gives a factor of zero, and there is then no rectangle to draw in.
  if (!(k > 0.0F) || !std::isfinite(k)) return std::nullopt;
  return brindlet_marks::PictureRect{(dw - sw * k) / 2, (dh - sh * k) / 2, sw * k, sh * k};
}

// Gives nothing when the App's marks are absent or of another type, or when there is no picture to
// lay them on. Stroke ages are taken from the marks' own host clock, not from the frame's time.
std::optional<OverlayItem> PaintedUi::paint_marks(Clock::time_point, const WindowFacts& window) {
  auto* marks = dynamic_cast<marks::State*>(app_.marks.get());
  if (marks == nullptr) return std::nullopt;
  const auto picture = picture_rect(window);
  if (!picture) return std::nullopt;
  const brindlet_marks::PictureRect rect = *picture;
  // The marks state takes the rectangle in window points while the layer below paints in device
  // pixels. At density 2 a picture starting at pixel 100 is handed over as 50.
  const float density = std::max(app_.pixel_density, 1.0F);
  marks->set_picture_rect(brindlet_marks::PictureRect{rect.x / density, rect.y / density, rect.w / density,
                                                      rect.h / density});
  // Zero means there is no host time to judge strokes by. The picture rectangle has already been
  // handed over by then, so it stays current even when nothing is painted.
  const std::uint64_t host_now = marks->host_now();
  if (host_now == 0) return std::nullopt;
  // Clears that fell due and strokes whose fade is over leave the view first.
  marks->advance(host_now);
  // Runs after advance, so a stroke that has just been cleared is not told as newly visible.
  for (const Event::Mark& seen : newly_visible(marks->view(), host_now, app_.reported_strokes)) events::emit(seen);
  return marks_layer_.paint(marks->view(), rect, host_now, window.width, window.height, window.scale);
}

// Turns the last frame into the areas the App and the frameless window work with. control_bar and
// top_bar are in logical pixels, while the frameless regions are in device pixels. Everything is
// reset first and then filled again, so a control that has gone leaves no area behind.
void PaintedUi::publish_coverage(const WindowFacts& window) {
  const float s = safe_scale(window.scale);
  const float width = static_cast<float>(window.width) / s;
  const UiFrame& frame = builder_.frame();
  const HitRegions& painted = painter_.regions();

  app_.control_bar.reset();
  if (frame.bar && frame.bar->record && painted.bar) {
    // The width is taken from the layout of the present model, and only the position from the
    // painted region.
    const float w = painter_.bar_layout(frame.bar->model).width;
    app_.control_bar = InterfaceRect{painted.bar->x, painted.bar->y, w, bar_height};
  }
  app_.top_bar.reset();
  if (frame.window_buttons && frame.window_buttons->record && painted.window.style != WindowButtonStyle::None)
    app_.top_bar = InterfaceRect{width - buttons_left, 0, buttons_left, bar_height};

  // This is a reference to a shared record, not a copy, so each field and list has to be set or
  // emptied here on every call.
  frameless::HitRegions& regions = frameless::regions();
  regions.scale = s;
  regions.width = static_cast<float>(window.width);
  regions.height = static_cast<float>(window.height);
  regions.resizable = !app_.fullscreen;
  regions.exclusion.reset();
  regions.interactive.clear();
  regions.drag.clear();
  if (painted.window.style != WindowButtonStyle::None && frame.window_buttons && frame.window_buttons->record) {
    // Grows from the first button to the box around all of them. Three buttons of 38 points side
    // by side give a box 114 wide.
    float left = painted.window.buttons[0].first.x;
    float right = left;
    float top = painted.window.buttons[0].first.y;
    float bottom = top;
    for (const auto& [rect, kind] : painted.window.buttons) {
      left = std::min(left, rect.x);
      right = std::max(right, rect.x + rect.w);
      top = std::min(top, rect.y);
      bottom = std::max(bottom, rect.y + rect.h);
    }
    regions.exclusion = device_rect(HitRect{left, top, right - left, bottom - top}, s);
  }
  if (app_.control_bar)
    regions.interactive.push_back(device_rect(
        HitRect{app_.control_bar->x, app_.control_bar->y, app_.control_bar->width, app_.control_bar->height}, s));
  const auto add = [&](const HitRect& r) { regions.interactive.push_back(device_rect(r, s)); };
  // A painted area counts only while the frame also holds the part it belongs to.
  if (painted.notice_button && frame.notice) add(*painted.notice_button);
  if (frame.menu && painted.menu_box) add(*painted.menu_box);
  if (frame.ended || frame.waiting)
    for (const HitRect& r : painted.dialog_buttons) add(r);
  if (frame.shortcut_list)
    for (const HitRect& r : painted.shortcut_buttons) add(r);
  // Away from the picture (the waiting and ended screens) the whole window
  // moves it; over the picture only the band above it while the controls show.
  const bool playing = state_.stage == ViewStage::Playing;
  regions.drag_anywhere = !playing;
  if (playing && state_.controls_shown)
    regions.drag.push_back(device_rect(HitRect{0, 0, width, bar_top + bar_height}, s));
}

// A point is multiplied by the density to get device pixels and divided by the scale to get
// logical ones. At density 2 and scale 1.5, x 300 becomes 600 and then 400.
HitTarget PaintedUi::hit_at(float x, float y) const {
  // Window points to the interface's logical pixels.
  const float k = std::max(app_.pixel_density, 1.0F) / safe_scale(app_.display_scale);
  return painter_.hit(state_.menu_opened.has_value(), state_.shortcut_list_open ? 1 : 2, x * k, y * k);
}

std::optional<Clock::time_point> PaintedUi::next_deadline() { return state_.next_deadline(now_()); }

// The clock is read once, so the notice starts at the moment of the call. Only a refused video
// move gets words of its own in front; the other kinds pass their text on or leave the wording to
// the state.
void PaintedUi::show_notice(const UiNotice& notice) {
  const Clock::time_point now = now_();
  switch (notice.kind) {
    case UiNotice::Kind::PasteFailed: state_.notice_paste_failed(now); break;
    case UiNotice::Kind::OwnWindowInput: state_.notice_own_window(now); break;
    case UiNotice::Kind::MarksRefused: state_.on_mark_refused(notice.text, now); break;
    case UiNotice::Kind::VideoRefused:
      state_.show_notice("The picture could not move: " + notice.text, NoticeTone::Problem, std::nullopt, now);
      break;
    case UiNotice::Kind::Clipboard: state_.show_notice(notice.text, NoticeTone::Neutral, std::nullopt, now); break;
    case UiNotice::Kind::SettingsNotOpened: state_.notice_settings_not_opened(notice.text, now); break;
  }
}

void PaintedUi::on_window_event(const SDL_Event& event) {
  const Clock::time_point now = now_();
  switch (event.type) {
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) focused_ = true;
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) focused_ = false;
      break;
    case SDL_MOUSEMOTION:
      // While the pointer is locked its position says nothing about the interface, so the hover
      // stays as it was.
      if (InputCapture::locked(app_.capture)) break;
      state_.set_hover(hit_at(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)), now);
      break;
    case SDL_MOUSEBUTTONDOWN: {
      // A press while input is captured belongs to the host; a press over the
      // interface released input before it came here.
      if (event.button.button != SDL_BUTTON_LEFT || app_.capture.captured) break;
      const HitTarget target = hit_at(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
      // With a menu or the shortcut list open, a press beside every control still goes on to the
      // state, which has to know of it. With neither open it is ignored.
      if (target.is(HitKind::Nothing) && !state_.menu_opened && !state_.shortcut_list_open) break;
      const PressResult result = state_.on_pointer_activity(target, now);
      if (!result.actions.empty()) app_.perform(result.actions);
      break;
    }
    default:
      break;
  }
}

// Takes logical pixels, unlike hit_at, which converts from window points. The open shortcut list
// covers the whole window, and an open menu covers its full box, including gaps between items. The
// 2 passed below is what hit_at passes too when the list is closed.
bool PaintedUi::covers(float x, float y) const {
  if (state_.shortcut_list_open) return true;
  const HitRegions& painted = painter_.regions();
  if (state_.menu_opened && painted.menu_box && painted.menu_box->contains(x, y)) return true;
  return !painter_.hit(state_.menu_opened.has_value(), 2, x, y).is(HitKind::Nothing);
}

bool PaintedUi::capture_blocked() const { return state_.menu_opened.has_value() || state_.shortcut_list_open; }

void PaintedUi::set_host_cursor(std::uint8_t flags, std::uint32_t shape, float x, float y) {
  host_cursor_.set_state(flags, shape, x, y);
}

void PaintedUi::cursor_shape(std::span<const std::uint8_t> body) {
  // Nothing is stored unless the reader hands back a shape. The image is moved into a shared
  // constant, so its pixels are not copied again.
  if (auto shape = shape_reader_.take(body))
    host_cursor_.keep_shape(shape->id, std::make_shared<const CursorImage>(std::move(shape->image)));
}

// Larger values are cut to 150: 400 is stored as 150.
void PaintedUi::set_behind_live_seconds(std::uint32_t seconds) { state_.behind_live_seconds = std::min(seconds, 150U); }

void PaintedUi::set_shown(bool hdr, bool yuv444) {
  state_.shown_hdr = hdr;
  state_.shown_444 = yuv444;
}

void PaintedUi::set_fullscreen(bool on) { state_.full_screen = on; }

// Whole seconds of the interface clock, so the value stays equal for calls within one second and
// changes when the next begins.
std::uint64_t PaintedUi::draw_stamp() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
}

// Only failures are told; an answer without an error is passed over. The caller's time is used, so
// notices from one batch share the same start.
void PaintedUi::deliver_answers(std::span<const brindlet_model::WatchedAnswer> answers, Clock::time_point now) {
  for (const auto& answer : answers) {
    if (!answer.error) continue;
    const UiAction action{answer.action.kind, answer.action.parameter, answer.action.value};
    state_.notice_command_failed(action, *answer.error, now);
  }
}

// Does what a click on the item would do, without a pointer position. The actions are returned for
// the caller to carry out, unlike a mouse press, which hands them to the App directly. An item
// that is not on screen gives an empty list and changes nothing.
std::vector<UiAction> PaintedUi::press(const PressItem& item) {
  const auto target = press_target(item);
  if (!target) return {};
  const HitRegions& painted = painter_.regions();
  const UiFrame& frame = builder_.frame();
  // Only what the last frame showed can be pressed.
  bool shown = false;
  // Relies on the bar's kinds being numbered up to ConnectionChip, and on the three kinds tested
  // below coming after it. A bar kind numbered later would match no branch and count as not shown.
  if (target->kind <= static_cast<std::uint8_t>(HitKind::ConnectionChip)) {
    shown = frame.bar && painted.bar &&
            std::ranges::any_of(painted.bar->segments, [&](const BarSegment& seg) { return seg.item == target->kind; });
  } else if (target->is(HitKind::Notice)) {
    // The frame may be older than the state, so the notice must also still exist now.
    shown = frame.notice && frame.notice->button && state_.notice;
  } else if (target->is(HitKind::ScreenButton)) {
    // With two buttons painted, indexes 0 and 1 pass and 2 is refused.
    shown = (frame.ended || frame.waiting) && target->index < painted.dialog_buttons.size();
  } else if (target->is(HitKind::MenuItem)) {
    shown = state_.menu_opened && target->index < state_.menu_items().size();
  }
  if (!shown) return {};
  const Clock::time_point now = now_();
  // Brings the controls up as a pointer would, but respects a user who has hidden them.
  if (!state_.hidden_by_user) state_.show_controls(now, true);
  return state_.on_click(*target, now);
}

void PaintedUi::show_session(const SessionView& view) {
  state_.on_session(view, now_());
  // The title names the computer as the bar does: the host's own name once
  // the session tells it, whatever the Player was started with. The test
  // window keeps its fixed title.
  if (app_.window != nullptr && !app_.test_window && !view.target.computer.empty() &&
      view.target.computer != titled_computer_) {
    // Remembering the name means that the title is set only when it changes, not on each session
    // update. An empty name keeps the present title.
    titled_computer_ = view.target.computer;
    set_window_title(app_.window, title_c_text(window_title(false, titled_computer_)));
  }
}

void PaintedUi::follow_microphone() {
  const Clock::time_point now = now_();
  // Acts on a change only, so a lasting reason is told once. A cleared reason is remembered as
  // well, so the same one coming back later is told again.
  if (app_.mic_why != followed_mic_why_) {
    followed_mic_why_ = app_.mic_why;
    // A guest's refused `--mic` is told by its own line; the interface has
    // no microphone row for a guest to explain.
    if (app_.mic_why && *app_.mic_why != "own_devices_only") state_.set_mic_why(*app_.mic_why, now);
  }
  state_.want_microphone = app_.mic_wanted;
  // The voice object is looked at only when the microphone is wanted, so it must exist whenever
  // mic_wanted is set.
  state_.microphone_started = app_.mic_wanted && app_.voice->sending().has_value();
  // Comes last because the state should see both new values together.
  state_.on_mic_change(now);
}

void PaintedUi::show_share_state(const std::optional<ShareState>& state) { state_.on_share_state(state, now_()); }

std::unique_ptr<Ui> make_painted_ui(App& app, std::shared_ptr<brindlet_player_present::RenderShared> render) {
  UiStart start;
  start.full_screen = app.fullscreen;
  start.reduce_motion = app.reduce_motion;
  return std::make_unique<PaintedUi>(app, std::move(render), start);
}

}  // namespace brindlet_player::ui
