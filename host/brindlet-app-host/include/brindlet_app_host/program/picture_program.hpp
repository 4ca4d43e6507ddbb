// The program's two picture operations: following the fastest display among the
// people watching (the picture rate never exceeds what any watcher's display
// shows) and bringing what the host publishes about its picture and its rewind in
// line with the plan and the settings. Both take the program's locks one at a
// time and never hold one across another, in the order each names.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/program/picture_refresh.hpp"

#include <brindlet_model/enums.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_app_host {

/// The live sessions as the display-rate follower reads them. The sessions table
/// implements it over its live sessions, under the program state mutex.
class LiveDisplays {
 public:
  virtual ~LiveDisplays() = default;
  /// The highest display refresh rate among the live sessions (a session whose
  /// display rate is not known counts as 0); 0 when there are none.
  virtual std::uint32_t fastest_display_hz() const = 0;
};

/// What the display-rate follower works on.
struct DisplayFollower {
  const LiveDisplays& sessions;
  std::shared_mutex& plan_lock;
  PicturePlan& plan;
  /// Hands the encoder probe the largest picture and the rate; empty when the probe
  /// thread is not running.
  std::function<void(std::pair<std::uint32_t, std::uint32_t>, std::uint32_t)> probe_set_size;
  /// The program's picture refresh (`refresh_picture`).
  std::function<void()> refresh_picture;
  /// Under the track table's mutex, lets the `video` family rebuild for the plan
  /// (its tiers replaced by the plan's first).
  std::function<void(const PicturePlan&)> maintain_video;
};

/// Called when a watcher joins or leaves: sets the plan's `watching_hz` to the
/// fastest display watching and recomputes the plan. When the rate changed, logs
/// "picture at {} fps ({} kbps): the fastest display watching is {} Hz" (info,
/// target "host"), tells the probe, refreshes the picture and maintains the video
/// family, in that order, with no lock held. Answers whether the rate changed.
bool follow_fastest_display(const DisplayFollower& follower);

/// The rewind buffer's configuration: the track it keeps (none: nothing), how many
/// seconds, whether rewind is on, whether the owner's own keeping records, whether
/// sound is kept, and the kept track's tier in the other codecs the host sends
/// (`PicturePlan::codec_variants`), kept while people watch them.
struct RewindConfig {
  std::optional<std::string> track;
  std::uint64_t seconds = 0;
  bool on = false;
  bool recording = false;
  bool sound = false;
  std::vector<std::string> variants;
  bool operator==(const RewindConfig&) const = default;
};

/// The rewind buffer as the picture refresh sets it up; an implementation guards
/// its configuration with its own mutex.
class RewindBuffer {
 public:
  virtual ~RewindBuffer() = default;
  virtual RewindConfig config() const = 0;
  /// Replaces the configuration; the buffer re-sizes what it keeps.
  virtual void replace(RewindConfig config) = 0;
};

/// The executor's command to re-set the rewind for a new kept size.
struct UpdateRewind {
  std::optional<PictureSize> size;  ///< none when nothing can be kept
  std::vector<std::string> never_recorded;
  std::int64_t length_s = 0;
  bool on = false;
  bool clips = false;
  brindlet_model::BeforeJoined before_joined = brindlet_model::BeforeJoined::Nobody;
  bool recording = false;
  bool operator==(const UpdateRewind&) const = default;
};

/// The settings the picture refresh reads, under the settings mutex.
struct PictureSettings {
  bool hdr = false;          ///< unset counts as off
  bool full_colour = false;  ///< unset counts as off
  bool send_sound = true;    ///< unset counts as on
};

/// What the picture refresh works on.
struct PictureRefresher {
  std::shared_mutex& plan_lock;
  const PicturePlan& plan;
  HostModelService& model;
  /// Reads the settings under the settings mutex.
  std::function<PictureSettings()> settings;
  /// The rewind service's memory limit in bytes.
  std::uint64_t memory_limit = 0;
  /// The system version whose capture shows HDR, none when this computer cannot
  /// capture HDR (this build's capture never can).
  std::optional<std::uint32_t> capture_major;
  /// Queues the rewind update for the executor.
  std::function<void(UpdateRewind)> queue_update_rewind;
  /// Rebuilds the `host` domain's value from the host state; empty: the model
  /// service's own refresh.
  std::function<void()> refresh_model;
  /// None when the program has no rewind buffer.
  RewindBuffer* rewind_buffer = nullptr;
};

/// Brings the published picture limits, the effective `hdr` and `full_colour`, the
/// rewind sizes with the size kept and the rewind buffer's configuration in line
/// with the plan and the settings. Takes, one after another, the plan's read lock,
/// the model mutex, the settings, the model mutex, the settings and the rewind
/// buffer. The rewind is re-set through the executor only when the kept size changed.
void refresh_picture(const PictureRefresher& refresher);

}  // namespace brindlet_app_host
