#pragma once
// The frame-size controller: once per received frame it compares the frame's size
// with the average frame the bitrate allows. One oversized frame at once lowers the
// bitrate to three quarters and raises the quantiser floor; two seconds of calm
// frames take back one floor step and five percent of bitrate. A floor kept at 38
// or above for a second of frames marks the encoder as struggling.

#include <cstdint>
#include <optional>

namespace brindlet_enc_vt::av {

/// A rate the encoder should run at after a controller step.
struct RateStep {
  std::uint32_t kbps = 0;     ///< max(floor(bitrate_kbps x p / 100), 1), p the rate percent (100 when 0)
  double fps = 0;             ///< max(fps_num / max(fps_den, 1), 1)
  std::int32_t qp_floor = 0;  ///< the quantiser floor (0 = none)
};

class FrameSizeController {
 public:
  /// Takes one received frame of `length` bytes for an encoder running at
  /// `bitrate_kbps` and fps_num/fps_den. Answers the new rate when the floor or the
  /// rate percent changed, none otherwise.
  std::optional<RateStep> observe(std::uint32_t length, std::uint32_t bitrate_kbps, std::uint32_t fps_num,
                                  std::uint32_t fps_den);

  /// The encoder could not apply a quantiser floor: from now on it counts as struggling.
  void floor_failed() { struggling_ = true; }

  /// The bitrate to run at: max(floor(bitrate_kbps x p / 100), 1).
  std::uint32_t applied_kbps(std::uint32_t bitrate_kbps) const;

  std::int32_t qp_floor() const { return qp_floor_; }
  std::uint32_t rate_percent() const { return rate_percent_; }
  std::uint32_t high_qp_frames() const { return high_qp_frames_; }
  std::uint32_t calm_frames() const { return calm_frames_; }
  bool struggling() const { return struggling_; }

 private:
  std::int32_t qp_floor_ = 0;
  std::uint32_t rate_percent_ = 0;
  std::uint32_t high_qp_frames_ = 0;
  std::uint32_t calm_frames_ = 0;
  bool struggling_ = false;
};

}  // namespace brindlet_enc_vt::av
