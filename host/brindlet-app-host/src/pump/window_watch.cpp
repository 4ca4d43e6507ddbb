/*
 * Passes a window's event to its listener, with one shared watch per window number. The table
 * finds or makes the watch, `set_listener` decides what `fire` calls, and asking for the same
 * number again gives the same watch.
 */
#include "brindlet_app_host/pump/window_watch.hpp"

#include "brindlet_app_host/platform/sources.hpp"

namespace brindlet_app_host::pump {

void WindowWatch::set_listener(std::function<void()> listener) {
  std::function<void()> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(listener_, std::move(listener));
  }
  // `old` is dropped here, outside the lock.
}

void WindowWatch::fire() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // The copy is called without the lock, so a listener may itself call `set_listener`; one that
    // is replaced meanwhile can still run once more.
    listener = listener_;
  }
  if (listener) listener();
}

std::shared_ptr<WindowWatch> WindowWatchTable::watch_for(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  for (const auto& [number, watch] : entries_) {
    if (number == window) return watch;
  }
  auto watch = std::make_shared<WindowWatch>();
  entries_.emplace_back(window, watch);
  return watch;
}

std::size_t WindowWatchTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

WindowWatchTable& WindowWatchTable::process() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers.
  static WindowWatchTable table;
  return table;
}

std::optional<std::uint32_t> watched_window(const std::optional<platform::SourceInfo>& shared) {
  if (!shared || shared->entry.kind != 1) return std::nullopt;
  return platform::parse_source_id(shared->entry.id, "window:");
}

}  // namespace brindlet_app_host::pump
