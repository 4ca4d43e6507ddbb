#pragma once
// The per-session media driver: from the admitted viewer's first request until the
// session ends it carries the session's requests to the track table, answers
// refusals, keeps the picture in a tier the path can carry, feeds the bitrate
// budget once a second and reports what it does as JSON events.
//
// `MediaDriver` is the driver's state and its steps (start, one request, one tick,
// end), each finished without waiting; `run_media_session` drives those steps on the
// host's single-threaded runtime from the session's request channel and a 1000 ms
// timer until the session ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_media_host/control_sender.hpp"
#include "brindlet_media_host/requests.hpp"
#include "brindlet_media_host/settings.hpp"
#include "brindlet_media_host/status.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_netctl/clock.hpp"
#include "brindlet_pipeline/video_family.hpp"

namespace brindlet_media_host {

/// The session's end reason, shared with the session: 255 while it runs, else an
/// `EndReason` index; and whether the viewer said goodbye before it ended.
struct SessionState {
  std::mutex mutex;
  std::uint8_t end_reason = 255;
  bool goodbye = false;
  void set_ended(brindlet_pipeline::EndReason reason) {
    std::lock_guard lock(mutex);
    end_reason = static_cast<std::uint8_t>(reason);
  }
};

/// The close code sent with the close frame for a session that ended for `reason`.
std::uint8_t close_code(brindlet_pipeline::EndReason reason) noexcept;

/// Whether the viewer's address `ip` (IPv4 or IPv6 text) is not on a local network:
/// false for 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, ::1, fe80::/10 and
/// fc00::/7 (but fd7a:115c:a1e0::/48 is the internet), ::ffff:a.b.c.d as its IPv4
/// part; true otherwise, 100.64/10 included. Text that is no address counts as the
/// internet.
bool path_internet(const std::string& ip);

/// The clocks the driver reads; tests give their own.
struct DriverClock {
  std::function<brindlet_netctl::Instant()> now = [] { return std::chrono::steady_clock::now(); };
  /// Whole seconds since 1970 (0 before).
  std::function<brindlet_netctl::WallSeconds()> wall_seconds;
  /// Microseconds since 1970 (0 before).
  std::function<std::uint64_t()> wall_us;
  /// The media clock for status records.
  brindlet_pipeline::MediaClock media_us = nullptr;
  /// The system clocks.
  static DriverClock system();
};

/// What the sessions task hands the driver of one admitted session.
struct Handover {
  brindlet_pipeline::SessionId session;
  std::shared_ptr<ControlSender> sender;
  std::optional<std::uint32_t> relay_cap_kbps;  ///< the relay's cap, when the session goes through one
  std::shared_ptr<SessionState> state;
  std::shared_ptr<TrackTable> table;
  OfferedTracks offered;
  std::vector<brindlet_msp::Subscribe> subscribe_params;  ///< the tracks listed at the join
  bool session_flag = false;  ///< its inverse is handed to the budget with every picture description
  brindlet_msp::Hello hello;
  std::shared_ptr<const MediaSettings> settings;
  SessionEventSink sink;
  std::string peer_ip;  ///< the viewer's IP address as text
};

/// The picture tier counters, all reset by every successful move.
struct TierCounters {
  std::optional<std::uint64_t> shed_last;
  std::uint32_t shed_run = 0;
  std::uint32_t slow_run = 0;
  std::uint64_t behind_last = 0;
  bool clean_had_stats = false;
  std::uint64_t clean_total = 0;
  std::optional<brindlet_netctl::Instant> clean_since;
};

/// What one tick learned for the tier supervision.
struct TickInputs {
  bool stats_present = false;
  std::uint64_t dropped_total = 0;
  bool encoder_limited = false;
  bool holds_back = false;
  std::uint64_t client_behind = 0;
};

class MediaDriver {
 public:
  MediaDriver(Handover handover, DriverClock clock = DriverClock::system());

  /// The start: publishes pending events, fits the initial tier, classifies the
  /// path, describes the picture to the budget and sets the counters.
  void start();
  /// Main loop step 1: when the session ended elsewhere, closes it with its code;
  /// true when the driver must end.
  bool ended_elsewhere();
  /// Handles one request; true when the driver must end (never, today: an `End`
  /// command is seen at the next `ended_elsewhere`).
  bool handle(const MediaRequest& request);
  /// Every sender is gone: the session ends in the table with `TransportLost`
  /// (nothing is sent to the viewer).
  void channel_closed();
  /// The once-a-second tick; true when the driver must end.
  bool tick();
  /// The end: drops the session from the table if it is still there, removes it
  /// from the budget and publishes the last events.
  void finish();

  // What the driver holds, for its observers.
  const std::string& video_track() const { return video_track_; }
  const brindlet_pipeline::VideoTierConfig& video_settings() const { return video_settings_; }
  const std::string& label() const { return label_; }
  bool internet() const { return path_internet_; }
  std::uint32_t budget_cap_kbps() const { return budget_cap_kbps_; }
  const std::set<std::string>& shifted() const { return shifted_; }
  const TierCounters& counters() const { return counters_; }
  std::uint32_t limit_flags() const { return limit_flags_; }
  std::uint32_t limit_kbps() const { return limit_kbps_; }

 private:
  void emit(StatusObject object) const;
  void publish();
  void describe_to_budget(const brindlet_pipeline::VideoTierConfig& picture);
  Wish wish_from(const brindlet_msp::Subscribe* params) const;
  void set_limits();
  bool apply_move(const std::optional<MovedTrack>& moved);
  std::optional<MovedTrack> move_to(const std::string& tier, const std::string& reason);
  std::string current_tier() const;
  bool on_video_tier() const;

  void on_subscribe(const request::Subscribe& r);
  void on_unsubscribe(const request::Unsubscribe& r);
  void on_command(const SessionCommand& c);
  void on_records(const request::Records& r);
  void on_audio(const request::Audio& r);
  void error_event(std::string_view stage, const std::optional<std::string>& track, const std::string& message) const;
  void wish_fit();

  TickInputs feed_budget(brindlet_netctl::Instant now, const SessionSnapshot& snap, const VideoTrackState& video);
  /// Tier supervision; true when the session was ended as too slow.
  bool supervise_tier(const TickInputs& in, brindlet_netctl::Instant now);
  /// Moves the picture to the same tier in the codec the viewer asked for (when it
  /// lists that codec as decodable), or in one it decodes when the current codec is
  /// not among them.
  void keep_codec(const TierSteps& tiers);
  /// Adds `tier` and every tier below it to the session's offer.
  void offer_ladder(const TierSteps& tiers, const std::string& tier);
  void stats_event(const SessionSnapshot& snap, const VideoTrackState& video, brindlet_netctl::Instant now);
  void end_with(brindlet_pipeline::EndReason reason, std::uint8_t code);

  Handover h_;
  DriverClock clock_;
  std::string video_track_;
  brindlet_pipeline::VideoTierConfig video_settings_;
  brindlet_pipeline::VideoTierConfig wanted_settings_;
  std::string label_;
  bool path_internet_ = true;
  bool direct_flag_ = true;
  std::set<std::string> shifted_;
  Wish wish_;
  std::optional<std::uint32_t> relay_cap_;
  /// The codec the viewer's first picture subscription asked for.
  std::optional<std::string> asked_codec_;
  std::uint32_t limit_flags_ = 0;
  std::uint32_t limit_kbps_ = 0;
  std::uint32_t budget_cap_kbps_ = 0;
  std::optional<brindlet_pipeline::control::Budget> last_budget_control_;
  brindlet_netctl::Instant started_at_{};
  brindlet_netctl::Instant last_tick_at_{};
  std::uint64_t last_bytes_ = 0;
  std::uint64_t last_frames_ = 0;
  TierCounters counters_;
  std::vector<brindlet_pipeline::PipelineStats> stats_scratch_;
};

/// Runs the driver of one session on `io` until the session ends, then calls
/// `done`. The first tick runs at once, then every 1000 ms; requests are handled
/// as they arrive.
void run_media_session(boost::asio::io_context& io, Handover handover, RequestReceiver requests,
                       std::function<void()> done, DriverClock clock = DriverClock::system());

}  // namespace brindlet_media_host
