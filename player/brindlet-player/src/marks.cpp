/*
 * Turns pen input into strokes in the local view and into messages for the host, and applies the
 * marks the host sends back. Input as floats or as 16-bit positions funnels into start_at, move_at
 * and pen_up, which keep the pen, the view and the pointer position in step. send_strokes later
 * flushes what the pen gathered into the outbox, while receive feeds decoded host messages into
 * the same view. Changes to be shown set dirty_, and next_deadline tells the caller when time
 * alone will next change the picture.
 */
#include "brindlet_player/marks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "brindlet_marks/wire.hpp"
#include "brindlet_media/clock.hpp"
#include "brindlet_player/app.hpp"
#include "overloaded.hpp"

namespace brindlet_player::marks {

namespace bm = brindlet_marks;

namespace {

constexpr std::uint8_t state_hovering = 0;
constexpr std::uint8_t state_drawing = 1;
constexpr std::uint8_t state_gone = 2;
constexpr std::uint64_t fade_us = 400'000;
constexpr std::uint64_t chip_display_us = 2'000'000;

// Maps the whole 16-bit range onto 0 to 1: 0 gives 0.0 and 65535 gives exactly 1.0.
float fraction_of(std::uint16_t v) { return static_cast<float>(v) / 65535.0F; }

// Refusal is listed instead of a default, so a compiler can warn when a new kind has no case; it
// then shares the final return.
std::uint8_t wire_kind(HostMarks::Kind kind) {
  switch (kind) {
    case HostMarks::Kind::Stroke:
      return 1;
    case HostMarks::Kind::Clear:
      return 2;
    case HostMarks::Kind::Chip:
      return 3;
    case HostMarks::Kind::Refusal:
      break;
  }
  return 4;
}

}  // namespace

MarksHooks run_hooks() {
  return MarksHooks{[] { return brindlet_media::now_us(); }, [](const Event& e) { events::emit(e); }};
}

State::State(Tx<MarksRecord> outbox, std::shared_ptr<const StatsCounters> shared, MarksHooks hooks)
    : outbox_(std::move(outbox)), shared_(std::move(shared)), hooks_(std::move(hooks)) {}

std::uint64_t State::host_now() const { return host_now_us(*shared_, hooks_.local_us()); }

// view_.now moves on each call, but dirty_ is set only when a clear or an expiry took something
// away, so a tick without effect asks for no redraw.
std::size_t State::advance(std::uint64_t t) {
  view_.now = t;
  const std::size_t gone = view_.apply_due_clears(t) + view_.expire(t);
  if (gone != 0) dirty_ = true;
  return gone;
}

void State::lift(std::uint64_t t) { pen_.lift(t, view_); }

void State::set_drawing(bool on) {
  // A repeated value stops here, so the Drawing event goes out only on a real change.
  if (on == drawing_) return;
  drawing_ = on;
  if (!on) {
    // Switching off in the middle of a stroke closes it at the current host time; the position is
    // then flagged as gone and changed.
    lift(host_now());
    position_.state = state_gone;
    position_.changed = true;
    stroking_ = false;
  }
  dirty_ = true;
  hooks_.emit(Event::Drawing{on});
}

void State::start_stroke(float x, float y, std::optional<float> pressure) {
  start_at(mark_position(x), mark_position(y), pressure, host_now());
}

void State::pen_down(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) {
  start_at(x, y, pressure, host_us);
}

// Every way to begin a stroke ends here. The time t stamps the stroke and the position, while
// down_us goes only into the event.
void State::start_at(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t t) {
  stroking_ = true;
  // The first point's time as the local clock and the offset give it: the
  // anchor of a picture behind live says nothing about when the person drew.
  std::uint64_t down_us = 0;
  // The offset counts only once clock_known is seen as true; until then the event carries 0.
  if (shared_->clock_known.load(std::memory_order_acquire)) {
    const std::int64_t sum =
        static_cast<std::int64_t>(hooks_.local_us()) + shared_->clock_offset_us.load(std::memory_order_acquire);
    // A negative sum would wrap to a huge unsigned time, so it is floored: local time 100 with
    // offset -250 sums to -150 and gives 0.
    down_us = sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
  }
  hooks_.emit(Event::MarkDown{down_us});
  // pen_up leaves current_ set, so this branch also runs after a stroke that ended in the normal
  // way.
  if (current_) {
    lift(t);
    current_.reset();
  }
  // The pen lifts an open stroke of its own too, then takes the next id.
  pen_.begin(t, view_, pressure.has_value(), fraction_of(x), fraction_of(y), pressure.value_or(0.0F));
  // Has to follow begin, because stroke_id names the new stroke only from then on.
  current_ = CurrentStroke{pen_.stroke_id, t, t};
  position_ = Position{t, x, y, state_drawing, true};
  dirty_ = true;
}

void State::add_point(float x, float y, std::optional<float> pressure) {
  // Window coordinates mean nothing without the picture's rectangle, so the point is dropped until
  // there is one.
  if (!picture_) return;
  // The floor of 1 keeps a collapsed picture from dividing by zero. With the picture at x 100 and
  // 400 wide, x 300 gives 0.5.
  const float fx = (x - picture_->x) / std::max(picture_->w, 1.0F);
  const float fy = (y - picture_->y) / std::max(picture_->h, 1.0F);
  move_at(mark_position(fx), mark_position(fy), pressure, host_now());
}

void State::move_to(float x, float y, std::optional<float> pressure) {
  move_at(mark_position(x), mark_position(y), pressure, host_now());
}

void State::pen_move(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t host_us) {
  move_at(x, y, pressure, host_us);
}

void State::move_at(std::uint16_t x, std::uint16_t y, std::optional<float> pressure, std::uint64_t t) {
  // Both are needed: pen_up clears stroking_ but keeps current_. Without an open stroke a move
  // only updates the hovering position and adds no point.
  const bool drawing_point = stroking_ && current_;
  position_ = Position{t, x, y, drawing_point ? state_drawing : state_hovering, true};
  if (drawing_point) {
    pen_.add_point(pressure.has_value(), t, view_, false, fraction_of(x), fraction_of(y), pressure.value_or(0.0F));
    current_->last = t;
  }
  dirty_ = true;
}

void State::end_stroke() { pen_up(host_now()); }

void State::pen_up(std::uint64_t host_us) {
  stroking_ = false;
  lift(host_us);
  // Only a drawing position goes back to hovering; one that set_drawing marked as gone stays gone.
  if (position_.state == state_drawing) position_.state = state_hovering;
  dirty_ = true;
}

void State::send_strokes() {
  pen_.refill(host_now());
  for (const bm::Stroke& piece : pen_.flush()) {
    // Each flushed piece becomes a message of its own. The result of try_send is ignored, so a
    // piece the outbox does not take is not tried again here.
    const bm::MarkMessage message{piece};
    (void)outbox_.try_send(MarksRecord{message.kind(), message.encode(), true});
  }
}

// Own marks leave the local view at once, without waiting for the host; the message then asks for
// the same there, with all set to false.
void State::clear_mine() {
  view_.remove_own();
  const bm::MarkMessage clear{bm::Clear{.time = host_now(), .slot = 0, .all = false}};
  (void)outbox_.try_send(MarksRecord{clear.kind(), clear.encode(), true});
  dirty_ = true;
}

void State::receive(const HostMarks& message) {
  auto decoded = bm::MarkMessage::decode(wire_kind(message.kind), message.body);
  // A body that does not decode is dropped before the view or dirty_ is touched.
  if (!decoded) return;
  std::visit(Overloaded{
                 [&](bm::Refused& r) {
                   // The event has to be built first, because r.code is moved into the view's list
                   // below. An id of 0 removes no stroke, yet the refusal is still recorded.
                   hooks_.emit(Event::MarkRefused{r.code});
                   if (r.id != 0) view_.remove_own(r.id);
                   view_.refusals.push_back(bm::ViewRefusal{std::move(r.code), r.id});
                 },
                 [&](bm::Stroke& s) { view_.add(s, false); },
                 [&](bm::Clear& c) { view_.clears.push_back(bm::ViewClear{c.time, c.slot, c.all}); },
                 [&](bm::Chip& c) { view_.set_chip(std::move(c)); },
             },
             decoded->value);
  dirty_ = true;
}

// Gives the moment to wake up: none while host time is unknown, one frame ahead while drawing or
// animating, otherwise the earliest coming change among the strokes, clears and pointers.
std::optional<State::Clock::time_point> State::next_deadline(Clock::time_point now) const {
  const bool known = shared_->anchor_host_us.load(std::memory_order_acquire) != 0 ||
                     shared_->clock_known.load(std::memory_order_acquire);
  if (!known) return std::nullopt;
  const std::uint64_t t = host_now();
  if (drawing_ || view_.animating(t)) return now + frame_interval;

  std::optional<std::uint64_t> next;
  const auto consider = [&](std::uint64_t at) {
    // Times that are not after t are skipped; they would also make the unsigned subtraction at the
    // end wrap.
    if (at > t && (!next || at < *next)) next = at;
  };
  for (const bm::ViewStroke& stroke : view_.strokes) {
    if (!view_.is_own(stroke))
      for (const bm::ViewPoint& p : stroke.points) consider(p.time);
    if (stroke.keep_ms != 0 && !stroke.points.empty()) {
      const std::uint64_t end = bm::marks_view::fade_end(stroke) + std::uint64_t{stroke.keep_ms} * 1000;
      // Wakes when the fade starts, not when it ends: a fade_end of 2,000,000 with keep_ms 3000
      // ends at 5,000,000, so the wake time is 4,600,000. The 0 for a very early end is never
      // after t, so it is ignored.
      consider(end > fade_us ? end - fade_us : 0);
    }
  }
  for (const bm::ViewClear& clear : view_.clears) consider(clear.time);
  for (const auto& [slot, pointer] : view_.pointers) {
    consider(pointer.time + chip_display_us);
    consider(pointer.moved + chip_display_us);
  }
  if (!next) return std::nullopt;
  const auto wait = std::chrono::microseconds(*next - t);
  // A change due in less than one frame still waits a whole frame, which keeps the caller from
  // waking in a tight loop.
  return now + std::max<Clock::duration>(wait, frame_interval);
}

}  // namespace brindlet_player::marks
