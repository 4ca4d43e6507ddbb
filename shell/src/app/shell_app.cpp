/*
 * Runs the shell's event loop on GLib's default main context. EventProxy::post puts events into a
 * locked queue and wakes the context; EventLoop::run does the start-up work, then repeats one
 * pass: empty the queue, sleep until a wake-up or the nearest deadline, and do what has fallen
 * due. The deadlines are optional fields of ShellApp, and the work itself goes through Steps. The
 * loop ends once exit_status holds a value, which end_loop sets.
 */
#include "brindlet_shell/app/shell_app.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>

#include "brindlet_shell/links.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::app {

namespace detail {

/// The locked queue between posters and the loop, and the context to wake.
struct LoopQueue {
  // Takes its own reference on the context, so a proxy that outlives the loop still has a valid
  // context to wake.
  explicit LoopQueue(GMainContext* ctx) : context(g_main_context_ref(ctx)) {}
  ~LoopQueue() { g_main_context_unref(context); }

  // Moves the event out and drops the lock before the caller handles it: a handler that posts
  // would otherwise deadlock on the non-recursive mutex.
  std::optional<ShellEvent> pop() {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    ShellEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }
  // Sets the flag and clears the queue under one lock, so no post can slip an event in between;
  // later posts return false.
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    events.clear();
  }

  GMainContext* const context;
  std::mutex mutex;
  std::deque<ShellEvent> events;
  bool ended = false;
};

}  // namespace detail

// False means the loop has ended and the event is dropped. True means only that it was queued: an
// end() before its turn still discards it.
bool EventProxy::post(ShellEvent event) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->ended) return false;
    queue_->events.push_back(std::move(event));
  }
  // The wake-up stays signalled until the loop polls, so a post made just
  // before the loop blocks is not lost.
  g_main_context_wakeup(queue_->context);
  return true;
}

namespace {

constexpr auto door_reread_starting = std::chrono::milliseconds(250);
constexpr auto door_reread_absent = std::chrono::seconds(1);
constexpr auto unanswered_after = std::chrono::seconds(8);
constexpr auto pill_wait_after_start = std::chrono::seconds(3);

// When the door must be read again, counted from the last read: in the starting state a read at
// 10.00 s is due again at 10.25 s, in the absent state at 11.00 s. A running host needs no timed
// read.
std::optional<Instant> door_read_due(const ShellApp& app) {
  switch (app.host_state) {
    case HostState::starting: return app.door_read_at + door_reread_starting;
    case HostState::absent: return app.door_read_at + door_reread_absent;
    case HostState::running: return std::nullopt;
  }
  return std::nullopt;
}

// An empty candidate sets no deadline, and an empty `into` accepts the first real one.
void earliest(std::optional<Instant>& into, std::optional<Instant> candidate) {
  if (candidate && (!into || *candidate < *into)) into = candidate;
}

// Only marks the end: run() leaves when control comes back to it, so callers should return soon
// after.
void end_loop(ShellApp& app, Steps& steps) {
  steps.remember_main_frame(app);
  app.exit_status = 0;
}

/// What the loop does on every wake-up, whatever woke it.
void new_events(ShellApp& app, Steps& steps, bool timer_woke) {
  const Instant now = Clock::now();
  if (auto due = door_read_due(app); due && now >= *due) steps.read_door(app, false);
  if (app.unanswered_since) steps.refresh_tray(app);
  // The wait is cleared before the refresh; left set, its passed time would keep next_wakeup at a
  // wait of zero.
  if (app.pill_wait && now >= *app.pill_wait) {
    app.pill_wait.reset();
    steps.refresh_pill(app);
  }
  if (app.pill_timer && now >= *app.pill_timer) {
    // The pill's refresh reads the passed hide time to close it; a step that
    // leaves it in place must not wake the loop again at once.
    const Instant due = *app.pill_timer;
    steps.refresh_pill(app);
    if (app.pill_timer == due) app.pill_timer.reset();
  }
  // drop_closing must leave app.closing itself alone: this loop is walking it, and `kept` replaces
  // it afterwards.
  std::vector<Closing> kept;
  for (auto& entry : app.closing) {
    if (now >= entry.deadline) {
      steps.drop_closing(app, entry);
    } else {
      kept.push_back(std::move(entry));
    }
  }
  app.closing = std::move(kept);
  // Acts only on a pass the timer woke. A deadline that passes during another wake-up is not lost,
  // since the next timer is then set with a wait of zero.
  if (timer_woke && app.quit_after && now >= *app.quit_after) {
    main::log({{"event", "quit_after"}, {"ms", main::ms_since_start(now)}});
    end_loop(app, steps);
  }
}

/// Start-up inside the loop, on its first pass.
void start_up(ShellApp& app, Steps& steps) {
  steps.open_journey_door(app);
  // The host folder holds the launch file's secret: only its user may enter.
  std::error_code ignored;
  std::filesystem::create_directories(app.host_folder.parent_path(), ignored);
  (void)::mkdir(app.host_folder.c_str(), 0700);
  // A failed watch is only logged, because the starting and absent states reread the door by time
  // anyway.
  if (auto watching = steps.watch_host_folder(app); !watching) main::log_error("watch", watching.error());
  steps.read_door(app, true);
  if (!app.offscreen) steps.make_tray(app);
  steps.refresh_tray(app);
  // A login start without links stays in the background: no main window, and no wait for the pill.
  if (!app.login || !app.start_links.empty()) {
    steps.show_main(app, std::nullopt);
    // Counted from the process start, not from here: if start-up took 1 s, 2 s of the wait remain.
    app.pill_wait = app.started_at + pill_wait_after_start;
  }
  for (const auto& link : app.start_links) deliver_link(app, steps, link);
  main::log({{"event", "started"}, {"ms", main::ms_since_start()}, {"ui", app.ui_folder.string()}});
}

/// After every event, a wake-up included: a quit begun from the tray ends
/// once its deadline has passed.
void after_event(ShellApp& app, Steps& steps) {
  if (app.exit_status || !app.quit_at || Clock::now() < *app.quit_at) return;
  // Cleared first, so that the quit is asked for once and its passed deadline does not wake the
  // loop again.
  app.quit_at.reset();
  steps.quit_from_tray(app);
}

void handle_event(ShellApp& app, Steps& steps, ShellEvent& event) {
  if (auto* request = std::get_if<Instance>(&event)) {
    handle_instance(app, steps, *request);
  } else if (std::holds_alternative<TrayIconClick>(event)) {
    // The menu opens by itself; a click on the icon changes nothing.
  } else {
    steps.handle(app, event);
  }
  after_event(app, steps);
}

// The flag is a local of run(), which destroys the timer in the same pass, so the pointer never
// outlives it.
gboolean mark_timer(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

// Refuses a deadline the clock cannot hold instead of overflowing: with 100 whole seconds left
// before Instant::max(), 100 gives a time and 101 gives nothing.
std::optional<Instant> deadline_after(Instant start, std::uint64_t seconds) {
  using namespace std::chrono;
  const auto room = duration_cast<std::chrono::seconds>(Instant::max() - start).count();
  if (room < 0 || seconds > static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void Steps::quit_from_tray(ShellApp& app) {
  main::log({{"event", "quit_asked"}, {"by", "tray"}});
  end_loop(app, *this);
}

// The nearest deadline of all, or nothing when the loop may sleep until it is woken. A time
// already passed is returned too; run() turns it into a zero wait.
std::optional<Instant> next_wakeup(const ShellApp& app, Instant now) {
  std::optional<Instant> next;
  earliest(next, app.quit_after);
  earliest(next, door_read_due(app));
  earliest(next, app.pill_wait);
  earliest(next, app.pill_timer);
  earliest(next, app.quit_at);
  for (const auto& entry : app.closing) earliest(next, entry.deadline);
  // Counts only while still ahead. unanswered_since stays set after the 8 s, so a passed time here
  // would make the loop spin.
  if (app.unanswered_since && now - *app.unanswered_since < unanswered_after) {
    earliest(next, *app.unanswered_since + unanswered_after);
  }
  return next;
}

// Logs only the link's length, not its text. The window is shown first, so that there is a page to
// take the event.
void deliver_link(ShellApp& app, Steps& steps, const std::string& link) {
  main::log({{"event", "link"}, {"chars", link.size()}});
  steps.show_main(app, std::nullopt);
  steps.send_page_event(app, "main", "link", {{"url", link}});
}

// A "--quit" anywhere wins over links, even ones before it, hence the separate first pass.
// Arguments without a link just bring up the main window.
void handle_instance(ShellApp& app, Steps& steps, const Instance& request) {
  for (const auto& arg : request.args) {
    if (arg == "--quit") {
      main::log({{"event", "quit_asked"}});
      end_loop(app, steps);
      return;
    }
  }
  bool any = false;
  for (const auto& arg : request.args) {
    if (auto link = links::link_of(arg)) {
      deliver_link(app, steps, *link);
      any = true;
    }
  }
  if (!any) steps.show_main(app, std::nullopt);
}

EventLoop::EventLoop() : queue_(std::make_shared<detail::LoopQueue>(g_main_context_default())) {}

// Proxies share the queue and may live on; ending it makes their posts return false.
EventLoop::~EventLoop() { queue_->end(); }

EventProxy EventLoop::proxy() const { return EventProxy(queue_); }

int EventLoop::run(ShellApp& app, Steps& steps) {
  GMainContext* const ctx = queue_->context;
  start_up(app, steps);
  while (!app.exit_status) {
    // Every pass handles what was posted, in posting order.
    while (!app.exit_status) {
      auto event = queue_->pop();
      if (!event) break;
      handle_event(app, steps, *event);
    }
    if (app.exit_status) break;
    const Instant now = Clock::now();
    GSource* timer = nullptr;
    bool timer_woke = false;
    if (auto next = next_wakeup(app, now)) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the
      // deadline.
      const auto wait = *next <= now ? std::chrono::milliseconds(0)
                                     : std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      // GLib takes an unsigned int of milliseconds; a longer wait is cut short and simply computed
      // again on the next pass.
      timer = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(wait.count(), G_MAXUINT)));
      g_source_set_callback(timer, mark_timer, &timer_woke, nullptr);
      g_source_attach(timer, ctx);
    }
    g_main_context_iteration(ctx, TRUE);
    if (timer) {
      // Destroyed even when it has not fired, as its callback data ends with this pass.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    new_events(app, steps, timer_woke);
    after_event(app, steps);
  }
  queue_->end();
  steps.remember_main_frame(app);
  return *app.exit_status;
}

}  // namespace brindlet_shell::app
