// How fast an output device really takes samples. The voice device callback owns one
// `DeviceClock`: at every callback it adds a measurement point (time, frames handed
// over so far), fits a line through the last five seconds of points, and hands the
// render a rate that follows the estimate at most 6 % of the nominal rate per second.
// A device more than 5 % off its nominal rate is flagged (`off`) and rendered at the
// nominal rate instead; the flag clears at 4 % or less.
//
// `ClockStatus` is what the callback publishes for the voice device thread and the
// pump. Everything here runs inside the real-time callback: no allocation, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace brindlet_voice {

/// The clock's published state. Written by the device callback, read by any thread.
struct ClockStatus {
  std::atomic<double> measured_hz{0.0};     ///< the latest estimate, 0 without one
  std::atomic<std::uint64_t> empty_count{0};  ///< how often the device ran dry (it played silence)
  std::atomic<std::uint32_t> frames_ahead{0};  ///< always 0 on this platform
  /// The clock-off flag. The writer swaps it, so a change is noticed exactly once.
  std::atomic<bool> off{false};
};

/// The estimator of one output stream; lives on that stream's callback thread only.
class DeviceClock {
 public:
  /// Points kept at most; at 20 ms apart they cover the 5-second fit window.
  static constexpr std::size_t capacity = 252;

  /// `wake` is called from the callback whenever the published `off` flag changes;
  /// it must only store a flag and wake a task.
  DeviceClock(std::uint32_t nominal_hz, ClockStatus& status, std::function<void()> wake = {});

  /// Start of a callback at `now_us` (media clock): takes this callback's point and
  /// answers the rate to render with.
  double begin(std::uint64_t now_us);
  /// End of the callback that handed `frames` to the device: counts them and
  /// publishes the status.
  void finish(std::uint32_t frames);
  /// The device layer's own count of frames taken, when it reports one: a stream that
  /// restarted counts from 0 again, which the next callback treats as a new start.
  void set_frames_total(std::uint64_t frames) noexcept { frames_total_ = frames; }
  /// The device ran dry (it played silence while it waited for frames, as a loaded
  /// machine's late callbacks make it): the time it played through is lost to the
  /// count of frames taken, so the measurement starts again (the rate in use stays)
  /// and the next `finish` publishes one more empty run.
  void ran_dry() noexcept;

  [[nodiscard]] double used_hz() const noexcept { return used_hz_; }
  [[nodiscard]] bool has_measured() const noexcept { return has_measured_; }
  [[nodiscard]] double measured_hz() const noexcept { return measured_hz_; }
  [[nodiscard]] bool off() const noexcept { return off_; }
  [[nodiscard]] std::uint64_t span_us() const noexcept { return span_us_; }
  [[nodiscard]] std::uint64_t frames_total() const noexcept { return frames_total_; }
  [[nodiscard]] std::uint32_t nominal_hz() const noexcept { return nominal_hz_; }

 private:
  void reset_measurement() noexcept;
  void add_point(std::uint64_t now, std::uint64_t frames) noexcept;
  void estimate() noexcept;
  [[nodiscard]] std::pair<double, double> point(std::size_t i) const noexcept {
    return points_[(head_ + i) % capacity];
  }

  bool has_first_ = false;
  std::uint64_t first_us_ = 0;
  bool has_anchor_ = false;
  std::uint64_t anchor_us_ = 0, anchor_frames_ = 0;
  bool has_last_ = false;
  std::uint64_t last_us_ = 0, last_frames_ = 0;
  bool has_measured_ = false;
  double measured_hz_ = 0.0;
  std::array<std::pair<double, double>, capacity> points_{};
  std::size_t head_ = 0, count_ = 0;
  std::uint64_t last_point_us_ = 0;
  std::uint64_t span_us_ = 0;
  double used_hz_;
  std::uint32_t nominal_hz_;
  bool off_ = false;
  std::uint64_t frames_total_ = 0;
  std::uint64_t empty_count_ = 0;
  ClockStatus& status_;
  std::function<void()> wake_;
};

}  // namespace brindlet_voice
