// `Ui`: the Player's own interface as the main loop and the App's actions see
// it. The interface lays out and paints itself, keeps its notices, the host
// cursor and the interface model that turns actions into model commands; the
// stream run only calls it. Main thread only, every call.
//
// The run holds one `Ui`; until the interface is built, `NullUi`
// (stand_ins.hpp) stands in. The interface's state itself, with its notices,
// bar, menu, screens and motions, is `ui::State` (ui/state.hpp): pure logic that
// an implementation of this class owns and feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <SDL.h>

#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_action.hpp"

namespace brindlet_player {
namespace ui {
struct State;
}

/// A notice the interface shows for a while.
struct UiNotice {
  enum class Kind : std::uint8_t {
    PasteFailed,
    OwnWindowInput,
    MarksRefused,   ///< `text`: the refusal's word
    VideoRefused,   ///< `text`: the refusal's word
    Clipboard,      ///< `text`: what the clipboard had to say
    SettingsNotOpened,  ///< `text`: why the system's settings did not open
  };
  Kind kind = Kind::PasteFailed;
  std::string text;
  friend bool operator==(const UiNotice&, const UiNotice&) = default;
};

class Ui {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Ui() = default;

  /// Lays out and paints the interface for one turn.
  virtual void build_frame() = 0;
  /// The interface's next timed change (motion, a notice's end), or none.
  virtual std::optional<Clock::time_point> next_deadline() = 0;
  /// Once per turn: notices a silent microphone.
  virtual void check_mic_silence() = 0;
  virtual void show_notice(const UiNotice& notice) = 0;
  /// One window or input event, after the App took what is its own.
  virtual void on_window_event(const SDL_Event& event) = 0;
  /// Whether the window has the keyboard focus.
  virtual bool focused() const = 0;
  /// Whether the interface keeps input capture off (a menu or screen is open).
  virtual bool capture_blocked() const = 0;

  /// The host cursor's flags, shape and position in the picture.
  virtual void set_host_cursor(std::uint8_t flags, std::uint32_t shape, float x, float y) = 0;
  /// One cursor shape record for the interface's shape decoder.
  virtual void cursor_shape(std::span<const std::uint8_t> body) = 0;
  /// How far behind live the picture is, in whole seconds (at most 150).
  virtual void set_behind_live_seconds(std::uint32_t seconds) = 0;
  virtual void set_shown(bool hdr, bool yuv444) = 0;
  virtual void set_fullscreen(bool on) = 0;
  /// Marks the interface for drawing again.
  virtual void mark_dirty() = 0;
  /// The interface's current draw stamp: whole seconds of the monotonic clock.
  virtual std::uint64_t draw_stamp() const = 0;

  /// Answers to commands that interface actions caused, with the time they came.
  virtual void deliver_answers(std::span<const brindlet_model::WatchedAnswer> answers, Clock::time_point now) = 0;
  /// The interface model's share of an action: may change the interface and
  /// append model commands to `commands` (oldest first).
  virtual void command_for(const UiAction& action, std::deque<brindlet_model::ModelRecord>& commands) = 0;
  /// A `press` on standard input: notes pointer activity, undoes pending motion
  /// and gives the pressed item's actions (none for an item not shown).
  virtual std::vector<UiAction> press(const PressItem& item) = 0;
  /// My session as the App last chose it, for the interface's controls.
  virtual void show_session(const SessionView& view) = 0;
  virtual void show_share_state(const std::optional<ShareState>& state) = 0;
  /// Whether the H key was explained during the run (the marker file follows).
  virtual bool explained_h() const = 0;
  /// The interface's state, which the window and key handling read and move
  /// (hover, the controls, the let-go hint); none while the interface is a
  /// stand-in, whose handling is then skipped.
  virtual ui::State* interface_state() { return nullptr; }
  /// Whether a painted element that takes the pointer (beyond the two bars the
  /// App knows) lies under (x, y) in interface units: a notice's button, a
  /// screen's buttons, the menu, the shortcut list.
  virtual bool covers(float /*x*/, float /*y*/) const { return false; }
};

}  // namespace brindlet_player
