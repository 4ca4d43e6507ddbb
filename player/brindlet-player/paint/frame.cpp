#include "brindlet_player/ui/frame.hpp"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "../src/ui/state_parts.hpp"
#include "brindlet_player/ui/marks_layer.hpp"

namespace brindlet_player::ui {

namespace {

using namespace std::chrono_literals;
using parts::thousandths;

constexpr auto entrance_length = 500ms;

// Which of its three forms a connection text has: a delay, slow, or behind live.
int connection_form(const std::string& text) {
  if (text.starts_with("\u2212")) return 2;
  if (text.starts_with("Slow")) return 1;
  return 0;
}

std::uint64_t motion_of(const Highlight& h) { return button_motion(h.hover, h.press, h.focused); }

float progress_of(Clock::time_point at, Clock::duration length, Clock::time_point now) {
  return static_cast<float>(thousandths(at, length, now)) / 1000.0F;
}

// An element coming in over `length`: fading in, rising the last few pixels and
// growing from just below its size.
Placing appearing(Clock::time_point at, Clock::duration length, Clock::time_point now, float rise, bool reduce) {
  const float q = reduce ? 1.0F : ease(Curve::Quick, progress_of(at, length, now));
  return Placing{q, rise * (1.0F - q), 0.96F + 0.04F * q};
}

bool same_effect(const brindlet_player_present::PictureEffect& a, const brindlet_player_present::PictureEffect& b) {
  return a.visibility == b.visibility && a.blur == b.blur && a.zoom == b.zoom;
}

Placing leaving(Clock::time_point at, Clock::duration length, Clock::time_point now) {
  return Placing{1.0F - ease(Curve::Standard, progress_of(at, length, now)), 0, 1};
}

}  // namespace

FrameBuilder::FrameBuilder()
    : set_pointer_hidden([](bool hidden) { SDL_ShowCursor(hidden ? SDL_DISABLE : SDL_ENABLE); }) {}

UiFrame FrameBuilder::describe(State& ui, const WindowFacts& window, Clock::time_point now) {
  UiFrame frame;
  const bool reduce = ui.reduce_motion;
  const bool playing = ui.view && ui.view->phase.kind == SessionPhase::Kind::Playing;
  const float chrome = ui.controls_opacity.value(now);
  const float chrome_dy = ui.controls_offset.value(now);

  // The control bar, and the connection chip's flip when its text changes form.
  // Only over the picture: the waiting and ended cards carry their own buttons,
  // and the bar comes in from above when the picture first appears.
  if (auto model = playing ? ui.bar_model(now) : std::nullopt) {
    if (model->connection && last_connection_ && connection_form(*model->connection) != connection_form(*last_connection_) &&
        !reduce) {
      ui.connection_flip = LabelFlip{*last_connection_, now};
      model->connection_flip = FlipProgress{*last_connection_, 0};
    }
    if (model->connection) last_connection_ = model->connection;
    // A squad watcher sees the draw button but can never use it.
    std::vector<HitTarget> unavailable;
    if (model->draw == DrawButton::SquadWatcher) unavailable.push_back(HitTarget::of(HitKind::Draw));
    frame.bar = BarSection{.model = std::move(*model),
                           .opacity = chrome,
                           .dy = chrome_dy,
                           .record = ui.controls_shown,
                           .unavailable = std::move(unavailable)};
  }

  // The slow chip takes the bar's place at the top while the bar is away.
  if (playing && ui.view->delay_ms && (*ui.view->delay_ms >= 120 || ui.view->slow) && chrome < 1.0F)
    frame.slow_chip = SlowChipSection{static_cast<std::uint32_t>(std::max<std::int64_t>(*ui.view->delay_ms, 0)),
                                      1.0F - chrome};

  if (window.buttons != WindowButtonStyle::None && !ui.full_screen) {
    WindowButtonsSection buttons{.style = window.buttons, .maximised = window.maximised, .inactive = window.inactive,
                                 .opacity = chrome, .dy = chrome_dy, .record = ui.controls_shown};
    for (std::uint8_t i = 0; i < 4; ++i) {
      const Highlight h = ui.highlight(HitTarget::of(HitKind::WindowButton, i), now);
      buttons.buttons[i] = motion_of(h);
      buttons.group_hover = std::max(buttons.group_hover, h.hover);
    }
    frame.window_buttons = buttons;
  }

  // The waiting group, also while it fades out after the stage moved on.
  const float card = ui.card_opacity.value(now);
  if (ui.stage == ViewStage::Waiting) {
    if (const auto content = ui.waiting_screen()) {
      const auto owner = owner_name(ui.view->target);
      const auto avatar = Avatar::for_name(owner);
      const float t = reduce ? 1.0F : ease(Curve::Spring, progress_of(ui.stage_changed_at, entrance_length, now));
      last_waiting_ = WaitingSection{.initial = avatar ? std::optional(avatar->initial) : std::nullopt,
                                     .colour = avatar ? avatar->colour : 0xC08BFF,
                                     .name_line = content->title,
                                     .shimmer = ui.shimmer(now),
                                     .cancel = motion_of(ui.highlight(HitTarget::of(HitKind::ScreenButton, 0), now)),
                                     .t = t,
                                     .avatar_scale = ui.card_scale.value(now),
                                     .opacity = card};
      frame.waiting = last_waiting_;
    }
  } else if (last_waiting_ && card > 0.0F) {
    WaitingSection fading = *last_waiting_;
    fading.t = 1;
    fading.opacity = card;
    fading.avatar_scale = ui.card_scale.value(now);
    frame.waiting = fading;
  } else {
    last_waiting_.reset();
  }

  // The ended screen.
  if (ui.stage == ViewStage::Over && ui.view) {
    const std::string reason = EndedContent::reason(SessionView::phase_word(ui.view->phase));
    std::optional<EndedContent> content;
    bool not_ready = false;
    if (const auto removed = ui.removed_screen(now)) {
      content = removed->first;
      not_ready = !removed->second;
    } else {
      content = EndedContent::for_reason(ui.view->target, reason);
    }
    EndedSection ended{.title = content->title, .body = content->subtitle};
    const std::vector<ScreenButton> buttons = ui.screen_buttons();
    for (std::size_t i = 0; i < buttons.size() && i < 255; ++i) {
      const bool primary = content->button && buttons[i].label == *content->button;
      ended.buttons.push_back(CardButton{
          buttons[i].label, primary,
          motion_of(ui.highlight(HitTarget::of(HitKind::ScreenButton, static_cast<std::uint8_t>(i)), now))});
    }
    ended.primary_not_ready = not_ready;
    const float p = reduce ? 1.0F : progress_of(ui.stage_changed_at, entrance_length, now);
    const float k = ease(Curve::Spring, p);
    ended.placing = Placing{std::min(1.0F, p * 2.5F), 10.0F * (1.0F - k), 0.96F + 0.04F * k};
    frame.ended = std::move(ended);
  }

  // The notice, or the one leaving.
  if (ui.notice) {
    NoticeSection notice{.text = ui.notice->text, .kind = static_cast<std::uint8_t>(ui.notice->tone)};
    if (ui.notice->button) {
      notice.button = ui.notice->button->label;
      notice.button_motion = motion_of(ui.highlight(HitTarget::of(HitKind::Notice), now));
    }
    notice.placing = appearing(ui.notice->shown_at, parts::notice_appear, now, 10, reduce);
    frame.notice = std::move(notice);
  } else if (ui.leaving_notice) {
    const Notice& old = ui.leaving_notice->notice;
    frame.notice = NoticeSection{.text = old.text,
                                 .kind = static_cast<std::uint8_t>(old.tone),
                                 .button = old.button ? std::optional(old.button->label) : std::nullopt,
                                 .placing = leaving(ui.leaving_notice->at, parts::notice_leave, now)};
  }

  // The tooltip, once its instant has come; not under an open menu or the
  // shortcut list, which a press on the hovered button opened.
  if (ui.controls_shown && ui.tooltip_at && ui.tooltip_at->second <= now && !ui.menu_opened &&
      !ui.shortcut_list_open) {
    if (auto text = ui.tooltip(ui.tooltip_at->first))
      frame.tooltip = TooltipSection{.text = std::move(*text),
                                     .about = ui.tooltip_at->first,
                                     .placing = appearing(ui.tooltip_at->second, parts::tooltip_appear, now, -4, reduce)};
  }

  // The menu, or its closing copy.
  const auto rows_of = [](const std::vector<MenuItem>& items) {
    std::vector<MenuRow> rows;
    for (const MenuItem& item : items)
      rows.push_back(MenuRow{item.label, item.shortcut ? std::optional(std::string(1, *item.shortcut)) : std::nullopt,
                             item.kind == MenuItem::Kind::Keys});
    return rows;
  };
  if (ui.menu_opened) {
    MenuSection menu{.rows = rows_of(ui.menu_items())};
    if (ui.hover && ui.hover->first.is(HitKind::MenuItem)) menu.highlighted = ui.hover->first.index;
    menu.placing = appearing(*ui.menu_opened, parts::menu_open_length, now, -6, reduce);
    frame.menu = std::move(menu);
  } else if (const ClosingMenu* closing = ui.menu_snapshot()) {
    frame.menu = MenuSection{.rows = rows_of(closing->items),
                             .placing = leaving(closing->at, parts::menu_close_length, now)};
  }

  if (ui.shortcut_list_open) {
    frame.shortcut_list =
        ShortcutSection{.mac_spelling = ui.symbol_key_names,
                        .let_go = ui.let_go_text,
                        .rewind = ui.view && ui.view->rewind.has_value(),
                        .microphone = ui.view && ui.view->microphone.has_value(),
                        .drawing = ui.marks_available && ui.view && ui.view->point_and_draw,
                        .close_motion = motion_of(ui.highlight(HitTarget::of(HitKind::ShortcutList), now))};
  }

  // Over the playing picture with nothing of the interface up, the pointer is
  // not wanted.
  frame.hide_pointer = playing && !ui.controls_shown && !ui.menu_opened && !ui.shortcut_list_open && !frame.notice;
  return frame;
}

bool FrameBuilder::build(State& ui, const WindowFacts& window, Clock::time_point now, Painter& painter,
                         std::vector<OverlayItem>& items, brindlet_player_present::RenderShared* shared) {
  // 1. Window facts.
  const float s = window.scale > 0.0F ? window.scale : 1.0F;
  ui.layout_width = static_cast<float>(window.width) / s;
  ui.maximised = window.maximised;
  ui.reduce_motion = window.reduce_motion;
  // 2. The pointer left the window.
  if (window.pointer_left) ui.clear_hover(now);
  // 3-6. The leave confirmation, notices and the sticky text, the closing menu
  // and the ask, and the auto-hide.
  ui.advance(now);
  // 7. Marks.
  std::optional<OverlayItem> marks_item = marks ? marks(now) : std::nullopt;
  // 8. The picture.
  effect_ = brindlet_player_present::PictureEffect{ui.picture_opacity.value(now), ui.picture_blur.value(now) * s,
                                                   ui.picture_zoom.value(now)};
  // 9. Sections.
  frame_ = describe(ui, window, now);
  // 10. Paint, unless nothing changed.
  const bool same = last_ && last_->frame == frame_ && last_->width == window.width &&
                    last_->height == window.height && last_->scale == s;
  if (!same) {
    painter.paint(frame_, window.width, window.height, painter_items_, s);
    last_ = Painted{frame_, window.width, window.height, s};
    ++paints_;
  }
  const std::optional<std::uint64_t> marks_generation =
      marks_item ? std::optional(marks_item->layer.generation()) : std::nullopt;
  // The host's cursor lies over the picture and the marks, under the interface,
  // while the picture plays: not over the waiting or ended cards.
  std::optional<OverlayItem> cursor_item =
      host_cursor && ui.stage == ViewStage::Playing ? host_cursor() : std::nullopt;
  const auto cursor_key = cursor_item ? std::optional(std::array<std::int64_t, 5>{
                                            static_cast<std::int64_t>(cursor_item->layer.generation()), cursor_item->x,
                                            cursor_item->y, cursor_item->w, cursor_item->h})
                                      : std::nullopt;
  const bool list_changed = !same || marks_generation != marks_generation_ || cursor_key != cursor_key_;
  marks_generation_ = marks_generation;
  cursor_key_ = cursor_key;
  if (list_changed) {
    items = painter_items_;
    if (cursor_item) items.insert(items.begin(), std::move(*cursor_item));
    put_marks_first(items, std::move(marks_item));
  }
  // The render thread copies the list at each new generation, and evidence
  // runs take a picture when it changes: only a change makes one.
  if (shared != nullptr && (list_changed || !handed_effect_ || !same_effect(*handed_effect_, effect_))) {
    std::lock_guard lock(shared->item_mutex);
    if (list_changed) shared->items = items;
    shared->effect = effect_;
    handed_effect_ = effect_;
    shared->item_generation.fetch_add(1, std::memory_order_release);
  }
  // 11. The system pointer.
  if (!pointer_held && pointer_hidden_ != frame_.hide_pointer) {
    pointer_hidden_ = frame_.hide_pointer;
    if (set_pointer_hidden) set_pointer_hidden(frame_.hide_pointer);
  }
  return !same;
}

}  // namespace brindlet_player::ui
