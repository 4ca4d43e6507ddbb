/*
 * Holds strokes, pointers, chips and waiting clears, and works out what is visible at a given
 * time. Incoming pieces are joined into strokes whose points carry absolute times in microseconds
 * and positions from 0 to 1. Strokes leave through clears, expiry, removal of one's own, or the
 * point cap, and each of these must lower points_, the total over all strokes. stroke_alpha
 * decides visibility for painting, animation and chip labels alike, but it removes nothing: that
 * takes a call to expire.
 */
#include "brindlet_marks/view.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>

namespace brindlet_marks {

void MarksView::add(const Stroke& piece, bool local) {
  const std::uint8_t slot = local ? own_slot() : piece.slot;
  // A piece without a start time counts from the view's `now`. Each dt adds to the one before:
  // start 1,000,000 with dt 0 and 16 gives 1,000,000 and 1,016,000.
  const std::uint64_t base = piece.start != 0 ? piece.start : now;

  std::vector<ViewPoint> converted;
  converted.reserve(piece.points.size());
  std::uint64_t t = base;
  for (const StrokePoint& p : piece.points) {
    t += std::uint64_t{p.dt} * 1000;
    // Undoes the pen's byte: 0 is no pressure, and 128 gives 127 / 254 = 0.5.
    converted.push_back(ViewPoint{.has_pressure = p.pressure != 0,
                                  .pressure = p.pressure == 0 ? 0.0F : static_cast<float>(p.pressure - 1) / 254.0F,
                                  .time = t,
                                  .x = static_cast<float>(p.x) / 65535.0F,
                                  .y = static_cast<float>(p.y) / 65535.0F});
  }

  ViewStroke* held = nullptr;
  // The search runs from the newest stroke. Local strokes match by id alone, since the own slot
  // may have changed since the stroke began; received ones need the slot too, because two people
  // can use the same id.
  for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) {
    if (it->id == piece.id && it->local == local && (local || it->slot == slot)) {
      held = &*it;
      break;
    }
  }
  if (held != nullptr) {
    // A first piece for a known stroke starts it over: its old points are uncounted and replaced,
    // and its end is forgotten.
    if (piece.first) {
      points_ -= held->points.size();
      held->points = std::move(converted);
      held->end.reset();
      if (!local) held->keep_ms = piece.keep_ms;
    } else {
      held->points.insert(held->points.end(), converted.begin(), converted.end());
    }
    // After a first piece `converted` has been moved from, so the count is read from the stroke
    // itself.
    points_ += piece.first ? held->points.size() : piece.points.size();
  } else {
    points_ += converted.size();
    // A later piece whose stroke is not held also starts one here. Local strokes take their keep
    // time from the own chip, not from the piece.
    strokes.push_back(ViewStroke{.end = std::nullopt,
                                 .points = std::move(converted),
                                 .id = piece.id,
                                 .keep_ms = local ? own_keep_ms : piece.keep_ms,
                                 .local = local,
                                 .slot = slot});
    held = &strokes.back();
  }
  if (piece.last) held->end = held->points.empty() ? 0 : held->points.back().time;

  // Dropping from the front moves the strokes; `held` is not used past here.
  std::size_t drop = 0;
  // The oldest strokes go first, and the newest stays even if it alone is over the cap.
  while (strokes.size() - drop > 1 && points_ > view_point_cap) {
    points_ -= strokes[drop].points.size();
    ++drop;
  }
  if (drop != 0) strokes.erase(strokes.begin(), strokes.begin() + static_cast<std::ptrdiff_t>(drop));
}

void MarksView::set_pointer(std::uint8_t slot, float x, float y, std::uint64_t at) {
  auto [it, made] = pointers.try_emplace(slot, ViewPointer{.time = at, .moved = at, .x = x, .y = y});
  if (made) return;
  ViewPointer& p = it->second;
  // `moved` changes only on real movement, while `time` follows each update, so a resting pointer
  // loses its label though updates still arrive.
  if (std::fabs(x - p.x) > 0.0001F || std::fabs(y - p.y) > 0.0001F) p.moved = at;
  p.time = at;
  p.x = x;
  p.y = y;
}

std::uint8_t MarksView::own_slot() const noexcept {
  for (const auto& [slot, chip] : chips)
    if (chip.mine) return slot;
  return no_own_slot;
}

std::uint32_t MarksView::slot_colour(std::uint8_t slot) const noexcept {
  const auto it = chips.find(slot);
  // The remainder keeps the index within five colours, so 7 picks 2; a slot without a chip gets
  // the first colour.
  return mark_colours[it == chips.end() ? 0 : it->second.colour % 5];
}

std::uint32_t MarksView::local_colour() const noexcept {
  for (const auto& [slot, chip] : chips)
    if (chip.mine) return mark_colours[chip.colour % 5];
  return mark_colours[0];
}

void MarksView::set_chip(Chip chip) {
  if (chip.mine) {
    // Clearing the mark on the others first leaves at most one chip that is `mine`, which own_slot
    // relies on.
    for (auto& [slot, held] : chips) held.mine = false;
    own_keep_ms = chip.keep_ms;
  }
  const std::uint8_t slot = chip.slot;
  const bool mine = chip.mine;
  chips.insert_or_assign(slot, std::move(chip));
  if (!mine) return;
  // A new own keep time also applies to strokes already drawn.
  for (ViewStroke& stroke : strokes)
    if (is_own(stroke)) stroke.keep_ms = own_keep_ms;
}

bool MarksView::is_own(const ViewStroke& stroke) const noexcept {
  if (stroke.local) return true;
  const std::uint8_t mine = own_slot();
  return mine != no_own_slot && stroke.slot == mine;
}

// With an id only that local stroke goes; without one, all own strokes go, including those
// received under the own slot. The predicate changes points_, which works because erase_if asks it
// once per stroke.
std::size_t MarksView::remove_own(std::optional<std::uint32_t> id) {
  const std::size_t before = strokes.size();
  std::erase_if(strokes, [&](const ViewStroke& stroke) {
    const bool gone = id ? stroke.local && stroke.id == *id : is_own(stroke);
    if (!gone) return false;
    points_ -= stroke.points.size();
    return true;
  });
  return before - strokes.size();
}

std::size_t MarksView::apply_due_clears(std::uint64_t t) {
  const std::size_t before = strokes.size();
  for (const ViewClear& clear : clears) {
    if (clear.time > t) continue;
    // Time 0 clears whatever the strokes' times. Otherwise a stroke begun after the clear stays:
    // one from 5 s survives a clear at 4 s.
    const std::uint64_t cut = clear.time == 0 ? UINT64_MAX : clear.time;
    std::erase_if(strokes, [&](const ViewStroke& stroke) {
      // A clear for one slot leaves local strokes alone, even if the slot is one's own.
      if (!clear.all && (stroke.local || stroke.slot != clear.slot)) return false;
      if (!stroke.points.empty() && stroke.points.front().time > cut) return false;
      points_ -= stroke.points.size();
      return true;
    });
  }
  std::erase_if(clears, [t](const ViewClear& clear) { return clear.time <= t; });
  return before - strokes.size();
}

std::size_t MarksView::expire(std::uint64_t t) {
  const std::size_t before = strokes.size();
  std::erase_if(strokes, [&](const ViewStroke& stroke) {
    // A keep time of 0 means forever. Otherwise the stroke goes just when its fade is complete: an
    // end at 10 s with keep_ms 3000 goes at 13 s.
    if (stroke.keep_ms == 0 || t < marks_view::fade_end(stroke) + std::uint64_t{stroke.keep_ms} * 1000) return false;
    points_ -= stroke.points.size();
    return true;
  });
  return before - strokes.size();
}

// Tells whether strokes will look different soon: received points are still to come, or a fade is
// running. Pointers do not count.
bool MarksView::animating(std::uint64_t t) const noexcept {
  constexpr std::uint64_t fade_us = 400'000;
  for (const ViewStroke& stroke : strokes) {
    if (own_only && !stroke.local) continue;
    // A received stroke with no point due is 0 here, so it is not painted either.
    if (marks_view::stroke_alpha(stroke, t) <= 0.0F) continue;
    // back() is valid here because a stroke without points has alpha 0 and was skipped above.
    if (!stroke.local && stroke.points.back().time > t) return true;
    if (stroke.keep_ms != 0) {
      const std::uint64_t end = marks_view::fade_end(stroke) + std::uint64_t{stroke.keep_ms} * 1000;
      if (t + fade_us >= end) return true;
    }
  }
  return false;
}

namespace {

// Whether more than one person is active at t: the slots with a pointer and those
// of received strokes visible at t.
bool several_active(const MarksView& view, std::uint64_t t) noexcept {
  // One bit for each slot value, so a person with both a pointer and a stroke counts once.
  std::bitset<256> active;
  for (const auto& [slot, pointer] : view.pointers) active.set(slot);
  for (const ViewStroke& stroke : view.strokes) {
    if (stroke.local || stroke.points.empty() || stroke.points.front().time > t) continue;
    if (marks_view::stroke_alpha(stroke, t) > 0.0F) active.set(stroke.slot);
  }
  return active.count() > 1;
}

// The label a pointer's chip shows at t (empty for a dot alone).
std::string_view chip_label(const MarksView& view, bool labelled, std::uint8_t slot, const ViewPointer& pointer,
                            std::uint64_t t) noexcept {
  constexpr std::uint64_t fresh_pointer_us = 2'000'000;
  // A pointer seen moving "later" than t (clocks a hair apart) counts as fresh.
  if (!labelled || t - std::min(t, pointer.moved) >= fresh_pointer_us) return {};
  const auto named = view.chips.find(slot);
  // The result points into the chip's own string, so it holds only until that chip is changed.
  return named != view.chips.end() ? std::string_view(named->second.label) : std::string_view();
}

}  // namespace

std::vector<PersonChip> MarksView::chips_at(std::uint64_t t) const {
  std::vector<PersonChip> out;
  if (own_only || pointers.empty()) return out;
  const bool labelled = several_active(*this, t);
  out.reserve(pointers.size());
  for (const auto& [slot, pointer] : pointers) {
    out.push_back(PersonChip{.slot = slot,
                             .x = pointer.x,
                             .y = pointer.y,
                             .colour = slot_colour(slot),
                             .label = chip_label(*this, labelled, slot, pointer, t)});
  }
  return out;
}

// Goes through the same tests as chips_at without building the list, so the two must change
// together.
MarksView::ChipCounts MarksView::chip_counts(std::uint64_t t) const noexcept {
  ChipCounts out;
  if (own_only || pointers.empty()) return out;
  const bool labelled = several_active(*this, t);
  for (const auto& [slot, pointer] : pointers) {
    ++out.chips;
    if (!chip_label(*this, labelled, slot, pointer, t).empty()) ++out.labelled;
  }
  return out;
}

namespace marks_view {

namespace {
constexpr std::uint64_t unfinished_grace_us = 10'000'000;
constexpr std::uint64_t fade_us = 400'000;
constexpr float full_alpha = 0.92F;
}  // namespace

// The time from which keep_ms counts. A stroke whose last piece never arrives is taken to end 10 s
// after its last point, so it can still fade.
std::uint64_t fade_end(const ViewStroke& stroke) noexcept {
  if (stroke.end) return *stroke.end;
  if (stroke.points.empty()) return unfinished_grace_us;
  return stroke.points.back().time + unfinished_grace_us;
}

float stroke_alpha(const ViewStroke& stroke, std::uint64_t now) noexcept {
  if (stroke.points.empty()) return 0.0F;
  const std::uint64_t first = stroke.points.front().time;
  if (stroke.local) {
    // An own stroke is visible at once, even if its first point lies slightly after `now`.
    now = std::max(now, first);
  } else if (now < first) {
    return 0.0F;
  }
  if (stroke.keep_ms == 0) return full_alpha;
  const std::uint64_t end = fade_end(stroke);
  const std::uint64_t keep = std::uint64_t{stroke.keep_ms} * 1000;
  // The fade takes the last 400 ms of the keep time, or all of a shorter one: keep_ms 3000 starts
  // fading 2.6 s after the end, keep_ms 250 right away.
  const std::uint64_t fade_start = keep >= fade_us ? keep - fade_us : 0;
  // `now < end` has to come first, or the unsigned subtraction would wrap.
  if (now < end || now - end <= fade_start) return full_alpha;

  const double span = static_cast<double>(std::max<std::uint64_t>(keep - fade_start, 1));
  const double t = std::min(static_cast<double>(now - end - fade_start) / span, 1.0);
  // The bisection stops a hair short of u = 1; a finished fade is exactly gone.
  if (t >= 1.0) return 0.0F;
  // Solve x(u) = t on the curve cubic-bezier(0.2, 0, 0, 1) by a fixed bisection.
  double lo = 0.0;
  double hi = 1.0;
  // Halving works because x only rises with u. After 24 rounds the interval is 2^-24 wide, fine
  // enough for a float.
  for (int round = 0; round < 24; ++round) {
    const double m = (lo + hi) / 2.0;
    const double x = 3.0 * (1.0 - m) * (1.0 - m) * m * 0.2 + m * m * m;
    if (x < t) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const double u = (lo + hi) / 2.0;
  // The curve drops fast at first: a fifth into the fade, x = 0.2 gives u = 0.5 and y = 0.5, so
  // alpha is already 0.46.
  const double y = 3.0 * (1.0 - u) * u * u + u * u * u;
  return static_cast<float>(full_alpha * (1.0 - y));
}

}  // namespace marks_view
}  // namespace brindlet_marks
