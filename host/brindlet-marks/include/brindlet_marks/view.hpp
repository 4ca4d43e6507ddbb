// One screen's picture of the marks: the strokes to draw (received and drawn here),
// the person chips and the live pointers of other persons. The host overlay and the
// Player keep one `MarksView` each and paint it with the same painter (paint.hpp),
// so marks look and fade the same everywhere. A view is owned by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_marks/wire.hpp"

namespace brindlet_marks {

struct Pixmap;
struct PictureRect;
class MarksPainter;

/// The five mark colours as 24-bit RGB, chosen by a colour index 0..4.
inline constexpr std::array<std::uint32_t, 5> mark_colours{0xFFB45E, 0xC9A8FF, 0xFF7FB0, 0x5EF2C2, 0x7F9CFF};

/// A most points a view keeps (more only while a single stroke is that large).
inline constexpr std::size_t view_point_cap = 50000;

/// The slot of a local stroke while no chip is marked `mine`.
inline constexpr std::uint8_t no_own_slot = 255;

/// One point of a stroke in a view: position in 0..1 over the shared picture and
/// its time in host-clock µs.
struct ViewPoint {
  bool has_pressure = false;
  float pressure = 0.0F;  ///< 0..1, meaningful only with `has_pressure`
  std::uint64_t time = 0;
  float x = 0.0F;
  float y = 0.0F;
};

/// A stroke as a view keeps it: its points, and what fading needs (end, keep time,
/// whether it was drawn on this screen).
struct ViewStroke {
  std::optional<std::uint64_t> end{};  ///< set when the stroke's last piece arrived
  std::vector<ViewPoint> points{};
  std::uint32_t id = 0;
  std::uint16_t keep_ms = 0;  ///< 0 = stays until cleared
  bool local = false;
  std::uint8_t slot = 0;
};

/// A pending clear (applied by the owner when its time comes).
struct ViewClear {
  std::uint64_t time = 0;
  std::uint8_t slot = 0;
  bool all = false;
};

/// A refusal of a local stroke (handled by the owner).
struct ViewRefusal {
  std::string code{};
  std::uint32_t id = 0;
};

/// A live pointer of another person. `time` is when it was last seen, `moved` when
/// it last changed by more than 0.0001 of the picture on either axis.
struct ViewPointer {
  std::uint64_t time = 0;
  std::uint64_t moved = 0;
  float x = 0.0F;
  float y = 0.0F;
};

/// A person chip of the moment: the dot at a pointer and, while several people are
/// about, the person's name beside it.
struct PersonChip {
  std::uint8_t slot = 0;
  float x = 0.0F;  ///< the pointer's position, 0..1 over the picture
  float y = 0.0F;
  std::uint32_t colour = 0;  ///< 24-bit RGB
  /// The name to show, empty for a dot alone. It points into the view's `chips` and
  /// stays valid until that chip is replaced.
  std::string_view label{};
};

class MarksView {
 public:
  std::vector<ViewStroke> strokes{};  ///< oldest first
  std::vector<ViewClear> clears{};
  std::vector<ViewRefusal> refusals{};
  std::map<std::uint8_t, Chip> chips{};
  std::map<std::uint8_t, ViewPointer> pointers{};
  std::uint64_t now = 0;  ///< the view's clock, set by the owner each round
  std::uint16_t own_keep_ms = 0;
  bool own_only = false;  ///< paint local strokes only, no pointers or chips

  /// Adds a stroke piece: a received one (`local` false, `piece.slot` names the
  /// person) or one from this screen's `Pen`. A `first` piece for a stroke the view
  /// holds starts it over; a `last` piece finishes it. Beyond 50,000 points in all
  /// the oldest strokes are dropped (never the only one).
  void add(const Stroke& piece, bool local);

  /// Records a pointer of `slot` seen at `at`; a move of more than 0.0001 of the
  /// picture on either axis also renews its moved time.
  void set_pointer(std::uint8_t slot, float x, float y, std::uint64_t at);

  /// The slot local strokes are drawn as: the first chip (slot order) marked `mine`,
  /// else 255.
  [[nodiscard]] std::uint8_t own_slot() const noexcept;
  /// The colour of `slot` as 24-bit RGB: its chip's colour, else colour 0. A local
  /// stroke uses `local_colour`.
  [[nodiscard]] std::uint32_t slot_colour(std::uint8_t slot) const noexcept;
  [[nodiscard]] std::uint32_t local_colour() const noexcept;
  /// The colour of a stroke's person: `local_colour` for a stroke drawn here
  /// (`mine`), else `slot_colour` of its slot.
  [[nodiscard]] std::uint32_t person_colour(std::uint8_t slot, bool mine) const noexcept {
    return mine ? local_colour() : slot_colour(slot);
  }
  /// All points the view holds.
  [[nodiscard]] std::size_t point_count() const noexcept { return points_; }

  /// Replaces the chip of `chip.slot`. A chip marked `mine` takes that mark from
  /// every other chip, and its keep time becomes `own_keep_ms` and the keep time
  /// of every stroke of the owner's already in the view.
  void set_chip(Chip chip);

  /// Whether `stroke` is the owner's: drawn here, or received under the owner's
  /// slot once a chip names it.
  [[nodiscard]] bool is_own(const ViewStroke& stroke) const noexcept;

  /// Removes the owner's strokes: all of them (`is_own`), or only the ones drawn
  /// here with stroke id `id` (a refusal names the id its sender gave; the host
  /// renumbers what it relays). Gives how many were removed.
  std::size_t remove_own(std::optional<std::uint32_t> id = std::nullopt);

  /// Applies the pending clears whose time is at or before `t`, in the order they
  /// arrived; the later ones stay pending. A clear covers the strokes whose first
  /// point is at or before its time, or that have no points (time 0: every stroke
  /// so far): with `all` every such stroke, the owner's too; without, only other
  /// persons' strokes of its slot. Gives how many strokes went.
  std::size_t apply_due_clears(std::uint64_t t);

  /// Removes every stroke with a keep time whose fade is over at `t` (t at or past
  /// `marks_view::fade_end` + keep). Gives how many went.
  std::size_t expire(std::uint64_t t);

  /// True while a stroke that is painted at `t` (alpha above 0, at least one point
  /// due, a local one when `own_only` is set) is still being drawn out (another
  /// person's stroke with a point later than `t`) or is inside its fade (keep time
  /// set and `t` at or past its fade end − 400 ms). False means the marks alone need
  /// no further frame.
  [[nodiscard]] bool animating(std::uint64_t t) const noexcept;

  /// The person chips at `t`: none while `own_only` is set; else one per pointer, in
  /// slot order, in the slot's colour, labelled with the slot's chip label only
  /// while more than one person is active (the slots with a pointer and those of
  /// received strokes visible at `t`) and the pointer moved less than 2 s before `t`.
  [[nodiscard]] std::vector<PersonChip> chips_at(std::uint64_t t) const;

  /// What `chips_at(t)` would give, counted without making it: the chips, and
  /// those with a label to show. Allocates nothing.
  struct ChipCounts {
    std::size_t chips = 0;
    std::size_t labelled = 0;
    friend bool operator==(const ChipCounts&, const ChipCounts&) = default;
  };
  [[nodiscard]] ChipCounts chip_counts(std::uint64_t t) const noexcept;

  /// Paints the view with `cache`, the painter kept from frame to frame for this
  /// target: `MarksPainter::paint` (paint.hpp).
  void paint_into(MarksPainter& cache, Pixmap& target, const PictureRect& rect, std::uint64_t t,
                  float scale) const;

 private:
  std::size_t points_ = 0;
};

namespace marks_view {

/// Opacity 0..0.92 of `stroke` at `now`: 0.92 until the last 400 ms of its keep time
/// (its whole keep time when shorter), then easing out along cubic-bezier(0.2, 0, 0, 1)
/// to 0 at end + keep. An unfinished stroke ends 10 s after its last point; keep 0
/// never fades. A received stroke is 0 before its first point. Allocates nothing.
[[nodiscard]] float stroke_alpha(const ViewStroke& stroke, std::uint64_t now) noexcept;

/// The time a stroke counts as ended for fading and expiry: its finish, else its
/// last point + 10 s, else 10 s.
[[nodiscard]] std::uint64_t fade_end(const ViewStroke& stroke) noexcept;

}  // namespace marks_view
}  // namespace brindlet_marks
