// The watch on a shared window: one process-wide table of watches by window
// number, each holding a listener that wakes the pump when whoever follows the
// window reports a change.
#pragma once

#include "brindlet_app_host/platform/records.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindlet_app_host::pump {

/// One window's watch. Any thread may call `fire`.
class WindowWatch {
 public:
  /// Replaces the listener; the old one is dropped.
  void set_listener(std::function<void()> listener);
  /// Calls the listener, when there is one.
  void fire();

 private:
  std::mutex mutex_;
  std::function<void()> listener_;
};

/// Watches by window number; entries are added and never removed.
class WindowWatchTable {
 public:
  /// The watch of `window`, made on first asking.
  std::shared_ptr<WindowWatch> watch_for(std::uint32_t window);
  /// The number of entries.
  std::size_t size() const;
  /// The table of this process.
  static WindowWatchTable& process();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<WindowWatch>>> entries_;
};

/// The window to watch for a shared source: a window whose id is "window:"
/// followed by an unsigned 32-bit number (one leading "+" allowed); none for
/// anything else ("window:" alone, "window:5a", a display, no source).
std::optional<std::uint32_t> watched_window(const std::optional<platform::SourceInfo>& shared);

}  // namespace brindlet_app_host::pump
