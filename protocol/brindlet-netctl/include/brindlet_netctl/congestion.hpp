#pragma once
// The QUIC congestion window of a media connection.
//
// Media leaves at the rate the rate controller allows, paced by the media sink
// itself, so the transport's window must only be large enough never to be the
// bottleneck: it is derived from the media send rate and the round-trip time
// (twice the bytes the media puts on the path in one round trip, never less than
// 2 MiB) instead of being probed for, and losses the transport detects are only
// counted, never shrink it.
//
// The transport currently in use cannot take a custom controller, so the QUIC
// code reads `PacedController::window` for its own limits and feeds the
// controller the transport's acknowledgement RTT and loss events through the
// operations below, which mirror a pluggable controller's slots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace brindlet_netctl {

/// The minimum and initial window in bytes (2 MiB).
inline constexpr std::uint64_t min_congestion_window = 2'097'152;

/// One record per connection family, shared by the factory, every controller it
/// builds and the session's media senders. Every field is updated atomically, so
/// senders on other threads may change the rate while the transport reads it.
struct SharedSendRate {
  /// Media send rate of the connection in bytes per second.
  std::atomic<std::uint64_t> bytes_per_second{0};
  /// Total bytes the transport declared lost; only grows.
  std::atomic<std::uint64_t> lost_bytes{0};
  /// Congestion events the transport reported; only grows.
  std::atomic<std::uint64_t> loss_events{0};

  /// A video sender's share of the rate: kbps × 125 × (100 + fec percent) / 100.
  static std::uint64_t share_of(std::uint32_t kbps, std::uint8_t fec_percent);
  /// Adds a starting sender's share.
  void add(std::uint64_t share);
  /// Takes a stopping sender's share away, never below 0.
  void remove(std::uint64_t share);
};

/// Round-trip figures of the transport's estimator at an acknowledgement.
struct RttEstimate {
  std::optional<std::chrono::nanoseconds> smoothed;  ///< absent until the first smoothed value
  std::chrono::nanoseconds latest{};                 ///< the latest sample
};

/// What the controller reports as its metrics.
struct CongestionMetrics {
  std::uint64_t window = 0;                         ///< the current window
  std::optional<std::uint64_t> slow_start_threshold;  ///< always absent
  std::optional<std::uint64_t> pacing_rate;           ///< always absent
};

/// The congestion window of one connection.
class PacedController {
 public:
  /// A controller on `shared` with the initial 50 ms round-trip time.
  explicit PacedController(std::shared_ptr<SharedSendRate> shared);

  /// A packet was sent: nothing to do.
  void on_packet_sent(std::uint64_t /*bytes*/) {}
  /// A packet was acknowledged: the window follows the estimator's smoothed RTT,
  /// or its latest sample while no smoothed value exists.
  void on_ack(const RttEstimate& rtt);
  /// End of a batch of acknowledgements: nothing to do.
  void on_ack_batch_end() {}
  /// A congestion event: the lost bytes and the event are counted in the shared
  /// record; the window does not shrink.
  void on_congestion_event(std::uint64_t lost_bytes);
  /// Bytes declared lost within a congestion event already counted: the bytes
  /// are counted, the event is not counted again.
  void on_lost_bytes(std::uint64_t lost_bytes);
  /// The path MTU changed: nothing to do.
  void on_mtu_changed() {}
  /// The current window: max(2 × rate × rtt, 2 MiB), with rate read once.
  std::uint64_t window() const;
  /// The metrics: the current window, no slow-start threshold, no pacing rate.
  CongestionMetrics metrics() const;
  /// A new controller on the same shared record with the same RTT.
  std::unique_ptr<PacedController> clone() const;
  /// The initial window (2 MiB).
  static constexpr std::uint64_t initial_window() { return min_congestion_window; }

  /// The round-trip time the window is computed with.
  std::chrono::nanoseconds rtt() const { return rtt_; }
  const std::shared_ptr<SharedSendRate>& shared() const { return shared_; }

 private:
  std::shared_ptr<SharedSendRate> shared_;
  std::chrono::nanoseconds rtt_;
};

/// Builds the controller of every connection of one family on one shared record.
class PacedControllerFactory {
 public:
  explicit PacedControllerFactory(std::shared_ptr<SharedSendRate> shared) : shared_(std::move(shared)) {}
  /// A new controller with a new reference to the shared record and a 50 ms RTT.
  std::unique_ptr<PacedController> build() const { return std::make_unique<PacedController>(shared_); }
  const std::shared_ptr<SharedSendRate>& shared() const { return shared_; }

 private:
  std::shared_ptr<SharedSendRate> shared_;
};

}  // namespace brindlet_netctl
