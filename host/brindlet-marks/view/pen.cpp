/*
 * Turns pointer samples into strokes. A kept sample is rounded to wire units, shown in the view at
 * once as a local point, and gathered in the open piece. Pieces leave through flush, with first
 * and last marking the ends of a stroke that was cut into several. Samples that barely move, or
 * come when no token is left, are dropped.
 */
#include "brindlet_marks/pen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace brindlet_marks {

namespace {

// NaN is caught first because clamp would let it through to the integer cast. 0.5 becomes 32768.
std::uint16_t pen_coordinate(float v) noexcept {
  const float c = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
  return static_cast<std::uint16_t>(std::min(std::round(static_cast<double>(c) * 65535.0), 65535.0));
}

// 0 is kept for "no pressure", so measured values use 1 to 255: 0 gives 1 and 0.5 gives 128.
std::uint8_t pen_pressure(bool has_pressure, float p) noexcept {
  if (!has_pressure) return 0;
  const float c = std::isnan(p) ? 0.0F : std::clamp(p, 0.0F, 1.0F);
  return static_cast<std::uint8_t>(1.0 + std::round(static_cast<double>(c) * 254.0));
}

}  // namespace

// Needs an open piece, and leaves `open` set but moved from, so callers must reset or emplace it
// right after.
Stroke Pen::take_piece(bool last) {
  return Stroke{.points = std::move(*open),
                .start = piece_start,
                .id = stroke_id,
                .keep_ms = 0,
                .first = !continued,
                .last = last,
                .slot = 0};
}

void Pen::begin(std::uint64_t now, MarksView& view, bool has_pressure, float x, float y, float pressure) {
  if (open) lift(now, view);
  stroke_id = next_id;
  // Ids wrap from the highest value to 1, skipping 0.
  next_id = next_id == 0xFFFFFFFFU ? 1 : next_id + 1;
  last_time = piece_start = now;
  continued = false;
  open.emplace();
  add_point(has_pressure, now, view, true, x, y, pressure);
}

void Pen::add_point(bool has_pressure, std::uint64_t time, MarksView& view, bool first, float x, float y,
                    float pressure) {
  if (!open) return;
  const std::uint8_t byte = pen_pressure(has_pressure, pressure);
  const std::uint16_t px = pen_coordinate(x);
  const std::uint16_t py = pen_coordinate(y);

  // The first point skips both tests and may take tokens below zero; later refills make up for it.
  // The others are compared with the last kept point, so slow movement still adds up to a new one.
  if (!first) {
    if (has_last && std::abs(int{px} - int{last_x}) <= pen_thin_units &&
        std::abs(int{py} - int{last_y}) <= pen_thin_units && byte == last_pressure)
      return;
    if (tokens < 1.0) return;
  }
  tokens -= 1.0;

  // Time never runs backwards within a stroke, so the unsigned subtraction below cannot wrap.
  time = std::max(time, last_time);
  std::uint8_t dt = 0;
  if (!open->empty()) {
    // Microseconds become milliseconds, held to 255: a gap of 300 ms is stored as 255.
    dt = static_cast<std::uint8_t>(std::min<std::uint64_t>((time - last_time) / 1000, 255));
  } else {
    piece_start = time;
  }
  last_time = time;

  const StrokePoint point{.x = px, .y = py, .pressure = byte, .dt = dt};
  open->push_back(point);
  has_last = true;
  last_x = px;
  last_y = py;
  last_pressure = byte;
  last_dt = dt;

  // The piece for the view starts at this point's own time, so a dt would be counted twice.
  StrokePoint drawn = point;
  drawn.dt = 0;
  view.add(Stroke{.points = {drawn}, .start = time, .id = stroke_id, .keep_ms = 0, .first = first, .last = false,
                  .slot = 0},
           true);

  if (open->size() >= max_piece_points) {
    finished.push_back(take_piece(false));
    open.emplace();
    continued = true;
  }
}

void Pen::lift(std::uint64_t time, MarksView& view) {
  if (open) {
    view.add(Stroke{.points = {}, .start = time, .id = stroke_id, .keep_ms = 0, .first = false, .last = true,
                    .slot = 0},
             true);
    // This piece goes out even without points, as when the last one was just cut at its limit,
    // because it carries the end mark.
    finished.push_back(take_piece(true));
    open.reset();
  }
  if (pointer_state != 2) {
    pointer_state = 0;
    moved = true;
  }
}

void Pen::refill(std::uint64_t now) noexcept {
  // One token per millisecond: 2500 µs give 2.5.
  const double gained = now > refilled_at ? static_cast<double>(now - refilled_at) / 1000.0 : 0.0;
  tokens = std::min(tokens + gained, pen_token_cap);
  refilled_at = now;
}

std::vector<Stroke> Pen::flush() {
  std::vector<Stroke> out = std::move(finished);
  finished.clear();
  // A stroke still being drawn gives up its points so far and goes on in a new piece.
  if (open && !open->empty()) {
    out.push_back(take_piece(false));
    open.emplace();
    continued = true;
  }
  return out;
}

}  // namespace brindlet_marks
