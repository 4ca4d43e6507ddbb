// The Player's marks state around the shared marks view and pen: drawing mode,
// the stroke being drawn, the pointer's position in the picture, clearing my
// marks, what the host sends, the host-clock time every mark carries, and when
// the picture must be redrawn next.
//
// All operations run on the main thread. The host clock is read from
// `StatsCounters` (the net thread publishes it); an unknown clock gives times
// of 0 rather than failing. Marks messages for the host go on the marks
// channel to the net thread; one that cannot be queued is dropped, the local
// view still changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/pen.hpp"
#include "brindlet_marks/view.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/run_companions.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::marks {

/// The shortest time between two redraws the marks ask for.
inline constexpr std::chrono::milliseconds frame_interval{16};

/// The last pointer position in the picture as the host sees it.
struct Position {
  std::uint64_t time = 0;  ///< host µs (0 while the host clock is unknown)
  std::uint16_t x = 0;     ///< 0..65535 across the picture
  std::uint16_t y = 0;
  std::uint8_t state = 2;  ///< 0 hovering, 1 drawing, 2 no pointer
  bool changed = false;
};

/// The stroke being drawn, as the host will see it.
struct CurrentStroke {
  std::uint32_t id = 0;
  std::uint64_t start = 0;  ///< host µs
  std::uint64_t last = 0;   ///< host µs of the last point
};

/// Where the picture lies in the window: here in window points (origin and size).
using PictureRect = brindlet_marks::PictureRect;

/// Where the marks state takes its times and writes its events; the run's are
/// `brindlet_media::now_us` and `events::emit`.
struct MarksHooks {
  std::function<std::uint64_t()> local_us;
  std::function<void(const Event&)> emit;
};
MarksHooks run_hooks();

class State final : public PlayerMarks {
 public:
  State(Tx<MarksRecord> outbox, std::shared_ptr<const StatsCounters> shared, MarksHooks hooks = run_hooks());

  /// Drawing mode on or off: nothing when it does not change; otherwise
  /// `drawing` is written, and turning it off lifts the pen (a stroke in
  /// progress ends and is kept) and the pointer is gone.
  void set_drawing(bool on) override;
  bool drawing() const override { return drawing_; }

  /// Starts a stroke at (x, y), fractions of the picture (clamped to 0..1, NaN
  /// as 0), and writes `mark_down` with the local clock plus the clock offset
  /// (0 while the offset is unknown; the anchor is never used for it).
  void start_stroke(float x, float y, std::optional<float> pressure);
  /// The pointer at (x, y) in window points: nothing while the picture
  /// rectangle is unknown; otherwise the position moves and, while a stroke is
  /// drawn, the point joins it.
  void add_point(float x, float y, std::optional<float> pressure) override;
  /// As `add_point` for a position already in fractions of the picture.
  void move_to(float x, float y, std::optional<float> pressure);
  void end_stroke();
  /// Removes my strokes from the view and queues a clear (kind 2, reliable)
  /// for the host, even when there was nothing to remove.
  void clear_mine();
  /// One marks message from the host: refusals (`mark_refused`, the refused
  /// stroke removed), strokes, clears and name chips. A body that does not
  /// decode is ignored.
  void receive(const HostMarks& message) override;
  /// The time of the next redraw the marks need, never sooner than 16 ms from
  /// `now`: every 16 ms while drawing or animating, else when the next point,
  /// fade, clear or chip change falls due; none while the host clock is unknown
  /// or nothing is due.
  std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;
  std::optional<Clock::time_point> next_deadline() const override { return next_deadline(Clock::now()); }

  void set_picture_rect(std::optional<PictureRect> rect) { picture_ = rect; }

  // The stdin mark commands (positions already in 0..65535, times host µs).
  void pen_down(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) override;
  void pen_move(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) override;
  void pen_up(std::uint64_t host_us) override;
  void erase_mine() override { clear_mine(); }
  /// Refills the pen's point budget and queues its finished pieces, then the
  /// open stroke's gathered points as one more piece, each a record of kind 1.
  void send_strokes() override;

  /// The host clock now (0 while unknown).
  std::uint64_t host_now() const;
  /// Brings the view to host time `t` (once per interface frame): the clears
  /// whose time has come are applied and the strokes whose fade is over go.
  /// Gives how many strokes went.
  std::size_t advance(std::uint64_t t);

  const brindlet_marks::MarksView& view() const { return view_; }
  brindlet_marks::Pen& pen() { return pen_; }
  const std::optional<CurrentStroke>& current() const { return current_; }
  const Position& position() const { return position_; }
  bool stroking() const { return stroking_; }
  bool dirty() const { return dirty_; }
  void drawn() { dirty_ = false; }

 private:
  void start_at(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t t);
  void move_at(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t t);
  void lift(std::uint64_t t);

  Tx<MarksRecord> outbox_;
  std::shared_ptr<const StatsCounters> shared_;
  MarksHooks hooks_;
  bool drawing_ = false;
  bool stroking_ = false;
  bool dirty_ = true;
  std::optional<PictureRect> picture_;
  brindlet_marks::MarksView view_;
  brindlet_marks::Pen pen_;
  std::optional<CurrentStroke> current_;
  Position position_;
};

}  // namespace brindlet_player::marks
