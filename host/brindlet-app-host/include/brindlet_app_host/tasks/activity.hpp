// Activity and idle: which viewers act on the shared computer right now (the
// fact `activity`), and the removal of viewers who hold the input but have not
// used it for longer than the owner allows (`idle_minutes`).
//
// What it is made of:
// - `ActivityBook`: the activity map and the idle limit under the activity mutex.
//   The track pipeline marks the input opened and closed, the sessions task forgets
//   a person whose session ended, the executor sets the idle limit (then rings the
//   activity bell).
// - the activity channel (`activity_channel`): session numbers of viewers who just
//   acted; the program hands out the sending side and keeps the receiving side in an
//   `ActivityReceiverSlot` until the task takes it.
// - `ActivityTask`: spawned once by the run loop (`ActivityTask::run` co_spawned on
//   the host thread's runtime) with the program's activity bell, which is also the
//   bell the channel rings.
#pragma once

#include "brindlet_app_host/tasks/timing.hpp"

#include <brindlet_model/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::tasks {

/// How long a person counts as active after an action.
inline constexpr std::chrono::milliseconds active_span{2000};

/// The idle limit of the `idle_minutes` setting: the minutes as a duration when 1 or
/// more, else none (nobody is removed for idleness).
std::optional<std::chrono::milliseconds> idle_limit_of_minutes(std::int64_t minutes);

/// One person's activity.
struct ActivityEntry {
  std::optional<SteadyTime> last_action;
  /// Set while the person's `input` track is open, from when it opened.
  std::optional<SteadyTime> input_since;
  bool active = false;
  /// The idle deadline already acted on. The entry stays until the sessions task
  /// forgets it, and its deadline then lies in the past; remembering it keeps the
  /// task from acting on it again (and from waking for it) until the entry changes.
  std::optional<SteadyTime> idle_handled;
};

/// What a deadline found due, in the order to handle it.
struct ActivityDue {
  std::vector<std::string> inactive;  ///< people whose active span ended
  std::vector<std::string> idle;      ///< people idle past the limit
};

/// The activity map (person id → entry) and the idle limit, under one mutex (the
/// activity mutex). Every method takes it; none calls out while holding it.
class ActivityBook {
 public:
  /// The person's `input` track opened at `now`.
  void input_opened(std::string_view person, SteadyTime now);
  /// The person's `input` track closed.
  void input_closed(std::string_view person);
  /// The person's session ended: the entry goes.
  void forget(std::string_view person);
  /// Sets the idle limit (none: nobody is removed for idleness).
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit);

  /// A person acted at `now`: last action now, active. True when the person was not
  /// active before (the fact `activity` true is due).
  bool acted(std::string_view person, SteadyTime now);

  /// The earliest of: last action + `span` of every active entry; with an idle limit,
  /// (the later of last action and input since) + limit of every entry holding the
  /// input, unless that deadline was already acted on. None when there is none.
  std::optional<SteadyTime> next_deadline(std::chrono::milliseconds span = active_span) const;

  /// Takes what is due at `now`: active entries whose span ended become inactive;
  /// entries idle past the limit are listed once.
  ActivityDue take_due(SteadyTime now, std::chrono::milliseconds span = active_span);

  /// A copy of the person's entry, or none.
  std::optional<ActivityEntry> entry(std::string_view person) const;

 private:
  std::optional<SteadyTime> idle_deadline(const ActivityEntry& entry) const;

  mutable std::mutex mutex_;
  std::map<std::string, ActivityEntry, std::less<>> entries_;
  std::optional<std::chrono::milliseconds> idle_limit_;
};

namespace detail {
struct ActivityQueue;
struct ActivitySenders;
}  // namespace detail

class ActivityReceiver;

/// The sending side of the activity channel: copies share it; when the last copy is
/// gone the channel is closed. Safe from any thread; never blocks beyond a short lock.
class ActivitySender {
 public:
  /// The viewer of `session` just acted.
  void send(std::uint64_t session) const;

 private:
  friend std::pair<ActivitySender, ActivityReceiver> activity_channel();
  std::shared_ptr<detail::ActivitySenders> senders_;
};

/// The receiving side of the activity channel.
class ActivityReceiver {
 public:
  /// Rings `bell` for every message and when the channel closes (at once when
  /// messages or the close are already waiting).
  void attach(std::shared_ptr<Bell> bell);
  /// The session numbers sent since the last take, oldest first, and whether every
  /// sender is gone.
  struct Taken {
    std::vector<std::uint64_t> sessions;
    bool closed = false;
  };
  Taken take();

 private:
  friend std::pair<ActivitySender, ActivityReceiver> activity_channel();
  std::shared_ptr<detail::ActivityQueue> queue_;
};

/// A new unbounded activity channel.
std::pair<ActivitySender, ActivityReceiver> activity_channel();

/// The program's slot for the receiving side; the task takes it once.
class ActivityReceiverSlot {
 public:
  explicit ActivityReceiverSlot(ActivityReceiver receiver) : receiver_(std::move(receiver)) {}
  /// The receiver the first time; none afterwards.
  std::optional<ActivityReceiver> take();

 private:
  std::mutex mutex_;
  std::optional<ActivityReceiver> receiver_;
};

/// The fact `activity`'s data: {`id`: the person id, `active`}.
brindlet_model::Value activity_fact(std::string_view person, bool active);

/// What the task needs of the program.
class ActivityHost {
 public:
  virtual ~ActivityHost() = default;
  /// Under the program state mutex: the person id of a live session; none for an
  /// unknown session or one without a person.
  virtual std::optional<std::string> person_of_session(std::uint64_t session) = 0;
  /// Under the model service's mutex: broadcasts the fact `activity` with
  /// `activity_fact(person, active)`, then flushes the model service.
  virtual void publish_activity(std::string_view person, bool active) = 0;
  /// Under the model service's mutex, for a person idle past the limit: when the
  /// person has a `people` row, closes the person's entry with the why `idle` at
  /// `wall_ms`, takes the row out (lowering the view link's count, never below 0, for
  /// one who came by link), tells `person.left` with the why `idle`, queues
  /// `EndPeople` {[person], idle} and rebuilds the host domain; in every case then
  /// flushes the model service.
  virtual void end_idle(std::string_view person, std::int64_t wall_ms) = 0;
};

class ActivityTask {
 public:
  struct Config {
    /// How long a person counts as active after an action.
    std::chrono::milliseconds span = active_span;
    WallClock wall_clock = wall_ms_now;
    /// Looked at after every wait: true ends the task (its task set was aborted; the
    /// set rings the bell then). None: only the channel's close ends it.
    std::function<bool()> ended{};
  };

  /// `bell` is the program's activity bell (the executor rings it when the idle limit
  /// changes); the task attaches the channel to it too.
  ActivityTask(std::shared_ptr<ActivityBook> book, std::shared_ptr<ActivityReceiverSlot> slot,
               std::shared_ptr<ActivityHost> host, std::shared_ptr<Bell> bell, Config config);

  /// Takes the receiver (ending at once when it was taken before), then handles
  /// actions, deadlines and rings until the channel closes or `ended` says so.
  boost::asio::awaitable<void> run();

  /// Handles one session number as an action at `now`.
  void on_session(std::uint64_t session, SteadyTime now);
  /// Handles what is due at `now`.
  void on_deadline(SteadyTime now);

 private:
  std::shared_ptr<ActivityBook> book_;
  std::shared_ptr<ActivityReceiverSlot> slot_;
  std::shared_ptr<ActivityHost> host_;
  std::shared_ptr<Bell> bell_;
  Config config_;
};

}  // namespace brindlet_app_host::tasks
