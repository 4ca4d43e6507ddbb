#pragma once
// The rate controller of one video track: turns the viewer's feedback into the
// sender's bitrate, parity (FEC) share, burst-or-smooth pacing and frame spread.
//
// It cuts the rate at once on congestion (loss parity could not repair, a delay
// above its baseline or still climbing, frames waiting in the host's sender),
// raises it slowly while the path is clean, raises parity quickly on loss and
// lowers it slowly, and runs a small experiment to find out whether smooth pacing
// loses less than bursts on this path. Every change is kept as an `Adaptation`.
//
// The controller has no lock of its own: the session holds its feedback mutex
// around every call. The session loop calls `on_feedback` about every 250 ms.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_netctl/adaptation.hpp"
#include "brindlet_netctl/clock.hpp"

namespace brindlet_netctl {

/// Fixed at construction by the session's media sink.
struct RateSettings {
  Duration frame_interval{};      ///< 1 / max(frames per second, 1)
  std::uint32_t ceiling_kbps = 0; ///< the track's bitrate, lowered to the client's cap
  std::uint32_t floor_kbps = 1;   ///< the lowest video bitrate (at least 1)
  bool adapt_bitrate = true;      ///< when false the bitrate stays at `ceiling_kbps`
  bool fec_enabled = false;       ///< parity may be adapted
  std::uint8_t pacing = 0;        ///< 0 automatic (burst/smooth test), 2 always smooth, else always bursts
  std::uint8_t fec_percent = 0;   ///< configured parity share 0..100 (0 with FEC off)
};

/// What the pacer gets from every feedback.
struct RateOutput {
  double spread = 3.0;        ///< a smoothly paced frame leaves within 1/spread of the frame interval
  std::uint32_t kbps = 0;     ///< video bitrate
  std::uint8_t fec = 0;       ///< parity percent
  bool smooth = false;        ///< frames are paced smoothly rather than sent in bursts
  bool trial = false;         ///< a burst/smooth trial is running
  bool congested = false;     ///< the last feedback showed congestion
};

/// The output as the pacer reads it: a sequence-locked record with one writer
/// (the session loop) and readers on other threads that never block it. The
/// writer makes the sequence number odd, writes `spread`, `kbps`, `fec` and a
/// flags byte (bit 0 `smooth`, bit 1 `trial`, bit 2 `congested`), then stores the
/// number increased by two with release ordering; a reader retries while the
/// number is odd or changed under it.
class RateOutputCell {
 public:
  /// Publishes `out`. One writer at a time.
  void publish(const RateOutput& out);
  /// A consistent copy of the last published output (the defaults before any).
  RateOutput read() const;
  /// Even; grows by two with every publish.
  std::uint64_t sequence() const { return sequence_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> spread_bits_{0x4008000000000000};  // 3.0
  std::atomic<std::uint32_t> kbps_{0};
  std::atomic<std::uint8_t> fec_{0};
  std::atomic<std::uint8_t> flags_{0};
};

/// One feedback sample, built by the session loop from the viewer's reports since
/// the previous call.
struct FeedbackSample {
  std::optional<double> rtt_ms;       ///< round-trip time
  std::optional<double> client_kbps;  ///< what the viewer reports having received
  std::optional<double> sent_kbps;    ///< what the host sent over the same span
  Instant now{};                      ///< time of the sample
  Duration sender_wait{};             ///< longest wait of a frame in the host's sender
  std::uint64_t packets = 0;          ///< packets the viewer accounted for
  std::uint64_t lost = 0;             ///< packets lost among them
  std::uint32_t unrepaired = 0;       ///< frames parity could not repair
};

/// Statistics view of a controller.
struct RateSnapshot {
  std::optional<double> latest_rtt;
  std::vector<Adaptation> adaptations;  ///< oldest first
  RateSettings settings;
  RateOutput output;
  double loss_fast = 0;
  double rate = 0;
};

/// The controller as the session sees it.
class RateControl {
 public:
  virtual ~RateControl() = default;
  /// Folds one feedback sample in and returns the new output.
  virtual RateOutput on_feedback(const FeedbackSample& sample) = 0;
  /// The current output.
  virtual RateOutput output() const = 0;
  /// The settings given at construction.
  virtual const RateSettings& settings() const = 0;
  /// ceil(fast loss average × 100), limited to 0..100.
  virtual std::uint8_t loss_percent() const = 0;
  /// Fills `snapshot` in place, reusing its adaptation list's storage.
  virtual void snapshot_into(RateSnapshot& snapshot) const = 0;
  /// A new snapshot whose adaptation list has room for 16 entries.
  virtual RateSnapshot snapshot() const = 0;
  /// The adaptation with the highest sequence number, if any. The session loop
  /// reports each sequence number once.
  virtual std::optional<Adaptation> latest_adaptation() const = 0;
};

class RateController final : public RateControl {
 public:
  explicit RateController(const RateSettings& settings);

  RateOutput on_feedback(const FeedbackSample& sample) override;
  RateOutput output() const override { return out_; }
  const RateSettings& settings() const override { return settings_; }
  std::uint8_t loss_percent() const override;
  void snapshot_into(RateSnapshot& snapshot) const override;
  RateSnapshot snapshot() const override;
  std::optional<Adaptation> latest_adaptation() const override;

  /// Total kbps of video and parity the controller currently allows.
  double rate() const { return rate_; }
  /// The path's resting round-trip time, once one was seen.
  std::optional<double> baseline_rtt() const { return baseline_rtt_; }

 private:
  struct Cut {
    std::uint8_t reason = 0;
    std::array<double, 3> values{};
  };

  void set_pacing(bool smooth, std::uint8_t reason, std::array<double, 3> values, Instant now);
  void record(AdaptationKind kind, std::uint32_t from, std::uint32_t to, std::uint8_t reason,
              std::array<double, 3> values, Instant now);
  void restart_window(Instant now);

  RateSettings settings_;
  RateOutput out_;

  double rate_ = 0;
  double max_rate_ = 0;
  std::optional<double> baseline_rtt_;
  std::optional<double> latest_rtt_;
  double delay_rise_ = 0;
  double delay_rise_change_ = 0;
  std::uint32_t rise_count_ = 0;
  std::uint32_t climb_count_ = 0;
  std::uint32_t wait_count_ = 0;
  double loss_fast_ = 0;
  double loss_slow_ = 0;
  double loss_peak_ = 0;
  std::optional<double> cut_basis_;
  bool random_loss_ = false;
  double probe_loss_ = 0;
  std::optional<Instant> probe_since_;
  double probe_reference_ = 0;
  std::uint64_t probe_sent_ = 0;
  std::uint64_t probe_lost_ = 0;
  std::optional<Instant> low_loss_since_;
  std::optional<Instant> last_feedback_;
  std::optional<Instant> last_cut_;
  std::optional<Instant> no_raise_before_;
  std::optional<Instant> clean_since_;
  std::optional<Instant> fec_raised_at_;
  std::optional<Instant> fec_lowered_at_;
  std::optional<Instant> spread_changed_at_;
  std::optional<Instant> spread_raised_at_;
  std::uint8_t test_state_ = 0;
  std::optional<double> burst_loss_;
  std::optional<double> smooth_loss_;
  std::optional<Instant> window_start_;
  std::uint64_t window_sent_ = 0;
  std::uint64_t window_lost_ = 0;
  std::optional<Instant> hold_until_;
  Duration burst_retry_interval_;
  Duration smooth_check_interval_;
  std::optional<Instant> next_burst_test_;
  std::optional<Instant> smooth_since_;
  std::optional<Instant> next_smooth_check_;
  std::vector<Adaptation> adaptations_;
  std::uint64_t sequence_ = 1;
};

/// One subscriber of a shared video encoding, for `lagging_subscribers`.
struct SubscriberRate {
  std::int32_t rate = 0;  ///< its rate
  std::int32_t cap = 0;   ///< its cap; 0 or less means none
  bool capped = false;    ///< the cap is what holds it
};

/// For each subscriber of one shared encoding, whether it lags behind the others
/// enough to deserve an encoding of its own. `lines` is the picture's height;
/// `reference_rate` is the rate a 1080-line picture deserves and `minimum_rate`
/// the least threshold.
std::vector<bool> lagging_subscribers(std::span<const SubscriberRate> subscribers, std::int32_t lines,
                                      std::int32_t reference_rate, std::int32_t minimum_rate);

}  // namespace brindlet_netctl
