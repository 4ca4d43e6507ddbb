/*
 * Decides per person whether they are active now and whether they have left open input idle for
 * too long. Session ids arrive through a mutex-guarded queue whose bell wakes the coroutine; it
 * looks up the person, records the action in the book, and asks the book when the next judgement
 * falls due. Each wake handles the queued actions first and the due entries second. The book only
 * decides; the host is told afterwards, with the book's lock released.
 */
#include "brindlet_app_host/tasks/activity.hpp"

#include <algorithm>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

// Anything below one minute means no limit: 0 and -3 give nullopt, while 5 gives 300000 ms.
std::optional<std::chrono::milliseconds> idle_limit_of_minutes(std::int64_t minutes) {
  if (minutes < 1) return std::nullopt;
  return std::chrono::minutes(minutes);
}

// Opening again moves the start to now, so the idle limit counts afresh; an older last_action
// stays but loses to the later start in idle_deadline().
void ActivityBook::input_opened(std::string_view person, SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[std::string(person)];
  entry.input_since = now;
}

void ActivityBook::input_closed(std::string_view person) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(person); it != entries_.end()) it->second.input_since.reset();
}

void ActivityBook::forget(std::string_view person) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(person); it != entries_.end()) entries_.erase(it);
}

void ActivityBook::set_idle_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(mutex_);
  idle_limit_ = limit;
}

// True only when this action turns an inactive person active, so on_session() publishes the change
// once and not every action.
bool ActivityBook::acted(std::string_view person, SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[std::string(person)];
  entry.last_action = now;
  return !std::exchange(entry.active, true);
}

// Takes no lock, so the caller must hold mutex_. The limit counts from the later of the last
// action and the opening of input: with a limit of 10 minutes, an action at 11:50 and input opened
// at 12:00, the deadline is 12:10.
std::optional<SteadyTime> ActivityBook::idle_deadline(const ActivityEntry& entry) const {
  if (!idle_limit_ || !entry.input_since) return std::nullopt;
  const SteadyTime from = entry.last_action ? std::max(*entry.last_action, *entry.input_since) : *entry.input_since;
  return from + *idle_limit_;
}

std::optional<SteadyTime> ActivityBook::next_deadline(std::chrono::milliseconds span) const {
  std::lock_guard lock(mutex_);
  std::optional<SteadyTime> next;
  const auto consider = [&next](SteadyTime at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [person, entry] : entries_) {
    if (entry.active && entry.last_action) consider(*entry.last_action + span);
    // A handled deadline is left out; it lies in the past and would otherwise be returned again
    // and again, keeping run() from sleeping.
    if (const auto idle = idle_deadline(entry); idle && entry.idle_handled != idle) consider(*idle);
  }
  return next;
}

ActivityDue ActivityBook::take_due(SteadyTime now, std::chrono::milliseconds span) {
  std::lock_guard lock(mutex_);
  ActivityDue due;
  for (auto& [person, entry] : entries_) {
    if (entry.active && entry.last_action && now >= *entry.last_action + span) {
      entry.active = false;
      due.inactive.push_back(person);
    }
  }
  for (auto& [person, entry] : entries_) {
    if (const auto idle = idle_deadline(entry); idle && now >= *idle && entry.idle_handled != idle) {
      // The deadline itself is remembered, not a flag: a later action, reopened input or another
      // limit gives a different deadline, which can fall due anew.
      entry.idle_handled = idle;
      due.idle.push_back(person);
    }
  }
  return due;
}

std::optional<ActivityEntry> ActivityBook::entry(std::string_view person) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(person); it != entries_.end()) return it->second;
  return std::nullopt;
}

namespace detail {

struct ActivityQueue {
  std::mutex mutex;
  std::deque<std::uint64_t> sessions;
  bool closed = false;
  std::shared_ptr<Bell> bell;

  // The caller holds the mutex, which also guards the bell. Before attach() there is no bell, and
  // attach() rings for what was missed.
  void ring_locked() const {
    if (bell) bell->ring();
  }
};

/// Held by every copy of the sender; its end closes the channel.
struct ActivitySenders {
  std::shared_ptr<ActivityQueue> queue;
  ~ActivitySenders() {
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    queue->ring_locked();
  }
};

}  // namespace detail

void ActivitySender::send(std::uint64_t session) const {
  auto& queue = *senders_->queue;
  std::lock_guard lock(queue.mutex);
  queue.sessions.push_back(session);
  queue.ring_locked();
}

void ActivityReceiver::attach(std::shared_ptr<Bell> bell) {
  std::lock_guard lock(queue_->mutex);
  queue_->bell = std::move(bell);
  if (!queue_->sessions.empty() || queue_->closed) queue_->ring_locked();
}

ActivityReceiver::Taken ActivityReceiver::take() {
  std::lock_guard lock(queue_->mutex);
  Taken taken;
  taken.sessions.assign(queue_->sessions.begin(), queue_->sessions.end());
  queue_->sessions.clear();
  taken.closed = queue_->closed;
  return taken;
}

// Copies of the sender share one ActivitySenders, so the channel closes when the last copy goes.
// The receiver holds the queue directly and can still take what was sent before that.
std::pair<ActivitySender, ActivityReceiver> activity_channel() {
  auto queue = std::make_shared<detail::ActivityQueue>();
  ActivitySender sender;
  sender.senders_ = std::make_shared<detail::ActivitySenders>();
  sender.senders_->queue = queue;
  ActivityReceiver receiver;
  receiver.queue_ = std::move(queue);
  return {std::move(sender), std::move(receiver)};
}

std::optional<ActivityReceiver> ActivityReceiverSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(receiver_, std::nullopt);
}

brindlet_model::Value activity_fact(std::string_view person, bool active) {
  return brindlet_model::Value(brindlet_model::Map{{"active", brindlet_model::Value(active)},
                                                   {"id", brindlet_model::Value(person)}});
}

ActivityTask::ActivityTask(std::shared_ptr<ActivityBook> book, std::shared_ptr<ActivityReceiverSlot> slot,
                           std::shared_ptr<ActivityHost> host, std::shared_ptr<Bell> bell, Config config)
    : book_(std::move(book)),
      slot_(std::move(slot)),
      host_(std::move(host)),
      bell_(std::move(bell)),
      config_(std::move(config)) {}

void ActivityTask::on_session(std::uint64_t session, SteadyTime now) {
  // The program state mutex (inside person_of_session) and the activity mutex are
  // taken one after the other, never together.
  const auto person = host_->person_of_session(session);
  if (!person) return;
  if (book_->acted(*person, now)) host_->publish_activity(*person, true);
}

void ActivityTask::on_deadline(SteadyTime now) {
  const auto due = book_->take_due(now, config_.span);
  // The activity mutex is released before the model service's is taken.
  for (const auto& person : due.inactive) host_->publish_activity(person, false);
  for (const auto& person : due.idle) host_->end_idle(person, config_.wall_clock());
}

asio::awaitable<void> ActivityTask::run() {
  // The slot gives its receiver out once; a second run() finds it empty and ends at once.
  auto receiver = slot_->take();
  if (!receiver) co_return;
  receiver->attach(bell_);
  for (;;) {
    const auto deadline = book_->next_deadline(config_.span);
    co_await bell_->wait_until(deadline.value_or(SteadyTime::max()));
    if (config_.ended && config_.ended()) co_return;
    auto taken = receiver->take();
    // Actions go first, so one that arrives together with the deadline renews last_action before
    // take_due() looks. Sessions and the closed flag were taken under one lock, so those sent
    // before the close are still handled.
    for (const auto session : taken.sessions) on_session(session, steady_now());
    if (taken.closed) co_return;
    // The deadline dates from before the wait and may have moved since; take_due() tests each
    // entry again, so a stale one yields nothing.
    if (deadline && steady_now() >= *deadline) on_deadline(steady_now());
  }
}

}  // namespace brindlet_app_host::tasks
