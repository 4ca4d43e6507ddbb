// `ui::State`: the interface state of one Player window, the record behind the
// `Ui` the App owns. It follows my session view, keeps the one notice line, the
// control bar's and the More menu's state, hover, press and keyboard focus, the
// waiting and ended screens, and the motions that move all of it.
//
// Everything here is pure logic on the main thread: every operation that
// depends on time takes "now" from its caller, and the interface keeps no timer
// threads. The main loop asks `next_deadline` when to wake the interface again,
// and `advance` carries out what became due.
//
// Names from the host (`computer`, `owner`) only ever go into texts as data; a
// blank owner counts as absent everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlet_model/node.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui/motion.hpp"
#include "brindlet_player/ui/screens.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player::ui {

/// Where the interface stands, from the session phase: the waiting screen,
/// the picture, or the ended screen.
enum class ViewStage : std::uint8_t { Waiting, Playing, Over };

/// `Waiting` for asking and connecting, `Playing` for playing, `Over` for every
/// later phase.
[[nodiscard]] ViewStage stage_of(SessionPhase::Kind phase) noexcept;

/// What a pointer event or a shortcut lands on. Kinds 0–10 are also the control
/// bar's items.
enum class HitKind : std::uint8_t {
  LevelChip = 0,
  Draw = 1,
  ClearMarks = 2,
  Microphone = 3,
  GoBack = 4,
  Clip = 5,
  FullScreen = 6,
  More = 7,
  BackToLive = 8,
  Leave = 9,
  ConnectionChip = 10,
  Notice = 11,
  ScreenButton = 12,  ///< index: the screen button
  ShortcutList = 13,
  MenuItem = 14,      ///< index: the menu item
  WindowButton = 15,  ///< index: 0 minimise, 1 zoom, 2 close, 3 full screen
  MoreKey = 45,       ///< the same as `More`
  Nothing = 255,
};

/// One element of the interface. For screen buttons, menu items and window
/// buttons the index is part of the element; for the others it is ignored.
struct HitTarget {
  std::uint8_t kind = static_cast<std::uint8_t>(HitKind::Nothing);
  std::uint8_t index = 0;

  [[nodiscard]] static constexpr HitTarget of(HitKind k, std::uint8_t i = 0) noexcept {
    return HitTarget{static_cast<std::uint8_t>(k), i};
  }
  [[nodiscard]] constexpr bool is(HitKind k) const noexcept { return kind == static_cast<std::uint8_t>(k); }
  /// The same element: the same kind and, where it counts, the same index.
  [[nodiscard]] bool same_element(const HitTarget& other) const noexcept;
  friend bool operator==(const HitTarget&, const HitTarget&) = default;
};

/// How the painter styles the notice line.
enum class NoticeTone : std::uint8_t { Positive = 0, Neutral = 1, Problem = 2 };

/// A notice's one button: its label and what it does.
struct NoticeButton {
  std::string label;
  UiAction action;
  friend bool operator==(const NoticeButton&, const NoticeButton&) = default;
};

/// The notice line's content.
struct Notice {
  std::string text;
  std::optional<NoticeButton> button;
  NoticeTone tone = NoticeTone::Neutral;
  Clock::time_point shown_at{};
  Clock::time_point until{};
};

/// A notice fading out, and when it began to.
struct LeavingNotice {
  Notice notice;
  Clock::time_point at{};
};

/// An ask this interface sent whose fact has not reached my session view yet.
struct PendingAsk {
  brindlet_model::AskFor what = brindlet_model::AskFor::Controller;
  Clock::time_point at{};
};

/// The microphone row: heard, or the word that says why not (none: nothing to
/// say, or the row is hidden).
struct MicStatus {
  bool heard = false;
  std::optional<std::string> text;
  friend bool operator==(const MicStatus&, const MicStatus&) = default;
};

/// A label changing: the old label (none under reduce motion) and when the
/// change began.
struct LabelFlip {
  std::optional<std::string> old_label;
  Clock::time_point at{};
};

/// One entry of the More menu.
struct MenuItem {
  enum class Kind : std::uint8_t {
    Sound = 0,
    GoBack = 1,
    Clip = 2,
    FullScreen = 3,
    Fill = 4,
    Keys = 5,
    HideControls = 6
  };
  std::string label;
  std::optional<char> shortcut;
  Kind kind = Kind::Sound;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

/// The menu fading out after it closed: its items as they were.
struct ClosingMenu {
  std::vector<MenuItem> items;
  Clock::time_point at{};
};

/// How lit an element is, in thousandths (0..1000), and whether it has the
/// keyboard focus.
struct Highlight {
  std::uint16_t hover = 0;
  std::uint16_t press = 0;
  bool focused = false;
  friend bool operator==(const Highlight&, const Highlight&) = default;
};

/// An element with its highlight.
struct ItemHighlight {
  HitTarget item;
  Highlight amounts;
  friend bool operator==(const ItemHighlight&, const ItemHighlight&) = default;
};

/// The level chip's look.
enum class LevelChipMode : std::uint8_t {
  Ask,       ///< watch only, a controller may be asked for
  Asked,     ///< watch only, an ask for a controller or mouse and keys is pending
  Locked,    ///< watch only, nothing to ask
  InputOn,   ///< controller or mouse and keys, my input on
  InputOff,  ///< controller or mouse and keys, I switched my input off
};

/// The Point-and-draw button's look (the button is hidden when marks are not
/// available on this computer).
enum class DrawButton : std::uint8_t {
  SquadWatcher,  ///< disabled: squad watchers never draw
  DrawingOn,
  DrawingOff,
  Asked,
  MayAsk,
  Locked,  ///< nothing pending and nothing to ask
};

/// A label flip's old label and its progress in thousandths of its 0.37 s.
struct FlipProgress {
  std::optional<std::string> old_label;
  std::uint16_t progress = 0;
  friend bool operator==(const FlipProgress&, const FlipProgress&) = default;
};

/// What the control bar shows this frame.
struct BarModel {
  bool compact = false;     ///< layout width at most 620 points
  bool extra_wide = false;  ///< layout width above 940 points
  std::optional<std::string> name;
  std::optional<Avatar> avatar;
  std::optional<std::string> level_label;
  std::optional<std::string> let_go;
  LevelChipMode level_mode = LevelChipMode::Locked;
  std::optional<DrawButton> draw;
  bool clear_marks = false;
  std::optional<bool> microphone_heard;  ///< none: no microphone row
  bool go_back = false;
  bool clip = false;
  bool full_screen = false;
  bool more = false;
  bool back_to_live = false;
  std::string leave_label;
  std::optional<std::string> connection;
  bool hdr = false;
  bool yuv444 = false;
  std::optional<FlipProgress> connection_flip;
  std::optional<FlipProgress> leave_flip;
  std::vector<ItemHighlight> highlights;
  friend bool operator==(const BarModel&, const BarModel&) = default;
};

/// A press's outcome: the actions to perform, and whether the interface took
/// the press (false: it belongs to the picture).
struct PressResult {
  std::vector<UiAction> actions;
  bool handled = false;
};

/// The start values that come from how the window and the Player started.
struct UiStart {
  bool full_screen = false;
  bool pinned = false;      ///< the controls never hide by themselves
  bool may_rejoin = false;  ///< the Player can join the same session again
  bool reduce_motion = false;
  /// The wall clock at the construction's instant, in Unix milliseconds (none:
  /// read the system clock). The removed screen's countdown counts from it.
  std::optional<std::int64_t> unix_ms;
};

struct State {
  /// A state at `now` with the start values: no view, no notice, the controls
  /// shown, the picture hidden and blurred, the waiting card at rest.
  explicit State(Clock::time_point now, const UiStart& start = {});

  // --- operations of the state itself

  /// Applies a new session view: notices for what changed, the controls shown
  /// when my level or the phase changed, and the motions of a stage change.
  void on_session(SessionView view, Clock::time_point now);
  /// Shows the controls. `pointer`: the pointer moved (no effect when the user
  /// hid them); else something changed that must be seen: they show even when
  /// hidden by the user and stay at least 3 s.
  void show_controls(Clock::time_point now, bool pointer);
  /// Hides the controls; `by_user` keeps them hidden until the user shows them.
  void hide_controls(Clock::time_point now, bool by_user);
  /// The pointer left the interface.
  void clear_hover(Clock::time_point now);
  /// The pointer is over `target` (kind 255: nothing).
  void set_hover(HitTarget target, Clock::time_point now);
  /// The pointer was released: the press highlight falls from where it got.
  void release_press(Clock::time_point now);
  /// How lit `target` is at `now`.
  [[nodiscard]] Highlight highlight(HitTarget target, Clock::time_point now) const;
  /// A pointer press on `target`.
  [[nodiscard]] PressResult on_pointer_activity(HitTarget target, Clock::time_point now);
  /// The earliest instant at which the interface changes by itself, if any.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;
  /// Carries out what became due by `now`: the leave confirmation's expiry,
  /// the notice's end and the sticky share-state text's return, the fades,
  /// the pending ask's expiry, finished label flips and the auto-hide.
  void advance(Clock::time_point now);

  // --- notices

  /// Replaces the notice: 12 s with a button, 3.6 s without.
  void show_notice(std::string text, NoticeTone tone, std::optional<NoticeButton> button, Clock::time_point now);
  /// The notice (if any) fades out (under reduce motion it simply goes).
  void dismiss_notice(Clock::time_point now);
  /// The microphone row's state.
  [[nodiscard]] MicStatus mic_status() const;
  /// My microphone is off for the reason `why` (not_asked, not_allowed, silent,
  /// no_microphone, or another word).
  void set_mic_why(std::string why, Clock::time_point now);
  /// Tells a change of the microphone row: heard, or the host's voice problem.
  void on_mic_change(Clock::time_point now);
  /// The host refused a mark for `reason`.
  void on_mark_refused(std::string_view reason, Clock::time_point now);
  void notice_paste_failed(Clock::time_point now);
  void notice_own_window(Clock::time_point now);
  /// The system's settings did not open for `why` (the opener's own words).
  void notice_settings_not_opened(std::string_view why, Clock::time_point now);
  /// System keys cannot be taken without a permission the user has to grant.
  void notice_system_keys(Clock::time_point now);
  /// A host command caused by `what` failed with `reason` (none: no notice).
  void notice_command_failed(const UiAction& what, std::optional<std::string_view> reason, Clock::time_point now);
  /// The host's share state for what I watch (none: no state).
  void on_share_state(const std::optional<ShareState>& state, Clock::time_point now);

  // --- bar, menu and clicks

  [[nodiscard]] std::optional<BarModel> bar_model(Clock::time_point now) const;
  [[nodiscard]] std::optional<std::string> tooltip(HitTarget item) const;
  /// Moves the keyboard focus `steps` places along the bar (negative: back).
  void move_focus(int steps);
  [[nodiscard]] std::vector<MenuItem> menu_items() const;
  /// The items of the menu while it fades out, or none.
  [[nodiscard]] const ClosingMenu* menu_snapshot() const noexcept { return closing_menu ? &*closing_menu : nullptr; }
  /// A click on `target`: the actions to perform.
  [[nodiscard]] std::vector<UiAction> on_click(HitTarget target, Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> click_draw(Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> draw_action(Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> clip(Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> go_back();
  /// Leave, asking once more within 4 s while a clip is unsaved.
  [[nodiscard]] std::vector<UiAction> leave(Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> toggle_microphone(Clock::time_point now);
  void close_menu(Clock::time_point now);

  // --- screens

  /// The waiting screen's texts (only while asking or connecting).
  [[nodiscard]] std::optional<WaitingContent> waiting_screen() const;
  /// The waiting screen's shimmer phase in thousandths of its 1.6 s.
  [[nodiscard]] std::uint16_t shimmer(Clock::time_point now) const;
  /// The reason word of the ended screen (only once the session is over).
  [[nodiscard]] std::optional<std::string> ended_reason() const;
  /// The ended screen's content (only once the session is over).
  [[nodiscard]] std::optional<EndedContent> ended_screen(Clock::time_point now) const;
  /// The removed screen, with whether I can join again now (only for "removed").
  [[nodiscard]] std::optional<std::pair<EndedContent, bool>> removed_screen(Clock::time_point now) const;
  [[nodiscard]] std::vector<ScreenButton> screen_buttons() const;

  /// `now` on the wall clock, in Unix milliseconds.
  [[nodiscard]] std::int64_t unix_ms(Clock::time_point now) const noexcept;

  // --- the parts, with their start values

  std::optional<SessionView> view;
  std::optional<Notice> notice;
  std::optional<LeavingNotice> leaving_notice;
  std::optional<std::string> sticky_text;  ///< the last share-state sentence shown
  std::optional<PendingAsk> pending_ask;

  bool want_microphone = false;
  bool microphone_started = false;
  std::optional<std::string> mic_why;
  std::optional<MicStatus> last_mic;  ///< none: forgotten, the next status is told

  std::optional<LabelFlip> connection_flip;
  std::optional<LabelFlip> leave_flip;
  std::optional<ClosingMenu> closing_menu;

  Clock::time_point last_activity;
  Motion controls_opacity;
  Motion controls_offset;  ///< points
  Motion window_buttons;
  Motion picture_opacity;
  Motion picture_blur;
  Motion picture_zoom;
  Motion card_opacity;
  Motion card_scale;
  Clock::time_point stage_changed_at;
  ViewStage stage = ViewStage::Waiting;

  std::optional<Clock::time_point> leave_confirm;
  std::optional<Clock::time_point> menu_opened;
  std::optional<Clock::time_point> last_tooltip_seen;
  std::optional<std::pair<HitTarget, Clock::time_point>> tooltip_at;  ///< the element and when its tooltip shows
  std::optional<Clock::time_point> let_go_hint_until;
  std::optional<std::pair<HitTarget, Clock::time_point>> hover;
  std::optional<std::pair<HitTarget, Clock::time_point>> previous_hover;
  std::optional<std::pair<HitTarget, Clock::time_point>> press;
  std::optional<std::pair<HitTarget, Clock::time_point>> release;

  std::uint32_t behind_live_seconds = 0;
  float layout_width = 1280;  ///< points
  std::string let_go_text = "Right ⌘";
  std::optional<HitTarget> focus;

  bool controls_shown = true;
  bool hidden_by_user = false;
  bool pointer_over_bar = false;
  bool pointer_down = false;
  bool sound_on = true;
  bool unsaved_clip = false;
  bool full_screen = false;
  bool fill = false;
  bool shortcut_list_open = false;
  bool hidden_notice_told = false;
  bool symbol_key_names = true;  ///< "⌃⌥⇧", else "Ctrl+Alt+Shift"
  bool reduce_motion = false;
  bool may_rejoin = false;
  bool pinned = false;
  bool marks_available = false;
  bool drawing_on = false;
  bool own_marks = false;
  bool controlling = false;  ///< pointer and keys captured
  bool maximised = false;
  bool shown_hdr = false;
  bool shown_444 = false;

 private:
  Clock::time_point wall_anchor_;
  std::int64_t wall_anchor_ms_ = 0;

  void place_notice(Notice notice);
  void retarget_stage(ViewStage previous, bool had_view, Clock::time_point now);
  [[nodiscard]] std::optional<brindlet_model::AskFor> ask_pending() const;
  [[nodiscard]] bool may_ask(brindlet_model::AskFor what) const;
  [[nodiscard]] LevelChipMode level_mode() const;
  [[nodiscard]] std::optional<DrawButton> draw_button() const;
  [[nodiscard]] std::vector<HitKind> focus_order() const;
  [[nodiscard]] std::optional<std::string> connection_text() const;
  [[nodiscard]] std::vector<UiAction> click_menu_item(std::uint8_t index, Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> click_screen_button(std::uint8_t index, Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> click_notice(Clock::time_point now);
  [[nodiscard]] std::vector<UiAction> click_level_chip(Clock::time_point now);
};

}  // namespace brindlet_player::ui
