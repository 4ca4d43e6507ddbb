/*
 * Shares one input core between its callers and a timer thread. Each setter changes the core under
 * core_mutex, lets go of it, and then kicks the timer thread, which runs the due timers and sleeps
 * until the next deadline or kick. The core lock and the wake lock are never held together here.
 * InputRuntime starts the thread and joins it on destruction.
 */
#include "brindlet_input/runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace brindlet_input {

InputShared::InputShared(InputCore c, InputClock clock) : core(std::move(c)), clock_(std::move(clock)) {}

void InputShared::kick() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void InputShared::arm_timer() {
  {
    std::lock_guard lock(core_mutex);
    core.arm_nudge(clock_());
  }
  kick();
}

void InputShared::set_rights(std::uint64_t client, std::uint8_t rights) {
  {
    std::lock_guard lock(core_mutex);
    core.set_rights(client, rights);
  }
  kick();
}

void InputShared::set_geometry(const GeometryRecord& record) {
  {
    std::lock_guard lock(core_mutex);
    // A default-constructed record clears the core's geometry, while clients without their own
    // still receive the record as it is.
    core.geometry = record == GeometryRecord{} ? std::nullopt : std::optional(record);
    for (auto& [id, c] : core.clients) {
      if (!c.own_geometry) c.geometry = record;
    }
  }
  kick();
}

void InputShared::close_client(std::uint64_t client) {
  {
    std::lock_guard lock(core_mutex);
    core.close_client(client);
  }
  kick();
}

void InputShared::release_all() {
  {
    std::lock_guard lock(core_mutex);
    core.release_all();
  }
  kick();
}

void InputShared::timer_loop() {
  while (!stop_.load(std::memory_order_acquire)) {
    Instant now;
    std::optional<Instant> next;
    {
      std::lock_guard lock(core_mutex);
      now = clock_();
      next = core.run_timers(now);
    }
    std::unique_lock lock(wake_mutex_);
    // A kick that came after run_timers has left wake_ set, so the sleep is skipped and the new
    // deadline is not missed.
    if (!wake_) {
      if (!next) {
        wake_cv_.wait(lock, [&] { return wake_; });
      } else if (*next > now) {
        wake_cv_.wait_for(lock, *next - now, [&] { return wake_; });
      }
    }
    // Whoever kicked had already released the core lock, so the next run_timers sees that change
    // even though the flag is cleared here.
    wake_ = false;
  }
}

std::expected<InputRuntime, std::string> InputRuntime::start(InputConfig config, std::unique_ptr<Injector> injector,
                                                             std::unique_ptr<PadDriver> pads,
                                                             std::unique_ptr<DesktopProbe> probe, InputClock clock) {
  auto shared = std::make_shared<InputShared>(
      InputCore(std::move(config), std::move(injector), std::move(pads), std::move(probe)), std::move(clock));
  std::thread thread;
  try {
    thread = std::thread([shared] {
      pthread_setname_np(pthread_self(), "input-timers");
      shared->timer_loop();
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("spawn input timer thread"));
  }
  return InputRuntime(std::move(shared), std::move(thread));
}

InputRuntime::~InputRuntime() {
  // A moved-from runtime has no thread to stop.
  if (!thread_.joinable()) return;
  // The flag must be set before the kick, or the loop could wake, find it clear and sleep again,
  // and the join would hang.
  shared_->stop_.store(true, std::memory_order_release);
  shared_->kick();
  thread_.join();
}

}  // namespace brindlet_input
