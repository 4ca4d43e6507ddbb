#pragma once
// The bitrate budget: one estimate of this computer's upload capacity for all
// viewers, kept across runs in stream_budget.json, turned into a guarded budget
// that video may use without filling the uplink, shared among the streams that
// count against the upload, and turned into a bitrate, a picture and a limit word
// for every video stream.
//
// One `StreamBudget` exists per host process. It has no lock of its own: it lives
// in a `SharedBudget` (or behind the caller's mutex) and every operation runs
// with that lock held. Learning and sharing work only while `learning` is on;
// with it off the stored record never changes, nothing is shared, and each
// stream is held to `max_stream_kbps`, its report and its caps.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brindlet_netctl/budget_file.hpp"
#include "brindlet_netctl/budget_session.hpp"
#include "brindlet_netctl/clock.hpp"
#include "brindlet_netctl/picture.hpp"

namespace brindlet_netctl {

/// Fixed at construction. The host's start uses these defaults.
struct BudgetConfig {
  std::int32_t max_stream_kbps = 150000;        ///< the most any stream may get
  std::int32_t max_upload_stream_kbps = 50000;  ///< the most an upload-bound stream may get while learning
  std::int32_t guard_percent = 60;              ///< share of the capacity video may use
  std::int32_t guard_margin_kbps = 5000;        ///< headroom kept below the capacity
  bool learning = false;                        ///< learn the capacity and share it among streams
};

/// What the media driver reports about one video stream.
struct StreamReport {
  std::int32_t ask_lines = 0, ask_fps = 0;        ///< the picture the viewer asked for
  std::int32_t screen_lines = 0, screen_fps = 0;  ///< what the shared screen offers
  std::int32_t host_lines = 0, host_fps = 0;      ///< what the host's capture and encoder allow
  double aspect = 0;                               ///< width / height
  std::int32_t codec = 0;                          ///< codec index
  std::int32_t asked_kbps = 0;                     ///< caps: 0 or less means none
  std::int32_t client_cap_kbps = 0;
  std::int32_t auto_cap_kbps = 0;
  std::int32_t connection_cap_kbps = 0;
  std::int32_t reach_lines = 0, reach_fps = 0;     ///< what a held class-1 stream may reach for
  bool mode_relaxed = false;
  bool lines_fixed = false;
  bool fps_fixed = false;
  std::uint8_t stream_class = 0;                   ///< selects the wire cost
  std::uint8_t mode = 0;                           ///< picture preference (see PictureAsk)
  bool upload_bound = false;                       ///< counts against the host's upload
  std::string log_name;                            ///< readable name; the identifier when empty
};

/// A congestion episode of one stream.
struct Episode {
  Instant at{};
  std::int32_t kbps = 0;
  bool via_connection = false;  ///< a stream that does not use the upload congested: its connection is the limit
};

/// What the media driver last applied to a stream.
struct AppliedPicture {
  std::int32_t lines = 0, fps = 0, kbps = 0;
};

/// One reporting video stream: its report, its feedback and the budget's results.
struct BudgetStream : StreamReport {
  // Feedback.
  std::int32_t sending_kbps = 0;
  double loss = 0;
  std::optional<std::int32_t> congested_kbps;
  bool congested = false;
  std::optional<Instant> congestion_mark;
  std::optional<Episode> episode;
  std::optional<Episode> previous_episode;
  std::optional<AppliedPicture> applied;
  WireCost overhead;
  // Results of the last decision.
  std::int32_t kbps = 0;
  std::int32_t reach_kbps = 0;
  std::int32_t budget_kbps = 0;
  std::int32_t decided_ask_lines = 0, decided_ask_fps = 0;
  std::int32_t want_kbps = 0;
  std::int32_t picture_lines = 0, picture_fps = 0;
  std::int32_t fit_kbps = 0;
  bool fits = false;
  std::optional<LimitReason> reason;  ///< absent until decided
  bool decided_upload_bound = false;
};

/// One learning sample: what the upload-bound streams sent and delivered.
struct BudgetSample {
  Instant at{};
  std::int32_t sending_kbps = 0;
  std::int32_t delivered_kbps = 0;
};

/// (video kbps, wire kbps) a stream aims for.
std::pair<std::int32_t, std::int32_t> stream_target(const BudgetStream& stream, const BudgetConfig& config);

/// The word for what limits a stream decided at `kbps` with `picture_lines` ×
/// `picture_fps`.
LimitReason limit_reason(const BudgetStream& stream, const BudgetConfig& config, std::int32_t kbps,
                         std::int32_t picture_lines, std::int32_t picture_fps);

/// The stream report a session's picture description stands for: the asked picture
/// and bitrate, the stream counting against the upload when its path is the internet.
StreamReport report_of(const PictureDescription& description);

class StreamBudget {
 public:
  /// The budget with a loaded record. `store` saves it (a default store never
  /// saves).
  StreamBudget(BudgetRecord record, BudgetStore store, BudgetConfig config);
  /// Saves once more, forced.
  ~StreamBudget();
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  /// Adds or replaces a stream's entry (whole: no feedback, nothing applied, no
  /// results), holds congestion marks off for 5 s when it is upload-bound, and
  /// decides.
  void update(const std::string& id, const StreamReport& report, Instant now, WallSeconds wall_now);
  /// Removes a stream's entry and decides when there was one. Does not save.
  void remove(const std::string& id, Instant now, WallSeconds wall_now);
  /// Recomputes the guarded budget, the shares and every stream's results.
  void decide(Instant now, WallSeconds wall_now);
  /// The guarded budget of the last decision.
  std::int32_t guarded_kbps() const { return guarded_; }
  /// The guarded budget the record gives now.
  std::int32_t guarded_budget(WallSeconds wall_now) const;

  /// Records one feedback of a stream (sending kbps, loss fraction, the rate
  /// controller's congested flag) and ticks; nothing for an unknown stream.
  void feedback(const std::string& id, std::int32_t sending_kbps, double loss, bool congested, Instant now,
                WallSeconds wall_now);
  /// One learning step; ends with a decision and a save that is not forced.
  void tick(Instant now, WallSeconds wall_now);
  /// Takes `kbps` as what the streams really sent while running clean.
  void observe_throughput(std::int32_t kbps, WallSeconds wall_now);
  /// One step back up towards the capacity before the last cut; whether it stepped.
  bool step_up(WallSeconds wall_now);

  /// A session driver's once-a-second step: records the feedback of stream `id`
  /// exactly as `feedback` does (which ends with a tick, a decision and a save) and
  /// answers the stream's decided bitrate, limiter and cap state. A stream without
  /// an entry answers cap state 2 and changes nothing (no tick, no save).
  BudgetAnswer observe(const std::string& id, bool congested, std::int32_t wire_kbps, double loss, Instant now,
                       WallSeconds wall_now);
  /// The current answer for stream `id` (cap state 2 when it has no entry).
  BudgetAnswer answer(const std::string& id) const;

  /// Replaces one stream's wire cost (until its next `update`) and decides.
  void set_wire_cost(const std::string& id, WireCost cost, Instant now, WallSeconds wall_now);

  /// Records what the media driver applied to a stream after a decision.
  void set_applied(const std::string& id, const AppliedPicture& applied);

  const BudgetRecord& record() const { return record_; }
  const BudgetConfig& config() const { return config_; }
  const std::map<std::string, BudgetStream>& streams() const { return streams_; }
  const BudgetStream* stream(const std::string& id) const;
  const std::deque<BudgetSample>& samples() const { return samples_; }
  const std::optional<std::pair<std::int32_t, WallSeconds>>& last_throughput() const { return last_throughput_; }
  /// The wire cost of a stream class: the configured one, else (1, 0) for class 0
  /// and (1.25, 22976) for the others.
  WireCost overhead_for(std::uint8_t stream_class) const;
  void set_overhead(std::uint8_t stream_class, WireCost cost) { overhead_[stream_class] = cost; }
  /// Where the information lines go (the default sink when unset).
  void set_log(LogFn log) { log_ = std::move(log); }
  BudgetStore& store() { return store_; }

 private:
  std::optional<std::uint32_t> fresh_lower(WallSeconds wall_now) const;
  void consider_cut(Instant now, WallSeconds wall_now);

  BudgetRecord record_;
  BudgetStore store_;
  BudgetConfig config_;
  LogFn log_;
  std::map<std::uint8_t, WireCost> overhead_;
  std::optional<std::pair<std::int32_t, WallSeconds>> last_throughput_;
  std::deque<BudgetSample> samples_;
  std::optional<Instant> window_from_;
  std::optional<Instant> clean_since_;
  std::optional<Instant> cut_at_;
  std::optional<Instant> hold_until_;
  bool quiet_ = false;
  std::optional<Instant> quiet_until_;
  std::string quiet_stream_;
  bool quiet_disturbed_ = false;
  std::map<std::string, BudgetStream> streams_;
  std::int32_t guarded_ = 0;
};

/// The one budget of the host process with its lock, and the registry of the
/// pictures each stream asked for, which has a lock of its own taken before the
/// budget's.
class SharedBudget {
 public:
  SharedBudget(BudgetRecord record, BudgetStore store, BudgetConfig config)
      : budget_(std::move(record), std::move(store), config) {}

  /// Records the stream's asked picture, then updates the budget under its lock.
  void update(const std::string& id, const StreamReport& report, Instant now, WallSeconds wall_now);
  /// Forgets the stream's asked picture, then removes it under the budget's lock.
  void remove(const std::string& id, Instant now, WallSeconds wall_now);
  /// Adds or replaces the stream of a session's picture description (its wire cost
  /// the description's factor) under the budget's lock, as `update` does.
  void describe(const PictureDescription& description, Instant now, WallSeconds wall_now);
  /// `StreamBudget::observe` under the budget's lock.
  BudgetAnswer observe(const std::string& label, bool congested, std::int32_t wire_kbps, double loss, Instant now,
                       WallSeconds wall_now);
  /// What the driver applied after an observation, under the budget's lock.
  void set_applied(const std::string& label, const AppliedPicture& applied);
  /// A session ended: its stream leaves the budget (which decides again), then its
  /// status line and every holds-back mark of the session go, each table under its
  /// own lock, one after the other.
  void forget(const std::string& label, std::uint64_t session, Instant now, WallSeconds wall_now);

  /// Replaces the session's status line and counts the change.
  void set_status(std::uint64_t session, StatusLine line);
  /// The session's status line, if any.
  std::optional<StatusLine> status(std::uint64_t session) const;
  /// How many times a status line was written since the start.
  std::uint64_t status_changes() const;

  /// Notes that the session's wishes hold a shared pipeline of `track` back.
  void add_holds_back(std::uint64_t session, const std::string& track);
  /// Takes the mark (session, track) out; whether it was there.
  bool take_holds_back(std::uint64_t session, const std::string& track);

  /// The picture (lines, fps) a stream asked for, if it reported.
  std::optional<std::pair<std::int32_t, std::int32_t>> asked(const std::string& id) const;

  /// Runs `fn(StreamBudget&)` with the budget's lock held.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(budget_);
  }

 private:
  mutable std::mutex status_mutex_;
  std::map<std::uint64_t, StatusLine> status_;
  std::uint64_t status_changes_ = 0;
  mutable std::mutex marks_mutex_;
  std::set<std::pair<std::uint64_t, std::string>> holds_back_;
  mutable std::mutex asks_mutex_;
  std::map<std::string, std::pair<std::int32_t, std::int32_t>> asks_;
  std::mutex mutex_;
  StreamBudget budget_;
};

}  // namespace brindlet_netctl
