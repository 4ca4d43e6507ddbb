// The frame-size controller's steps.
#include "av/frame_size_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlet_enc_vt::av {

// Steers bitrate and quantiser floor by the sizes of received frames: `observe` moves the stored
// percent and floor, and `applied_kbps` turns the percent into a rate, reading 0 as 100 and never
// going below 1 kbps.
std::uint32_t FrameSizeController::applied_kbps(std::uint32_t bitrate_kbps) const {
  const std::uint64_t p = rate_percent_ == 0 ? 100 : rate_percent_;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{bitrate_kbps} * p / 100, 1));
}

std::optional<RateStep> FrameSizeController::observe(std::uint32_t length, std::uint32_t bitrate_kbps,
                                                     std::uint32_t fps_num, std::uint32_t fps_den) {
  const double fps = std::max(double(fps_num) / double(std::max<std::uint32_t>(fps_den, 1)), 1.0);
  const double average = double(bitrate_kbps) * 125.0 / fps;
  const std::int32_t floor_before = qp_floor_;
  const std::uint32_t percent_before = rate_percent_;

  // At 12000 kbps and 60 fps the average is 25000 bytes, so a frame above 37500 is oversized.
  // Repeated ones step the floor 38, 41, 44 up to 51 and the percent 75, 56, 42 down to 10.
  if (double(length) > 1.5 * average) {
    calm_frames_ = 0;
    qp_floor_ = qp_floor_ == 0 ? 38 : std::min(qp_floor_ + 3, 51);
    rate_percent_ = rate_percent_ == 0 ? 75 : std::max(rate_percent_ * 3 / 4, 10u);
  } else {
    ++calm_frames_;
    const auto calm_run = static_cast<std::uint32_t>(std::max(std::ceil(2.0 * fps), 1.0));
    // An oversized frame restarts this count; at 60 fps, 120 calm frames in a row turn 38 and 75
    // into 37 and 80.
    if (calm_frames_ >= calm_run) {
      calm_frames_ = 0;
      qp_floor_ = std::max(qp_floor_ - 1, 0);
      if (rate_percent_ != 0) rate_percent_ = std::min(rate_percent_ + 5, 100u);
    }
  }

  if (qp_floor_ >= 38) {
    if (high_qp_frames_ < std::numeric_limits<std::uint32_t>::max()) ++high_qp_frames_;
    const auto second = static_cast<std::uint32_t>(std::max(std::ceil(fps), 1.0));
    if (high_qp_frames_ >= second) struggling_ = true;
  } else {
    high_qp_frames_ = 0;
    struggling_ = false;
  }

  // With both values at their limits nothing moves, so no step is reported.
  if (qp_floor_ == floor_before && rate_percent_ == percent_before) return std::nullopt;
  return RateStep{applied_kbps(bitrate_kbps), fps, qp_floor_};
}

}  // namespace brindlet_enc_vt::av
