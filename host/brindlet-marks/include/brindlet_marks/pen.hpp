// The local person's stroke recorder. The owner (the host overlay, or the Player)
// feeds it pointer positions; the pen turns them into `StrokePoint`s, thins them
// (a point within 15 units of the last on both axes at the same pressure adds
// nothing), rations them (1000 points per second, burst 1000), cuts a long stroke
// into pieces of at most 512 points, and draws each accepted point at once into the
// local `MarksView`, so the drawer sees the line without a round trip.
// Owned and called by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "brindlet_marks/view.hpp"
#include "brindlet_marks/wire.hpp"

namespace brindlet_marks {

/// The largest point budget and its refill per second.
inline constexpr double pen_token_cap = 1000.0;
/// Units within which, on both axes and at the same pressure, a new point is dropped.
inline constexpr int pen_thin_units = 15;

class Pen {
 public:
  std::vector<Stroke> finished{};  ///< closed pieces waiting for the owner to send them
  std::optional<std::vector<StrokePoint>> open{};  ///< current piece; absent = no stroke
  bool has_last = false;
  std::uint16_t last_x = 0;
  std::uint16_t last_y = 0;
  std::uint8_t last_pressure = 0;
  std::uint8_t last_dt = 0;
  std::uint64_t last_time = 0;
  std::uint64_t piece_start = 0;
  std::uint32_t stroke_id = 0;
  bool continued = false;  ///< the stroke already has a closed piece
  // The owner's pointer fields.
  std::uint64_t pointer_time = 0;
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  std::uint8_t pointer_state = 2;  ///< 0 hovering, 1 drawing, 2 no pointer
  std::uint64_t pointer_sent_at = 0;
  double tokens = pen_token_cap;
  std::uint64_t refilled_at = 0;
  std::uint32_t next_id = 1;  ///< 1.., 0xFFFFFFFF followed by 1
  bool moved = false;
  std::uint8_t gone_count = 0;

  /// Begins a stroke at `now` (after lifting any open one): takes the next stroke id,
  /// then records the first point as `add_point` with first set.
  void begin(std::uint64_t now, MarksView& view, bool has_pressure, float x, float y, float pressure);

  /// Records one point of the open stroke (nothing without one). x and y are 0..1
  /// over the shared picture (clamped, NaN as 0); pressure 0..1 when `has_pressure`.
  /// The stroke's first point is always taken, even when it leaves the budget below 0.
  void add_point(bool has_pressure, std::uint64_t time, MarksView& view, bool first, float x, float y,
                 float pressure);

  /// Ends the open stroke at `time`: its last piece joins `finished` and the local view
  /// stroke is marked finished. A present pointer becomes hovering.
  void lift(std::uint64_t time, MarksView& view);

  /// Adds 1000 tokens per second since the last refill (up to 1000).
  void refill(std::uint64_t now) noexcept;

  /// The pieces to send now: the finished ones, then the open stroke's gathered
  /// points as one more piece (`last` clear) so a long stroke grows pass by pass.
  [[nodiscard]] std::vector<Stroke> flush();

 private:
  // The open points as the stroke's next piece (the open list is left moved-from).
  Stroke take_piece(bool last);
};

}  // namespace brindlet_marks
