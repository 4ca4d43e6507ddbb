// `SessionStats`: the session runner's receiver reports and statistics. After
// every receiver report tick it takes the picture counters the video and
// render threads keep, adds the reassembler's progress since the previous
// report, and fills the `ReceiverReport` for the host's rate control; about
// once a second it turns what it accumulated into the `stats` event, and,
// while the statistics overlay is on, into the overlay text the render thread
// draws. It also keeps the picture's arrival jitter and the host's sending
// and timing figures that the overlay shows.
//
// Counters of other threads are taken (read and zeroed in one exchange), so
// every count lands in exactly one report or event.
//
// Threading: the net thread alone; the overlay text is handed over under its
// mutex in `StatsCounters`, which is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp/reassembly.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// The reassembler's running counters, as the report reads them.
struct ReceptionCounters {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint64_t completed = 0;
  std::uint64_t abandoned = 0;
  std::uint64_t keyframes = 0;
  std::uint32_t newest_unit = 0;  ///< the newest delivered unit's number
};

/// The reception figures a report carries, from the reassembler's counters.
[[nodiscard]] ReceptionCounters reception_counters(const brindlet_msp::reassembly::Counters& c) noexcept;

/// The host's figures the overlay shows, from its timing message (µs).
struct HostTimes {
  double capture_us = 0;
  double encode_us = 0;
  double send_us = 0;  ///< both send parts
};

/// What the overlay text is built from besides the `stats` event.
struct OverlayFacts {
  std::string route;  ///< the route label ("lan", "relay", ...)
  bool sealed = false;
  double capture_to_glass_max_ms = 0;
  HostTimes host;
  double jitter_us = 0;
  std::string host_sending;  ///< the host-sending line; empty before the first status
};

/// The overlay's text: four lines (route and reception; decode and present;
/// sound; host and network) and the host-sending line without a line break.
std::string overlay_text(const Event::Stats& stats, const OverlayFacts& facts);

/// The host-sending line of one sending status: "host sending {rate} of
/// {allowed} kbps · fec {n}% smooth|burst · loss {x.xx}%" and " · {text}"
/// when the status carries a text.
std::string host_sending_line(const brindlet_msp::SendingStatus& status);

/// The round trip a receiver report tells: on a QUIC carrier the
/// connection's own estimate, otherwise the newest clock sample's round trip
/// when that sample is valid, otherwise none.
std::optional<std::uint64_t> report_round_trip_us(std::optional<std::chrono::nanoseconds> quic,
                                                  std::optional<std::uint64_t> clock_sample_us);

class SessionStats {
 public:
  static constexpr std::uint64_t stats_period_us = 1'000'000;

  /// `start_us`: the session's set-up on the Player clock; `route` and
  /// `sealed`: the overlay's route words.
  SessionStats(StatsCounters& shared, std::uint64_t start_us, std::string route, bool sealed);

  /// One unit completed from datagrams: its first packet's arrival (Player
  /// clock) and its header's host time; a host time of 0 is not counted.
  void on_unit(std::uint64_t first_arrival_us, std::uint64_t host_time_us);
  double jitter_us() const { return jitter_us_; }

  /// One receiver report at `now_us`: the picture counters taken, the round
  /// trip (nothing: none known) stored in `StatsCounters`, the reassembler's
  /// progress since the previous report added to the accumulators, and the
  /// report to send.
  ReceiverReport report(std::uint16_t video_track, const ReceptionCounters& counters, std::optional<std::uint64_t> rtt_us,
                        std::uint64_t now_us);

  /// Right after a report: the `stats` event when a second has passed since
  /// the last one (the accumulators zeroed, the overlay text published while
  /// the overlay is on), else nothing.
  std::optional<Event::Stats> stats(std::uint64_t now_us);

  /// A host sending status body (control kind 8): the host-sending line is
  /// rebuilt; one that does not read leaves it as it was.
  void on_sending_status(std::span<const std::uint8_t> body);
  /// A host timing body (control kind 12): the host's figures replaced; one
  /// that does not read is dropped.
  void on_host_timing(std::span<const std::uint8_t> body);
  const std::string& host_sending() const { return host_sending_; }

  /// Times the overlay text was built (tests: an overlay that is off builds none).
  std::uint64_t overlay_builds() const { return overlay_builds_; }

 private:
  struct Accumulated {
    std::uint64_t bytes = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t abandoned = 0;
    std::uint64_t dropped_pictures = 0;
    double decode_sum_us = 0;
    std::uint64_t decode_count = 0;
    double present_sum_us = 0;
    std::uint64_t present_count = 0;
  };

  StatsCounters& shared_;
  std::string route_;
  bool sealed_;
  std::uint64_t last_report_us_;
  std::uint64_t last_stats_us_;
  ReceptionCounters previous_{};
  Accumulated acc_{};
  std::optional<std::uint64_t> rtt_us_;
  double jitter_us_ = 0;
  std::optional<std::int64_t> previous_transit_;
  HostTimes host_times_{};
  std::string host_sending_;
  std::string overlay_;
  std::uint64_t overlay_builds_ = 0;
};

}  // namespace brindlet_player::net
