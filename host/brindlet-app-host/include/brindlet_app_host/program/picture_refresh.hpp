// Bringing what the host publishes about its picture and its rewind in line with
// the picture plan and the settings: whether HDR and full colour are possible
// and why not, the effective `hdr` and `full_colour`, the sizes rewind can keep
// with their cost, the size it keeps, and when the rewind must be re-set.
#pragma once

#include "brindlet_app_host/program/picture_plan.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host {

/// Whether a picture feature can be sent: 0 possible, 1 no_encoder (no candidate
/// codec makes the pixel format), 2 no_capture (the computer cannot capture it).
enum class PictureAbility : std::uint8_t { possible = 0, no_encoder = 1, no_capture = 2 };

/// The major number of a system product version text: trailing NULs dropped,
/// white space trimmed, the part before the first "." read as an unsigned 32-bit
/// number (a leading "+" accepted). None when it does not read.
std::optional<std::uint32_t> product_major(std::string_view text);

/// HDR: no_capture unless the system captures HDR (`capture_major` is the system
/// version whose capture can, 15 and later); else possible when a candidate
/// codec has a 10-bit 4:2:0 mode, else no_encoder. This build's capture has no
/// HDR, so the program passes none.
PictureAbility hdr_ability(const PicturePlan& plan, std::optional<std::uint32_t> capture_major);

/// Full colour: possible when a candidate codec has an 8-bit 4:4:4 mode, else no_encoder.
PictureAbility full_colour_ability(const PicturePlan& plan);

/// The rewind service's memory check for one picture size.
class RewindMemory {
 public:
  virtual ~RewindMemory() = default;
  struct Estimate {
    bool too_big = false;          ///< memory cannot hold this size for the rewind length
    std::uint64_t megabytes = 0;   ///< what the size reserves
  };
  virtual Estimate estimate_rewind(std::uint64_t width, std::uint64_t height) const = 0;
  /// The rewind service's memory limit in bytes.
  virtual std::uint64_t memory_limit() const = 0;
};

/// One size rewind can keep, as published.
struct RewindSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t mb_per_minute = 0;
  bool available = false;
  /// The frames per second it is kept at.
  std::uint64_t fps = 0;
  bool operator==(const RewindSize&) const = default;
};

using PictureSize = std::pair<std::uint64_t, std::uint64_t>;

/// What rewind keeps.
struct KeptRewind {
  std::vector<RewindSize> sizes;
  std::optional<PictureSize> kept;
  /// A size was chosen and memory made rewind keep a smaller one.
  bool lowered = false;
  std::uint64_t memory_mb = 0;
  bool operator==(const KeptRewind&) const = default;
};

/// Walks the sizes from the start size (the first no larger than `chosen`, the
/// last when none is; the first without a choice) down until memory holds one;
/// the last when none fits.
KeptRewind choose_kept(const std::vector<RewindEstimate>& estimates, std::optional<PictureSize> chosen,
                       const RewindMemory& memory);

/// Whether the executor must be asked to re-set the rewind: only when the kept
/// size changed (another size, a size where none was, none where one was).
bool kept_size_changed(const std::optional<PictureSize>& before, const std::optional<PictureSize>& now);

/// What one refresh publishes.
struct PictureFacts {
  PictureAbility hdr = PictureAbility::no_capture;
  PictureAbility full_colour = PictureAbility::no_encoder;
  bool screen_hdr = false;
  /// The effective settings: the user's switch and the ability possible.
  bool hdr_on = false;
  bool full_colour_on = false;
  /// The most the source allows (the watchers' displays left out).
  std::uint32_t limit_fps = 60;
  bool reduced = false;
  bool operator==(const PictureFacts&) const = default;
};

/// The picture facts for a plan and the user's `hdr` and `full_colour` settings.
PictureFacts picture_facts(const PicturePlan& plan, std::optional<std::uint32_t> capture_major, bool user_hdr,
                           bool user_full_colour);

}  // namespace brindlet_app_host
