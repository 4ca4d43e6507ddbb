// What viewers see of the rewind buffer and of each other watching the past:
// - the rewind status task keeps the model's `rewind` and `clips` parts in step
//   with what the buffer holds, publishes the fact `buffer` and removes clips whose
//   time is up. Started once by the run loop (`RewindStatusTask::run` co_spawned on
//   the host thread's runtime) with the program's rewind status bell, which the
//   executor rings after a rewind update;
// - the rewind-shift callback (`RewindShift`), built by the sessions task for each
//   session and handed to its media driver, records that a viewer watches the past
//   (`behind_s` in the person's row) and lets the marks hub replay that moment;
// - the marks flush task sends the marks hub's queued frames in short bursts.
//   Started by the run loop when the program has a marks hub (`MarksFlushTask::run`),
//   with the marks bell that the hub's producers ring.
#pragma once

#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/tasks/timing.hpp"

#include <brindlet_media/clock.hpp>
#include <brindlet_model/host/clips.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>
#include <brindlet_pipeline/outlet.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::tasks {

/// What the rewind buffer holds now.
struct RewindHeld {
  std::uint64_t held_s = 0;  ///< seconds of the kept video track
  std::uint64_t clip_s = 0;  ///< seconds a clip can cover now
  std::uint64_t bytes = 0;   ///< bytes held
  bool private_app = false;  ///< a never-recorded app is in front
};

/// The model's `rewind` part as the task keeps it.
struct RewindPart {
  bool on = false;
  brindlet_model::RewindState state = brindlet_model::RewindState::Off;
  std::uint64_t held_s = 0;
};

/// The model's `clips` part as the task keeps it.
struct ClipsPart {
  std::uint64_t held_s = 0;
  std::vector<brindlet_model::ClipEntry> mine;
};

/// The fact `buffer`'s data: {`held_s`, `held_mb`: bytes ÷ 1,000,000 rounded up}.
brindlet_model::Value buffer_fact(const RewindHeld& held);

/// The state word before the model's own `on` is looked at: private_app when a
/// never-recorded app is in front, else keeping while the share is live, else paused.
brindlet_model::RewindState rewind_state_of(const RewindHeld& held, bool share_live);

/// What one pass did to the model.
struct RewindPass {
  bool rebuild = false;                  ///< the host domain must be rebuilt
  std::vector<std::string> removed;      ///< clips taken out of `clips.mine`, in order
};

/// Steps the model's parts: the rewind part's state (off when its `on` is false) and
/// held seconds, the clips part's held seconds, and, when no next expiry is known or
/// it is at or before `now_ms`, the clips whose time is up (not held, not saved,
/// `goes_at` at or before now, no link or a ready or failed one). `next_expiry` is
/// then the earliest `goes_at` of the clips left that are neither held nor saved, or
/// unknown; without a clips part it becomes unknown.
RewindPass step_rewind_parts(std::optional<RewindPart>& rewind, std::optional<ClipsPart>& clips,
                             const RewindHeld& held, brindlet_model::RewindState state, std::int64_t now_ms,
                             std::optional<std::int64_t>& next_expiry);

/// What the rewind status task needs of the program.
class RewindStatusHost {
 public:
  virtual ~RewindStatusHost() = default;
  /// A copy of the rewind buffer's configuration, under its mutex: whether the buffer
  /// keeps anything now (`on` or `recording`).
  virtual bool rewind_keeping() = 0;
  /// The rewind buffer's status (its own locks).
  virtual RewindHeld rewind_held() = 0;
  /// The model service's mutex.
  virtual std::mutex& model_mutex() = 0;
  /// With the model mutex held: whether `share.state` is `live`.
  virtual bool share_live() = 0;
  /// With the model mutex held: the model's rewind and clips parts.
  virtual std::optional<RewindPart>& rewind_part() = 0;
  virtual std::optional<ClipsPart>& clips_part() = 0;
  /// With the model mutex held: tells the clip service, when there is one, to forget
  /// the clip.
  virtual void forget_clip(std::string_view id) = 0;
  /// With the model mutex held.
  virtual void refresh_model() = 0;
  virtual void broadcast_fact(std::string_view kind, const brindlet_model::Value& data) = 0;
  virtual void flush() = 0;
};

class RewindStatusTask {
 public:
  struct Config {
    /// How often a keeping buffer or a waiting clip is looked at.
    std::chrono::milliseconds period{1000};
    WallClock wall_clock = wall_ms_now;
    /// Looked at after every wait: true ends the task (its task set was aborted; the
    /// set rings the bell then). None: the task runs for as long as its runtime.
    std::function<bool()> ended{};
  };

  RewindStatusTask(std::shared_ptr<RewindStatusHost> host, std::shared_ptr<Bell> bell, Config config);

  /// One pass; true when the next wait includes the period (the buffer keeps, or a
  /// clip waits for its time).
  bool pass();
  /// Passes until `ended` says so: after each, waits for the first of the period and the
  /// bell, or for the bell alone while nothing is kept and no clip waits.
  boost::asio::awaitable<void> run();

  /// The next clip expiry known from the last pass.
  std::optional<std::int64_t> next_expiry() const { return next_expiry_; }

 private:
  std::shared_ptr<RewindStatusHost> host_;
  std::shared_ptr<Bell> bell_;
  Config config_;
  std::optional<std::int64_t> next_expiry_;
};

/// `Program::set_behind` on the host state: the first row of the person gets
/// `behind_s` = seconds when behind, none when not. True when the row changed (the
/// caller then rebuilds the host domain); false without a row.
bool set_behind(brindlet_model::HostState& state, std::string_view person, bool behind, std::uint64_t seconds);

/// A session's rewind event, read.
struct ShiftEvent {
  bool behind = false;                ///< `from_us` is a non-negative integer
  std::uint64_t from_us = 0;
  std::uint64_t seconds = 0;          ///< how far behind the media clock's now
  std::optional<std::string> state;   ///< the event's `state` text
};

/// Reads a rewind event: only a map whose `event` is "shift" and whose `track` is a
/// text beginning with "video." counts. Seconds are (now − from) ÷ 1,000,000, 0 when
/// `from_us` is later than now or absent.
std::optional<ShiftEvent> read_shift(const brindlet_model::Value& value, std::uint64_t now_us);

/// The program's side of a viewer's behind state.
class BehindHost {
 public:
  virtual ~BehindHost() = default;
  /// Under the model service's mutex: `set_behind`, a rebuild when it changed, a
  /// flush.
  virtual void set_behind(std::string_view person, bool behind, std::uint64_t seconds) = 0;
};

/// The rewind-shift callback of one session.
class RewindShift {
 public:
  RewindShift(std::optional<std::string> person, std::uint64_t session, std::shared_ptr<BehindHost> host,
              std::shared_ptr<MarksHub> marks, brindlet_pipeline::MediaClock media_clock = brindlet_media::now_us);
  /// Handles one rewind event of the session.
  void operator()(const brindlet_model::Value& value);

 private:
  std::optional<std::string> person_;
  std::uint64_t session_;
  std::shared_ptr<BehindHost> host_;
  std::shared_ptr<MarksHub> marks_;
  brindlet_pipeline::MediaClock media_clock_;
};

/// The marks hub's peers as the flush task reaches them.
class MarksPeers {
 public:
  virtual ~MarksPeers() = default;
  /// The hub's mutex.
  virtual std::mutex& mutex() = 0;
  /// With the mutex held: some peer that is not closed has a frame queued.
  virtual bool frames_waiting() = 0;
  /// With the mutex held: sends every peer's queued frames.
  virtual void send_all() = 0;
};

class MarksFlushTask {
 public:
  /// `ended` is looked at after every ring: true ends the task (its task set was
  /// aborted, and whoever aborts it rings the bell); absent: it runs until its
  /// coroutine is destroyed.
  MarksFlushTask(std::shared_ptr<MarksPeers> peers, std::shared_ptr<Bell> bell,
                 std::chrono::milliseconds gather = std::chrono::milliseconds(4),
                 std::function<bool()> ended = {});
  /// Waits for the bell; while frames wait, lets more gather for a moment, then sends
  /// them all; until `ended` says so.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<MarksPeers> peers_;
  std::shared_ptr<Bell> bell_;
  std::chrono::milliseconds gather_;
  std::function<bool()> ended_;
};

}  // namespace brindlet_app_host::tasks
