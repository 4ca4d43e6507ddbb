// The platform watchers the run registers once it serves: the running apps that
// make sound and the app in front. Their callbacks only raise a dirty flag and
// the pump's wake-up; the pump's phases `os.sound_apps` and `os.front_app` take
// the flags and ask the platform what changed.
#pragma once

#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/pump/context.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace brindlet_app_host::run {

/// The dirty flags the platform's watchers raise (any thread) and the pump's
/// phases take: `sound_apps_changed` by `os.sound_apps`, `front_app_changed` by
/// `os.front_app`.
struct OsChangeFlags {
  std::atomic<bool> sound_apps_changed{false};
  std::atomic<bool> front_app_changed{false};
};

/// Registers the platform's sound-apps and front-app watchers. Each callback
/// sets its flag in `flags` and calls `wake_pump` (from whatever thread the
/// platform calls it on; `wake_pump` must be safe there and must not block).
/// Then raises `front_app_changed` once, so the first pump pass reads the app in
/// front, and, under `state.mutex`, stores the two watches in the share record
/// (the ones stored before are dropped, after the mutex is released) and sets
/// `watchers_set`. A platform that cannot watch hands back watches of nothing;
/// that is no error.
void set_os_watchers(platform::HostPlatform& platform, std::shared_ptr<OsChangeFlags> flags,
                     std::function<void()> wake_pump, pump::ProgramState& state);

}  // namespace brindlet_app_host::run
