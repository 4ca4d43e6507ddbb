#include "brindlet_app_host/run/os_watchers.hpp"

#include <utility>

namespace brindlet_app_host::run {

namespace {

platform::Callback raiser(std::shared_ptr<OsChangeFlags> flags, std::atomic<bool> OsChangeFlags::*flag,
                          std::function<void()> wake_pump) {
  // The callback holds the flags, so they outlive every call the platform makes.
  return std::make_shared<const std::function<void()>>(
      [flags = std::move(flags), flag, wake = std::move(wake_pump)] {
        ((*flags).*flag).store(true, std::memory_order_release);
        if (wake) wake();
      });
}

}  // namespace

void set_os_watchers(platform::HostPlatform& platform, std::shared_ptr<OsChangeFlags> flags,
                     std::function<void()> wake_pump, pump::ProgramState& state) {
  std::shared_ptr<platform::Watch> sound =
      platform.watch_sound_apps(raiser(flags, &OsChangeFlags::sound_apps_changed, wake_pump));
  std::shared_ptr<platform::Watch> front =
      platform.watch_front_app(raiser(flags, &OsChangeFlags::front_app_changed, wake_pump));
  flags->front_app_changed.store(true, std::memory_order_release);
  {
    std::lock_guard lock(state.mutex);
    auto& record = state.record;
    // The earlier watches end when these locals go, outside the mutex.
    std::swap(record.sound_apps_watch, sound);
    std::swap(record.front_app_watch, front);
    record.watchers_set = true;
  }
}

}  // namespace brindlet_app_host::run
