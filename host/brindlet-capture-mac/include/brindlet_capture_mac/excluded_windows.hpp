// ExcludedWindows: the host's own windows kept out of every capture.
//
// One registry per process holds, by group, the numbers of the windows the host
// draws for itself: group 0 the marks overlay, group 1 the windows the command
// executor names, group 2 the host sign while it is hidden from captures. Every
// running capture reads the union when it starts and registers itself as a
// listener, so that each change reaches it at once. On X11 a capture cannot hide a
// window: it blacks the window's rectangle and answers that the exclusion was not
// applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brindlet_capture_mac {

/// A running capture as the registry sees it.
class ExcludedWindowsListener {
 public:
  virtual ~ExcludedWindowsListener() = default;
  /// Applies the new union of excluded window numbers (sorted, no repeats);
  /// answers whether it did. Called on the thread that changed the registry,
  /// without the registry's lock held.
  virtual bool apply_excluded(const std::vector<std::uint32_t>& all) = 0;
};

class ExcludedWindows {
 public:
  ExcludedWindows() = default;

  /// The process-wide registry, created on first use.
  static ExcludedWindows& process();

  /// Replaces one group's numbers (an empty list keeps the group, empty),
  /// rebuilds the union, drops listeners whose capture has ended and hands the
  /// union to each live one. True when every live listener took it (also when
  /// there is none); the result is kept as `last_ok`.
  bool set(std::uint8_t group, std::vector<std::uint32_t> numbers);

  /// A copy of the union, sorted ascending without repeats.
  std::vector<std::uint32_t> snapshot() const;

  /// The union, and, under the same lock, `listener` added (held weakly). A
  /// capture calls this when it builds what it leaves out.
  std::vector<std::uint32_t> snapshot_and_listen(std::weak_ptr<ExcludedWindowsListener> listener);

  /// The number of listeners whose capture still runs.
  std::size_t live_listeners() const;

  /// The result of the last `set`; a capture clears it when it could not leave
  /// out every number.
  bool last_ok() const noexcept { return last_ok_.load(); }
  void clear_last_ok() noexcept { last_ok_.store(false); }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::vector<std::uint32_t>> groups_;
  std::vector<std::uint32_t> all_;
  std::vector<std::weak_ptr<ExcludedWindowsListener>> listeners_;
  std::atomic<bool> last_ok_{true};
};

}  // namespace brindlet_capture_mac
