#pragma once
// Picture and bitrate computations for one video stream: the bitrate range that
// suits a picture, the video bitrate that fits a wire budget, the best picture
// (height and frame rate) for a bitrate, and the words for what limits a stream.
// Pure functions; the bitrate budget calls them while it decides.

#include <cstdint>
#include <string_view>
#include <utility>

namespace brindlet_netctl {

/// Wire cost of a stream class: wire kbps ≈ per_kbps × video kbps + per_frame_bits × fps / 1000.
struct WireCost {
  double per_kbps = 1.0;
  double per_frame_bits = 0.0;
};

/// What a picture fit is asked for.
struct PictureAsk {
  double aspect = 0;         ///< width / height; 0 or less means 16:9
  std::int32_t lines = 0;    ///< asked height
  std::int32_t fps = 0;      ///< asked frame rate
  std::int32_t codec = 0;    ///< codec index (0 = 1.0, 1 = 0.7, 2+ = 0.6)
  std::uint8_t mode = 0;     ///< 0 keep the frame rate, 1 balanced, 2 keep the resolution
  bool mode_relaxed = false; ///< in mode 1, let the frame rate fall to 30
};

/// The answer of a fit.
struct PictureFit {
  std::int32_t lines = 0;
  std::int32_t fps = 0;
  std::int32_t kbps = 0;
  bool fits = false;  ///< some candidate met the bitrate
  bool operator==(const PictureFit&) const = default;
};

/// What limits a stream's bitrate.
enum class LimitReason : std::uint8_t {
  none = 0,
  pc_upload = 1,
  connection = 2,
  screen = 3,
  ceiling = 4,
  client_cap = 5,
  network = 6,
  host = 7,
  encoder = 8,
  auto_internet = 9,
};

/// The reason's word ("none", "pc_upload", …, "auto_internet").
std::string_view word(LimitReason reason);

/// (min kbps, max kbps) that suit `lines` at `fps` for a codec index and aspect.
std::pair<std::int32_t, std::int32_t> bitrate_range(std::int32_t lines, std::int32_t fps, std::int32_t codec,
                                                    double aspect);

/// The video kbps that fit `wire_kbps` on the wire at frame rate `fps`: never less
/// than a third of the wire budget, never more than all of it.
std::int32_t video_for_wire(std::int32_t wire_kbps, std::int32_t fps, const WireCost& cost);

/// The best picture for `ask` within `budget_kbps` of video.
PictureFit fit_picture(const PictureAsk& ask, std::int32_t budget_kbps);

/// As `fit_picture`, with the budget given on the wire: for each frame rate a pair
/// must meet min(video_for_wire(wire_kbps, rate, cost), cap_kbps).
PictureFit fit_picture_on_wire(const PictureAsk& ask, std::int32_t wire_kbps, const WireCost& cost,
                               std::int32_t cap_kbps);

}  // namespace brindlet_netctl
