#pragma once
// The media track families' shared machinery and the video family.
//
// A media family runs pipelines (one runner each, Part of the runner module) that are
// shared by every session watching the same track: the first open starts the pipeline,
// every further open attaches one more subscriber slot, the last close stops it. The
// family turns the sessions' controls into the pipeline's shared wishes (key frame,
// refresh range, target bitrate, FEC share, pause), keeps a pipeline running for the
// rewind keeper when it keeps the track, and hands what its runners report back to the
// track table when polled. `MediaFamilyBase` holds all of that; `VideoFamily` adds the
// video tiers (one pipeline per tier, fitted from the tier configuration) and the
// holds-back arbitration between a tier's subscribers; `AudioFamily` (audio_family.hpp)
// adds the one sound pipeline.
//
// Every operation runs on the caller's thread with the track table's lock held; the
// family has no lock or thread of its own and reaches its runners only through their
// shared state (atomics, and one runner lock at a time).

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/tiers.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

/// The session id of the rewind keeper's subscriber slot.
inline constexpr std::uint64_t kKeeperSession = ~std::uint64_t{0};

/// The next pipeline id of the process (1, 2, 3, ...), shared by the video and audio
/// families. Any thread.
std::uint32_t next_pipeline_id();

/// The chain name of a pipeline: the track text with every "." replaced by "-",
/// followed by the id ("video.main", 7 → "video-main7"; "audio", 4 → "audio4").
std::string chain_name(const TrackName& track, std::uint32_t id);

/// One subscriber slot's queue figures, as the statistics report them.
struct QueueStats {
  std::uint64_t session = 0;
  std::uint64_t count = 0;          ///< units delivered
  std::uint64_t total_full = 0;     ///< units the session's queue refused
  std::uint64_t total_dropped = 0;  ///< units the ring could not take
  std::uint64_t occupancy = 0;      ///< units waiting in the ring
  std::uint64_t mean_us = 0;        ///< mean time inside the sink's send
  std::uint64_t last_us = 0;        ///< longest time inside the sink's send
  std::uint8_t slot = 0;
  bool paused = false;
  bool ended = false;
};

/// One stage's figures in the statistics.
struct StageStats {
  PipelineStage stage = PipelineStage::Idle;
  std::uint64_t runs = 0;
  std::uint64_t mean_us = 0;  ///< busy time ÷ runs, 0 without runs
  std::uint64_t max_us = 0;
  std::uint64_t cpu_per_run = 0;  ///< CPU × 1000 ÷ runs, 0 without runs
};

/// What stats reports for one pipeline.
struct PipelineStats {
  explicit PipelineStats(TrackName t) : track(t) {}
  TrackName track;
  std::vector<QueueStats> queues;
  std::optional<PipelineStop> last_stop;
  std::vector<StageStats> stages;  ///< nine, in `PipelineStage` order
  std::optional<TransitionCause> last_cause;
  std::uint64_t pictures = 0;
  std::uint64_t key_pictures = 0;
  std::uint64_t bytes = 0;
  std::uint64_t no_frame = 0;
  std::uint64_t transient_errors = 0;
  std::uint64_t queue_full = 0;     ///< the queues' refused totals
  std::uint64_t queue_dropped = 0;  ///< the queues' dropped totals
  std::uint32_t live_slots = 0;     ///< slots starting or running
  std::uint32_t active_slots = 0;   ///< of those, not paused
  std::uint32_t ended_slots = 0;
  std::uint32_t restarts = 0;
  std::uint32_t generation = 0;
  std::uint32_t target_kbps = 0;
  bool struggling = false;
  RunnerState state = RunnerState::Starting;
};

/// A handle on a pipeline's key-frame flag, given to the rewind keeper. Any thread;
/// dropping it drops only the handle.
class KeyFrameHandle {
 public:
  explicit KeyFrameHandle(std::weak_ptr<Runner> runner) : runner_(std::move(runner)) {}
  /// Asks the pipeline for a key frame (nothing when it has ended).
  void request() const {
    if (auto r = runner_.lock()) r->request_key_frame();
  }

 private:
  std::weak_ptr<Runner> runner_;
};

/// One subscription from the past, served by the keeper. Dropping it ends the
/// subscription and releases its outlet.
class PastSubscription {
 public:
  virtual ~PastSubscription() = default;
  /// Asks the keeper for a fresh key frame for this subscription.
  virtual void key() = 0;
};

/// The keeper's answer to an open from the past.
struct PastStart {
  std::unique_ptr<PastSubscription> handle;
  TrackMedia media;
  std::uint64_t from_us = 0;  ///< the starting point the keeper took
};

/// The rewind keeper as the media families see it: which tracks it keeps, the sink its
/// subscriber slot writes a kept track into, and subscriptions from the past. Called
/// under the track table's lock; never waits.
class Rewind {
 public:
  virtual ~Rewind() = default;
  /// Whether the keeper keeps recent media of `track`.
  [[nodiscard]] virtual bool keeps(const TrackName& track) const = 0;
  /// Every track the keeper wants kept.
  [[nodiscard]] virtual std::vector<TrackName> kept_tracks() const = 0;
  /// Starts keeping `track`: answers the sink the pipeline's keeper slot writes into.
  [[nodiscard]] virtual std::unique_ptr<SubscriberSink> attach(const TrackName& track, const TrackMedia& media,
                                                               KeyFrameHandle key) = 0;
  /// The kept track's media changed.
  virtual void media_changed(const TrackName& track, const TrackMedia& media) = 0;
  /// Opens a subscription from `at` microseconds into `outlet`, or refuses.
  [[nodiscard]] virtual std::expected<PastStart, Refusal> open_past(SessionId session, const TrackName& track,
                                                                    Outlet outlet, std::uint64_t at,
                                                                    PastAllowance allowance) = 0;
};

/// One entry handed to the holds-back decision: a subscriber with a positive wish or
/// budget.
struct HoldsBackEntry {
  std::int32_t bitrate_kbps = 0;
  std::int32_t budget_kbps = 0;
  bool limit_only = false;
  bool operator==(const HoldsBackEntry&) const = default;
};

/// The stream budget's holds-back decision: for two or more entries (in session order),
/// the pipeline's height class, its scaled rate and the scale, answers one flag per
/// entry: set when that subscriber's rate holds the shared pipeline back. Must not wait.
using HoldsBackDecision = std::function<std::vector<bool>(std::span<const HoldsBackEntry> entries,
                                                          std::uint32_t height_class, std::uint32_t scaled_rate,
                                                          std::uint32_t scale)>;

/// What one subscribed session asked of a shared pipeline (all zero when it subscribes).
struct SubscriberControl {
  std::int32_t bitrate_kbps = 0;  ///< wished bitrate, 0 = none
  std::int32_t budget_kbps = 0;   ///< budget, 0 = none
  bool limit_only = false;        ///< the budget only lowers the wish
  std::uint8_t fec_percent = 0;   ///< 0..100
  bool holds_back = false;        ///< last holds-back flag
};

/// Inputs of the holds-back decision for one pipeline.
struct Arbitration {
  std::uint32_t enabled = 0;
  std::uint32_t height_class = 0;
  std::uint32_t scaled_rate = 0;
  std::uint32_t scale = 1000;
};

/// The arbitration values of a tier of height `h` under a main tier of height `ref_height`
/// and bitrate `base_kbps`: the height class (the main height's class capped by the
/// tier's) and the main bitrate scaled to a 1080-line picture.
Arbitration tier_arbitration(std::uint32_t ref_height, std::uint32_t base_kbps, std::uint32_t h);

/// A subscriber's share of a pipeline's target bitrate: the budget (or the smaller of
/// wish and budget with limit_only) when there is a budget, else the wish. Pure.
std::int32_t subscriber_value(const SubscriberControl& c);

/// One running pipeline of a media family.
struct PipelineEntry {
  std::any settings;  ///< the chain's settings (`VideoTierConfig`, `ChainConfig`)
  Arbitration arbitration;
  std::shared_ptr<Runner> runner;
  std::map<std::uint64_t, SubscriberControl> subscribers;
  bool keeper_attached = false;
};

/// What a media family is built from.
struct MediaFamilyParts {
  RunnerConfig runner_template = RunnerConfig::video();  ///< cloned per pipeline
  /// Starts each pipeline's workers (production: `thread_launcher` of the chain kind).
  WorkerLauncher launcher;
  std::shared_ptr<Rewind> keeper;  ///< none when rewind is not available
  HoldsBackDecision holds_back;    ///< none: nobody is ever said to hold back
  /// Called on a runner's thread whenever one of the family's pipelines queues an
  /// event (a state change, a failure), so the owner can poll the family soon rather
  /// than on its next tick. Must not block; none: events wait for the next poll.
  std::function<void()> on_event;
};

/// The mechanisms the video and audio families share. Subclasses say how a pipeline of
/// a track starts, what media it carries and which outlet class it takes.
class MediaFamilyBase : public TrackFamily {
 public:
  /// Tells every running pipeline to stop (their threads end by themselves).
  ~MediaFamilyBase() override;
  std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                          Outlet outlet) override;
  std::expected<PastOpen, Refusal> open_past(const SessionRights& rights, const TrackName& track, Outlet outlet,
                                             std::uint64_t at, PastAllowance allowance) override;
  void close(SessionId session, const TrackName& track) override;
  void control(SessionId session, const TrackName& track, const MediaControl& control) override;
  bool has_subscriber(SessionId session, const TrackName& track) const override;
  void poll(std::vector<FamilyEvent>& events) override;
  void stats(std::vector<PipelineStats>& out) override;

  /// The running pipeline of `track`, if any (for tests and statistics).
  const PipelineEntry* find(const TrackName& track) const;
  /// Pipelines told to stop whose supervisor has not ended yet.
  std::size_t retiring_count() const { return retiring_.size(); }

 protected:
  MediaFamilyBase(MediaFamilyParts parts, OutletClass outlet_class, RingKind ring_kind);

  /// Checks the track and reads the settings a new pipeline of it starts from.
  struct StartPlan {
    std::any settings;
    Arbitration arbitration;
  };
  [[nodiscard]] virtual std::expected<StartPlan, Refusal> plan(const TrackName& track) = 0;
  /// The media a pipeline with `settings` carries.
  [[nodiscard]] virtual TrackMedia media_of(const std::any& settings) const = 0;

  /// Starts a pipeline for `track` from `plan` and files it.
  std::expected<void, Refusal> start_pipeline(const TrackName& track);
  /// Attaches or detaches the keeper's subscriber.
  void sync_pipeline(const TrackName& track, PipelineEntry& entry);
  /// Takes a pipeline out, tells its runner to stop and keeps it as retiring.
  void remove_pipeline(const TrackName& track);
  /// The target bitrate and, when enabled, the holds-back decision.
  void arbitrate(PipelineEntry& entry, const TrackName& track, std::vector<FamilyEvent>& events);
  /// Stores the largest subscriber FEC share in the runner.
  static void store_fec(PipelineEntry& entry);
  /// Whether the keeper keeps `track` (by its list of kept tracks).
  bool kept(const TrackName& track) const;
  /// New settings for a running pipeline: its next worker rebuilds from them.
  static void replace_settings(PipelineEntry& entry, std::any settings);
  /// Keeper upkeep and removal of unwatched pipelines, after the settings pass.
  void maintain_keeper();

  std::map<TrackName, PipelineEntry>& pipelines() { return pipelines_; }
  const std::shared_ptr<Rewind>& keeper() const { return parts_.keeper; }
  std::vector<FamilyEvent>& pending() { return pending_; }

 private:
  struct Retiring {
    TrackName track;
    std::shared_ptr<Runner> runner;
  };
  std::unique_ptr<SubscriberSink> sink_for(Outlet& outlet);

  MediaFamilyParts parts_;
  OutletClass outlet_class_;
  RingKind ring_kind_;
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>(4096);
  std::vector<Retiring> retiring_;
  std::vector<FamilyEvent> pending_;
  std::map<TrackName, PipelineEntry> pipelines_;
  std::map<std::uint32_t, TrackName> pipeline_names_;
  std::map<std::pair<std::uint64_t, TrackName>, std::unique_ptr<PastSubscription>> past_;
};

/// The shared, lockable tier configuration the video family fits its tiers from.
class SharedTiers {
 public:
  explicit SharedTiers(VideoTiers tiers = {}) : tiers_(std::move(tiers)) {}
  /// A copy taken under the read lock.
  VideoTiers snapshot() const {
    std::shared_lock lock(lock_);
    return tiers_;
  }
  /// Replaces the configuration under the write lock.
  void replace(VideoTiers tiers) {
    std::unique_lock lock(lock_);
    tiers_ = std::move(tiers);
  }

 private:
  mutable std::shared_mutex lock_;
  VideoTiers tiers_;
};

/// The media description of a tier: size (at least 2, even), fps/1, bitrate, and the
/// format by codec, chroma and dynamic range; no codec configuration yet.
TrackMedia tier_media(const VideoTierConfig& tier);

/// The `video` family: one pipeline per tier (`video.<tier>`).
class VideoFamily final : public MediaFamilyBase {
 public:
  VideoFamily(std::shared_ptr<SharedTiers> tiers, MediaFamilyParts parts);

  TrackInfo info() const override { return infos::video; }
  void maintain(std::vector<MediaChange>& changes) override;

 protected:
  std::expected<StartPlan, Refusal> plan(const TrackName& track) override;
  TrackMedia media_of(const std::any& settings) const override;

 private:
  std::shared_ptr<SharedTiers> tiers_;
};

}  // namespace brindlet_pipeline
