/*
 * Carries a session's events to their receiver and does its periodic work. On each tick run_loop
 * first checks how long the peer has been silent, then releases recovery requests that had to
 * wait, then runs the rate tick, whose results leave as events and control frames. The idle check
 * rests on `base` and on heard(), which the control frame handler calls for each frame. The
 * recovery functions copy what they need under one mutex and let go of it before calling on.
 */
#include <utility>
#include "brindlet_msp_quic/session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/rate_tick.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

// Does not wait for room: when the queue is full or closed the event is lost and the caller gets
// false.
bool EventChannel::try_send(SessionEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || events_.size() >= capacity) return false;
    events_.push_back(std::move(event));
  }
  wake_->notify();
  return true;
}

std::optional<SessionEvent> EventChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

asio::awaitable<std::optional<SessionEvent>> EventChannel::recv() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!events_.empty()) {
        auto e = std::move(events_.front());
        events_.pop_front();
        co_return e;
      }
      // Tested after the queue, so events sent before close() are still delivered; nullopt means
      // closed and drained.
      if (closed_) co_return std::nullopt;
    }
    // The mutex is released by now, as holding it while suspended would block the senders.
    co_await wake_->wait();
  }
}

void EventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->notify();
}

std::size_t EventChannel::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// The queue's callback holds its own pointer to the wakeup instead of `this`, so it stays valid if
// the queue outlives this object.
SessionShared::SessionShared(asio::any_io_executor executor, const DoorLimits& door_limits)
    : control_wake(std::make_shared<Wakeup>(executor)),
      control(std::make_shared<brindlet_msp::ControlQueue>([w = control_wake] { w->notify(); })),
      events(std::make_shared<EventChannel>(executor)),
      control_closed(std::make_shared<Signal>()),
      limits(door_limits) {}

SessionShared::~SessionShared() { events->close(); }

// Gives 0 before `base` is set or for a time ahead of it; a negative difference would turn into a
// huge unsigned number.
std::uint64_t SessionShared::elapsed_ms(Clock::time_point now) const {
  if (!base || now < *base) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *base).count());
}

void SessionShared::heard(Clock::time_point now) {
  if (base) last_heard.store(elapsed_ms(now), std::memory_order_relaxed);
}

void send_recovery(SessionShared& shared, std::uint16_t track, const Recovery& recovery) {
  std::string name;
  {
    std::lock_guard lock(shared.tracks_mutex);
    auto it = shared.video.find(track);
    if (it == shared.video.end()) return;
    name = it->second->name;
  }
  shared.emit(event::Recovery{std::move(name), recovery});
}

// The released request names no track, so it goes to the one on_recovery last recorded, and is
// dropped if there is none.
void flush_recovery(SessionShared& shared, const Recovery& recovery) {
  RecoveryTarget target;
  {
    std::lock_guard lock(shared.recovery_mutex);
    target = shared.recovery_target;
  }
  if (target.set) send_recovery(shared, target.track, recovery);
}

void release_due(SessionShared& shared, Clock::time_point now) {
  std::optional<Recovery> due;
  {
    std::lock_guard lock(shared.limits_mutex);
    due = shared.limits.recovery.take_due(now);
  }
  if (due) flush_recovery(shared, *due);
}

std::expected<LiveTrack, std::string> make_live(SessionShared& shared, std::string_view name,
                                                brindlet_msp::TrackClass track_class) {
  std::lock_guard lock(shared.tracks_mutex);
  return make_live(shared.offers, shared.live, name, track_class);
}

asio::awaitable<void> run_loop(std::shared_ptr<SessionShared> shared) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // Shared with the watcher below, which may still be waiting on the binding after this
  // coroutine's frame is gone.
  auto link_closed = std::make_shared<bool>(false);
  // Watches the binding: its close ends the loop at once, whatever the tick.
  asio::co_spawn(
      executor,
      [binding = shared->binding, timer, link_closed]() -> asio::awaitable<void> {
        co_await binding->closed();
        *link_closed = true;
        timer->cancel();
      },
      asio::detached);

  RateTick rates;
  const ControlSender control(shared, executor);
  const TickOutputs outputs{
      [&](const std::string& track, const RateReport& report, std::uint8_t byte) {
        shared->emit(event::Stats{track, report, byte});
      },
      [&](const std::string& track, const Decision& d) {
        // Bits 1 and 2 of the flags go out as separate 0/1 values: flags 6 gives 1 and 1, flags 4
        // gives 0 and 1.
        shared->emit(event::Decision{track, RateDecision{d.gain, d.bitrate_kbps, d.fec_percent, d.smooth(),
                                                         static_cast<std::uint8_t>((d.flags >> 1) & 1),
                                                         static_cast<std::uint8_t>((d.flags >> 2) & 1)}});
      },
      [&](std::uint8_t kind, std::span<const std::uint8_t> body) { control.send_frame(kind, body); }};

  auto next = Clock::now();  // the first tick is immediate
  for (;;) {
    timer->expires_at(next);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (*link_closed || shared->binding->is_closed()) break;
    // `next` is still the time this wake was due. With a 100 ms tick, waking at 130 for 100 makes
    // the next one 200; waking at 350 makes it 350, so one tick follows at once and the missed
    // ones are skipped.
    const auto now = Clock::now();
    // A late tick delays the ones after it rather than bunching them up.
    next = std::max(next + shared->timings.tick, now);

    if (shared->base) {
      const auto elapsed = shared->elapsed_ms(now);
      const auto heard = shared->last_heard.load(std::memory_order_relaxed);
      // A frame heard after `now` was taken can make `heard` the larger; without the clamp the
      // subtraction would wrap and look like a timeout.
      const auto silent = elapsed > heard ? elapsed - heard : 0;
      if (silent >= static_cast<std::uint64_t>(shared->timings.idle.count())) {
        shared->closing.store(true, std::memory_order_release);
        shared->tell_end(EndReason::Timeout);
        shared->binding->close(5, "peer idle");
        break;
      }
    }
    // Without `base` the idle check above cannot run, so there is nothing left to wait for.
    if (shared->closing.load(std::memory_order_acquire)) {
      if (!shared->base) break;
      continue;  // only the idle watch runs once the session is closing
    }
    release_due(*shared, now);
    rates.tick(*shared, outputs, now);
  }
  timer->cancel();
}

}  // namespace brindlet_msp_quic::session
