// `Presenter`: what the picture road needs of the window's presentation. The
// video thread (present mode `lowest`) or the render thread calls it in the
// order `present_new_frame` and `draw_frame` (frame_mailbox.hpp) fix; how it
// draws (import of the planes, colour conversion, overlay, GL) is the
// presenter's own. One thread at a time uses a presenter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "brindlet_player_decode/vt.hpp"

namespace brindlet_player {

struct StatsCounters;

/// Why one present attempt failed. Only `Occluded` changes what the callers
/// do; the other kinds are reported by `note_outcome` for new pictures and
/// dropped silently for redraws.
struct PresentError {
  enum class Kind : std::uint8_t { Occluded, Lost, Other };
  Kind kind = Kind::Other;
  std::string message;
};

/// The window's next surface, as `acquire` hands it out; opaque to the callers.
struct Surface {
  std::uint64_t id = 0;
};

/// When drawing of a presented picture began and when it was presented
/// (`brindlet_media::now_us`).
struct PresentTimes {
  std::uint64_t draw_start = 0;
  std::uint64_t present_time = 0;
};

class Presenter {
 public:
  virtual ~Presenter() = default;

  /// Whether the presenter draws off-screen (no window, no surfaces).
  virtual bool offscreen() const = 0;
  /// Whether its layer reports on-glass times through the glass callback.
  virtual bool reports_glass_times() const = 0;
  /// Whether its output is extended-range (HDR).
  virtual bool extended_range() const = 0;

  /// Prepares the frame's uniforms and overlay before any draw.
  virtual void prepare(StatsCounters& stats) = 0;
  /// Off-screen only: draws the current picture and the overlay.
  virtual void draw_offscreen() = 0;
  /// The window's next surface; `new_picture` is set for a new picture and
  /// clear for a redraw. May block until a surface is free.
  virtual std::expected<Surface, PresentError> acquire(bool new_picture) = 0;
  /// Draws `picture` (none: the overlay alone) on `surface` and presents it at
  /// `fps` frames a second. The caller keeps `current` (a new picture becomes
  /// it after a successful present).
  virtual std::expected<PresentTimes, PresentError> present(Surface surface,
                                                            const brindlet_player_decode::DecodedFrame* picture,
                                                            double fps) = 0;
  /// Accounts one failed present of a new picture: an occluded window counts
  /// it and writes the one-time occlusion notice; other kinds are reported.
  virtual void note_outcome(StatsCounters& stats, const PresentError& error) = 0;
  /// The first-picture event, once per run.
  virtual void first_picture() = 0;

  /// The last presented picture, kept for redraws.
  std::optional<brindlet_player_decode::DecodedFrame> current;
  /// Set by the first occluded present (`brindlet_media::now_us`), cleared by
  /// the next successful one.
  std::optional<std::uint64_t> occluded_since;
};

}  // namespace brindlet_player
