/*
 * Estimates how many frames a second the device really consumes, and turns that into a rate that
 * changes slowly enough for the render to follow. Each callback goes through begin, which adds a
 * point of time against frames handed out so far and returns the rate to use, and then finish,
 * which counts the new frames and publishes the status. The points form a ring covering about five
 * seconds, and a line fitted through them gives the measured rate.
 */
#include "brindlet_voice/clock.hpp"

#include <algorithm>
#include <cmath>

namespace brindlet_voice {
namespace {

constexpr std::uint64_t pause_us = 500'000;
constexpr std::uint64_t settle_us = 50'000;
constexpr std::uint64_t point_every_us = 20'000;
constexpr double window_us = 5'000'000.0;
constexpr double fit_after_us = 150'000.0;
constexpr std::uint64_t judge_after_us = 2'000'000;
constexpr double usable = 0.05;
constexpr double flag_enter = 0.05;
constexpr double flag_leave = 0.04;
constexpr double slew_per_second = 0.06;

}  // namespace

DeviceClock::DeviceClock(std::uint32_t nominal_hz, ClockStatus& status, std::function<void()> wake)
    : used_hz_(static_cast<double>(nominal_hz)), nominal_hz_(nominal_hz), status_(status), wake_(std::move(wake)) {}

// Keeps measured_hz_ and has_measured_, so the last estimate stays in use until a new fit replaces
// it. With span_us_ at zero the off flag also holds its value until two fresh seconds are covered.
void DeviceClock::reset_measurement() noexcept {
  has_first_ = false;
  has_anchor_ = false;
  span_us_ = 0;
  head_ = 0;
  count_ = 0;
}

// Least-squares slope of frames over microseconds, scaled to Hz: 0.048 frames per µs gives 48000.
// Points that all share one time leave den at 0 and the old estimate in place.
void DeviceClock::estimate() noexcept {
  double mean_t = 0, mean_f = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    mean_t += point(i).first;
    mean_f += point(i).second;
  }
  mean_t /= static_cast<double>(count_);
  mean_f /= static_cast<double>(count_);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const double dt = point(i).first - mean_t;
    num += dt * (point(i).second - mean_f);
    den += dt * dt;
  }
  if (den > 0) {
    measured_hz_ = num / den * 1'000'000.0;
    has_measured_ = true;
    span_us_ = static_cast<std::uint64_t>(point(count_ - 1).first - point(0).first);
  }
}

void DeviceClock::add_point(std::uint64_t now, std::uint64_t frames) noexcept {
  std::pair<double, double> p{0.0, 0.0};
  if (!has_anchor_) {
    has_anchor_ = true;
    anchor_us_ = now;
    anchor_frames_ = frames;
  } else {
    p = {static_cast<double>(now - anchor_us_), static_cast<double>(frames - anchor_frames_)};
  }
  if (count_ > 0 && now - last_point_us_ < point_every_us) return;
  if (count_ == capacity) {
    head_ = (head_ + 1) % capacity;
    --count_;
  }
  points_[(head_ + count_) % capacity] = p;
  ++count_;
  while (count_ > 2 && p.first - point(0).first > window_us) {
    head_ = (head_ + 1) % capacity;
    --count_;
  }
  if (p.first - point(0).first >= fit_after_us) estimate();
  last_point_us_ = now;
}

double DeviceClock::begin(std::uint64_t now) {
  const std::uint64_t frames = frames_total_;
  std::uint64_t gap = 0;
  if (has_last_ && (frames < last_frames_ || now < last_us_ || now - last_us_ > pause_us)) {
    // A pause or a restarted stream: the old points no longer describe the device.
    reset_measurement();
  } else if (has_last_) {
    gap = now - last_us_;
  }
  has_last_ = true;
  last_us_ = now;
  last_frames_ = frames;

  if (!has_first_) {
    has_first_ = true;
    first_us_ = now;
  } else if (now - first_us_ >= settle_us) {
    add_point(now, frames);
  }

  const double nominal = static_cast<double>(nominal_hz_);
  const double deviation = nominal > 0 ? std::abs(measured_hz_ / nominal - 1.0) : 1.0;
  const double target = has_measured_ && !off_ && deviation <= usable ? measured_hz_ : nominal;
  // The used rate moves by at most 6 % of nominal per second: a 10 ms gap at 48000 Hz allows 28.8
  // Hz. After a reset gap is 0, so the rate stands still for that callback.
  const double most = static_cast<double>(gap) * nominal * slew_per_second / 1'000'000.0;
  used_hz_ += std::clamp(target - used_hz_, -most, most);

  if (has_measured_ && span_us_ >= judge_after_us) {
    // Two thresholds stop the flag from flickering: at 48000 Hz it sets beyond 2400 Hz of error
    // and clears only at 1920 Hz or less.
    off_ = deviation > (off_ ? flag_leave : flag_enter);
  }
  return used_hz_;
}

void DeviceClock::ran_dry() noexcept {
  ++empty_count_;
  reset_measurement();
}

void DeviceClock::finish(std::uint32_t frames) {
  frames_total_ += frames;
  status_.measured_hz.store(has_measured_ ? measured_hz_ : 0.0, std::memory_order_relaxed);
  status_.empty_count.store(empty_count_, std::memory_order_relaxed);
  status_.frames_ahead.store(0, std::memory_order_relaxed);
  if (status_.off.exchange(off_, std::memory_order_acq_rel) != off_ && wake_) wake_();
}

}  // namespace brindlet_voice
