/*
 * Keeps one process-wide list of window numbers to leave out of captures, merged from numbered
 * groups, and pushes each change to the registered listeners. Listeners are held weakly, so
 * registering does not keep them alive.
 */
#include "brindlet_capture_mac/excluded_windows.hpp"

#include <algorithm>

namespace brindlet_capture_mac {

ExcludedWindows& ExcludedWindows::process() {
  static ExcludedWindows registry;
  return registry;
}

bool ExcludedWindows::set(std::uint8_t group, std::vector<std::uint32_t> numbers) {
  std::vector<std::shared_ptr<ExcludedWindowsListener>> live;
  std::vector<std::uint32_t> all;
  {
    std::lock_guard lock(mutex_);
    // Replaces only this group's numbers; an empty vector withdraws them. Groups {5, 3} and {3, 9}
    // merge to 3, 5, 9.
    groups_[group] = std::move(numbers);
    all_.clear();
    for (auto& [g, list] : groups_) all_.insert(all_.end(), list.begin(), list.end());
    std::sort(all_.begin(), all_.end());
    all_.erase(std::unique(all_.begin(), all_.end()), all_.end());
    std::erase_if(listeners_, [](auto& w) { return w.expired(); });
    for (auto& w : listeners_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    all = all_;
  }
  bool ok = true;
  // Runs outside the lock, on copies. The call stands before `&& ok` so that a failure does not
  // skip the remaining listeners.
  for (auto& l : live) ok = l->apply_excluded(all) && ok;
  last_ok_.store(ok);
  return ok;
}

std::vector<std::uint32_t> ExcludedWindows::snapshot() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::vector<std::uint32_t> ExcludedWindows::snapshot_and_listen(
    std::weak_ptr<ExcludedWindowsListener> listener) {
  // Registering and copying under one lock leaves no gap in which a change could be missed.
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
  return all_;
}

std::size_t ExcludedWindows::live_listeners() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [](auto& w) { return !w.expired(); }));
}

}  // namespace brindlet_capture_mac
