// `PaintedUi`: the Player's own interface as the run holds it. It owns the
// interface state, the frame builder, the painter and the marks layer; every
// turn of the main loop it builds one frame, hands the painted items and the
// picture's effect to the presenter through `RenderShared`, and tells the App
// and the window system what the interface now covers: the top bar and the
// control bar (which swallow the pointer), and the frameless window's hit
// regions (which parts take clicks, which move the window).
//
// Pointer events reach it after the App took its own share: a move hovers the
// painted element under the pointer, a press on it is carried out through
// `App::perform`.
//
// Main thread only, like the App it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlet_marks/view.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/ui.hpp"
#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/ui/cursor_item.hpp"
#include "brindlet_player/ui/frame.hpp"
#include "brindlet_player/ui/marks_layer.hpp"
#include "brindlet_player/ui/paint.hpp"
#include "brindlet_player/ui/state.hpp"

namespace brindlet_player {
struct App;
}

namespace brindlet_player::ui {

/// The received strokes that became visible, each reported once: a stroke is
/// visible at `now` (host µs) once its opacity is above 0 and its first point
/// is due. The report names the stroke, the person's chip label (else the
/// person's id, else nothing), the host time of its first point and `now`.
/// Strokes drawn here are not reported: they are visible as they are drawn.
/// `reported` holds the strokes reported so far and gains the new ones.
[[nodiscard]] std::vector<Event::Mark> newly_visible(const brindlet_marks::MarksView& view, std::uint64_t now,
                                                     std::set<std::uint32_t>& reported);

/// `newly_visible` with a set of its own.
class VisibleStrokes {
 public:
  [[nodiscard]] std::vector<Event::Mark> next(const brindlet_marks::MarksView& view, std::uint64_t now) {
    return newly_visible(view, now, reported_);
  }
  [[nodiscard]] std::size_t reported() const noexcept { return reported_.size(); }

 private:
  std::set<std::uint32_t> reported_;
};

class PaintedUi final : public Ui {
 public:
  using Now = std::function<Clock::time_point()>;

  /// The interface of `app`, whose painted items go to `render` (none: kept
  /// here only). `now` is the clock (the steady clock unless a test gives one).
  PaintedUi(App& app, std::shared_ptr<brindlet_player_present::RenderShared> render, const UiStart& start,
            Now now = [] { return Clock::now(); });

  void build_frame() override;
  std::optional<Clock::time_point> next_deadline() override;
  /// Brings the App's microphone into the interface (see `follow_microphone`).
  void check_mic_silence() override { follow_microphone(); }
  void show_notice(const UiNotice& notice) override;
  void on_window_event(const SDL_Event& event) override;
  bool focused() const override { return focused_; }
  bool capture_blocked() const override;
  void set_host_cursor(std::uint8_t flags, std::uint32_t shape, float x, float y) override;
  void cursor_shape(std::span<const std::uint8_t> body) override;
  void set_behind_live_seconds(std::uint32_t seconds) override;
  void set_shown(bool hdr, bool yuv444) override;
  void set_fullscreen(bool on) override;
  /// The App changed what the interface shows of it: the microphone is
  /// followed at once (frames are built every turn anyway).
  void mark_dirty() override { follow_microphone(); }
  std::uint64_t draw_stamp() const override;
  void deliver_answers(std::span<const brindlet_model::WatchedAnswer> answers, Clock::time_point now) override;
  void command_for(const UiAction&, std::deque<brindlet_model::ModelRecord>&) override {}
  std::vector<UiAction> press(const PressItem& item) override;
  void show_session(const SessionView& view) override;
  void show_share_state(const std::optional<ShareState>& state) override;
  bool explained_h() const override { return state_.hidden_notice_told; }
  State* interface_state() override { return &state_; }
  bool covers(float x, float y) const override;

  [[nodiscard]] const FrameBuilder& builder() const noexcept { return builder_; }
  [[nodiscard]] const Painter& painter() const noexcept { return painter_; }
  [[nodiscard]] const std::vector<OverlayItem>& items() const noexcept { return items_; }
  [[nodiscard]] const HostCursor& host_cursor() const noexcept { return host_cursor_; }
  [[nodiscard]] const CursorShapeReader& shape_reader() const noexcept { return shape_reader_; }

  /// The window facts of this turn, from the App and its window.
  [[nodiscard]] WindowFacts window_facts() const;

 private:
  /// The painted element under a point in window points.
  [[nodiscard]] HitTarget hit_at(float x, float y) const;
  /// After a paint: the App's bars and the frameless hit regions.
  void publish_coverage(const WindowFacts& window);
  std::optional<OverlayItem> paint_marks(Clock::time_point now, const WindowFacts& window);
  /// Where the picture lies in the window, fit or fill and centred, in device
  /// pixels; none before the picture's size is known.
  [[nodiscard]] std::optional<brindlet_marks::PictureRect> picture_rect(const WindowFacts& window) const;

  App& app_;
  std::shared_ptr<brindlet_player_present::RenderShared> render_;
  Now now_;
  State state_;
  FrameBuilder builder_;
  Painter painter_;
  MarksLayer marks_layer_;
  std::vector<OverlayItem> items_;
  HostCursor host_cursor_ = HostCursor::started();
  CursorShapeReader shape_reader_;
  HostCursorItem cursor_item_;
  bool focused_ = true;
  /// The microphone as the App and its voice know it, into the interface's
  /// state: wanted, started (being sent), and each new reason it is off for,
  /// shown as its notice; then the row's change is told (heard, or the host's
  /// voice problem).
  void follow_microphone();

  /// The computer the window's title last named from a session view.
  std::string titled_computer_;
  /// The App's reason for the microphone being off that the interface last
  /// took up.
  std::optional<std::string> followed_mic_why_;
  /// Evidence runs: the notice last told as an event line, by its text and
  /// the instant it showed.
  std::optional<std::pair<std::string, Clock::time_point>> told_notice_;
};

/// The run's interface for `app`, drawing through `render`: it starts in the
/// App's full-screen and reduce-motion state.
[[nodiscard]] std::unique_ptr<Ui> make_painted_ui(App& app,
                                                  std::shared_ptr<brindlet_player_present::RenderShared> render);

}  // namespace brindlet_player::ui
