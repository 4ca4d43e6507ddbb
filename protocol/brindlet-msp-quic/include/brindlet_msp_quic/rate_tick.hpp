// The session's rate tick: every 250 ms the session loop measures what each of
// its open video tracks sent since the last tick, hands the track's rate
// controller a `RateReport`, publishes the controller's decision in the
// track's `DecisionCell` (where the sink and the pacer read it), writes the
// session's total send rate into the connection's rate record, and tells the
// program (`Stats` on every tick, `Decision` when bitrate, FEC or pacing mode
// changed) and the client (`TrackReport`, kind 8, when the controller's export
// is renewed; `TimingReport`, kind 12, at most once a second).
//
// The tick runs on the session's runtime, inside the loop; it holds a track's
// own mutex only from building the report to the end of the controller calls,
// and never together with the session's tracks lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_netctl/controller.hpp"
#include "brindlet_msp_quic/rate_report.hpp"
#include "brindlet_msp_quic/video_track.hpp"

namespace brindlet_msp_quic::session {

struct SessionShared;

/// Where the tick's messages go: the program's events and the client's
/// control frames. Each is tried without waiting by its owner.
struct TickOutputs {
  std::function<void(const std::string& track, const RateReport& report, std::uint8_t report_byte)> stats;
  std::function<void(const std::string& track, const Decision& decision)> decision;
  std::function<void(std::uint8_t kind, std::span<const std::uint8_t> body)> frame;
};

/// Kinds of the two report frames.
inline constexpr std::uint8_t track_report_kind = 8;
inline constexpr std::uint8_t timing_report_kind = 12;
/// The longest adaptation text a `TrackReport` carries.
inline constexpr std::size_t max_report_text = 200;

/// The `TrackReport` body (22 + n bytes) of track `number` from the
/// controller's export; nothing when `text` is longer than 200 bytes.
std::optional<std::vector<std::uint8_t>> track_report(std::uint16_t number, const brindlet_netctl::RateSnapshot& export_,
                                                      std::string_view text);

/// The figures of one `TimingReport`.
struct TimingFigures {
  bool partial = false;
  std::uint32_t frames = 0;
  std::uint64_t elapsed_ms = 0;
  sink::SumMaxCount::Taken encode_wait, encode, first_send, send_span;
};
/// The 42-byte `TimingReport` body of track `number`.
std::array<std::uint8_t, 42> timing_report(std::uint16_t number, const TimingFigures& figures);

/// The loop's per-track rate state and the tick itself (see the file comment).
class RateTick {
 public:
  using Clock = std::chrono::steady_clock;

  /// Runs one tick over the session's open video tracks at `now`.
  /// `connection_rtt_ms`: the QUIC connection's smoothed (else latest)
  /// round-trip time; nothing on a carrier.
  void tick(SessionShared& session, std::optional<double> connection_rtt_ms, const TickOutputs& out,
            Clock::time_point now = Clock::now());

  /// Runs one tick at `now` with the round-trip time the session's link
  /// reports (`binding::Link::round_trip`), in ms; none without a binding.
  void tick(SessionShared& session, const TickOutputs& out, Clock::time_point now = Clock::now());

  /// Tracks that have a state (for tests).
  std::size_t tracks() const { return states_.size(); }

 private:
  struct TrackRateState {
    brindlet_netctl::RateSnapshot exported;
    Clock::time_point last_tick{};
    std::uint64_t previous_bytes = 0;
    std::uint64_t previous_packets = 0;
    Clock::time_point last_export{};
    std::uint64_t export_sequence = 0;
    Clock::time_point last_timing{};
    std::optional<Decision> last_decision;
  };
  std::map<std::uint16_t, TrackRateState> states_;
  /// Whether a total was ever written: once the last track closes, the total
  /// goes back to 0 rather than staying at the last tracks' rate.
  bool wrote_total_ = false;
};

}  // namespace brindlet_msp_quic::session
