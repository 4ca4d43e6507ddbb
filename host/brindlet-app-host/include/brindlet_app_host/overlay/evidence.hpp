// Evidence snapshots of the marks overlay: for automated runs the overlay leaves
// what it shows in a folder named by BRINDLET_MARKS_EVIDENCE: the last painted
// picture ("overlay-latest.png") with a one-line JSON description of where it lay
// ("overlay-latest.json"), and the first forty pictures of the run
// ("overlay-00.png" … "overlay-39.png"). The same folder may hold a file "area"
// that places the overlay without a real window.
//
// Nothing here is active unless the variable is set, and no failure here is
// logged or changes what the overlay does: a folder that cannot be written is
// simply left as it is. The files hold the overlay's pixels and geometry only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_app_host/overlay/area.hpp"
#include "brindlet_app_host/overlay/geometry.hpp"
#include "brindlet_marks/paint.hpp"

namespace brindlet_app_host::overlay {

/// The environment variable naming the evidence folder; any value, also an empty
/// one, turns evidence on.
inline constexpr const char* evidence_variable = "BRINDLET_MARKS_EVIDENCE";
/// Most numbered pictures a run writes.
inline constexpr std::uint32_t evidence_numbered_cap = 40;
/// Snapshots are written at most this often (µs).
inline constexpr std::uint64_t evidence_interval_us = 100'000;

/// The snapshot state of the drawing loop.
struct OverlayEvidence {
  enum class State : std::uint8_t { off, on, written };
  State state = State::off;
  std::filesystem::path folder{};
  std::uint64_t last_write = 0;        ///< pass time of the last snapshot written
  std::optional<std::string> pending{};  ///< the text of the last paint, not written yet
  std::uint32_t numbered = 0;          ///< numbered pictures written so far

  /// Evidence as the environment asks it: on with the variable's value as the
  /// folder when it is set, off otherwise.
  static OverlayEvidence from_environment();
  [[nodiscard]] bool on() const noexcept { return state != State::off; }
};

/// A number in the shortest decimal form that reads back to the same float,
/// without exponent; whole values without a fraction ("1512", "0.5", "-233.5").
/// A value that is not finite is written "null".
[[nodiscard]] std::string evidence_number(float value);

/// The snapshot text after a paint: {"shown":true,"area":[x,y,w,h],"scale":s,
/// "drawing":b,"rect":[x,y,w,h],"frame":[pw,ph]} and a line feed.
[[nodiscard]] std::string shown_snapshot(const OverlayArea& area, bool drawing, const OverlayRect& rect, float pw,
                                         float ph);
/// The snapshot text while nothing is shown: {"shown":false,"drawing":b} and a line feed.
[[nodiscard]] std::string hidden_snapshot(bool drawing);

/// The area override in an "area" file's text: the pieces between Unicode white
/// space that read as finite decimal numbers, in order; exactly five of them give
/// x, y, w, h and scale, any other count gives none.
[[nodiscard]] std::optional<OverlayArea> parse_area(std::string_view text);
/// `parse_area` of the file "area" in `folder`; none when it cannot be read.
[[nodiscard]] std::optional<OverlayArea> read_area_file(const std::filesystem::path& folder);

/// A pixmap (premultiplied, as the painter makes it) as an 8-bit RGBA PNG with
/// straight alpha; none when it cannot be encoded.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> evidence_png(const brindlet_marks::Pixmap& pixmap);

/// Writes the pending snapshot when one is pending and the last write was at least
/// 100 ms before `now` (or none was written yet): the picture to
/// "overlay-latest.png" (through its ".tmp" name) and, for the first forty, to the
/// numbered file; then the text to "overlay-latest.json" (through its ".tmp"
/// name). Answers true when a pending snapshot is left waiting for its time.
bool write_pending_snapshot(OverlayEvidence& evidence, const brindlet_marks::Pixmap* pixmap, std::uint64_t now);
/// The overlay was hidden: drops any pending text and writes the hidden form to
/// "overlay-latest.json" at once; the write time and state stay as they were.
void write_hidden_snapshot(OverlayEvidence& evidence, bool drawing);

}  // namespace brindlet_app_host::overlay
