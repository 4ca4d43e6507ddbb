// Building one frame of the Player's interface: the one place where time moves
// the interface. A pass takes "now" once, carries out what became due in the
// `ui::State`, describes everything visible as a `UiFrame`, paints it (unless
// nothing changed since the last paint), puts the viewers' marks under the
// interface, hands the items and the picture's effect to the render thread, and
// shows or hides the system pointer.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_player/ui/paint.hpp"
#include "brindlet_player/ui/state.hpp"
#include "brindlet_player_present/render_shared.hpp"

namespace brindlet_player::ui {

/// What the window says about itself this frame.
struct WindowFacts {
  std::uint32_t width = 0;   ///< device pixels
  std::uint32_t height = 0;  ///< device pixels
  float scale = 1;           ///< device pixels per logical pixel
  bool maximised = false;
  bool inactive = false;
  bool reduce_motion = false;  ///< the system's setting
  /// The frameless window's buttons (none in full screen or a framed window).
  WindowButtonStyle buttons = WindowButtonStyle::Other;
  /// The window handler saw the pointer leave the window since the last frame.
  bool pointer_left = false;
};

class FrameBuilder {
 public:
  /// The marks view advanced to `now` and painted: its item, or none.
  std::function<std::optional<OverlayItem>(Clock::time_point now)> marks;
  /// The host's cursor placed over the picture: its item, or none.
  std::function<std::optional<OverlayItem>()> host_cursor;
  /// Shows (false) or hides (true) the system pointer; `SDL_ShowCursor` unless
  /// replaced.
  std::function<void(bool hidden)> set_pointer_hidden;
  /// The App holds the pointer's visibility itself (while it captures input).
  bool pointer_held = false;

  FrameBuilder();

  /// One pass at `now` for `window`; the painter's items go to `items` (the marks
  /// item first) and, with `shared`, to the render thread with the picture's
  /// effect. Returns whether the painter ran.
  bool build(State& ui, const WindowFacts& window, Clock::time_point now, Painter& painter,
             std::vector<OverlayItem>& items, brindlet_player_present::RenderShared* shared = nullptr);

  /// The frame of the last pass, and the picture effect it handed on.
  [[nodiscard]] const UiFrame& frame() const noexcept { return frame_; }
  [[nodiscard]] const brindlet_player_present::PictureEffect& effect() const noexcept { return effect_; }
  /// Passes that ran the painter.
  [[nodiscard]] std::uint64_t paints() const noexcept { return paints_; }

  /// The frame `ui` shows at `now` in `window` (no timers advanced, nothing
  /// painted); `build` uses it after carrying out what became due.
  [[nodiscard]] UiFrame describe(State& ui, const WindowFacts& window, Clock::time_point now);

 private:
  struct Painted {
    UiFrame frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 0;
  };
  std::optional<Painted> last_;
  std::vector<OverlayItem> painter_items_;
  std::optional<std::uint64_t> marks_generation_;
  /// The host cursor item last handed on: its layer's generation and placement.
  std::optional<std::array<std::int64_t, 5>> cursor_key_;
  UiFrame frame_;
  brindlet_player_present::PictureEffect effect_;
  std::optional<brindlet_player_present::PictureEffect> handed_effect_;  ///< the effect the render thread has
  std::optional<std::string> last_connection_;
  std::optional<WaitingSection> last_waiting_;
  std::optional<bool> pointer_hidden_;
  std::uint64_t paints_ = 0;
};

}  // namespace brindlet_player::ui
