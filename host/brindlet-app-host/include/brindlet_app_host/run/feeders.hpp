// The small feeders of the pump's wake-up that decide something: the shared
// source's refresh (which follows a display's new shape at once but a window's
// only once it held still for two ticks) and the screen-recording grant watcher.
#pragma once

#include <optional>
#include <string>

namespace brindlet_app_host::run {

/// What the refresh compares of the shared source: its id, whether it is a
/// window, and its geometry words.
struct SourceShape {
  std::string id;
  bool window = false;
  std::string geometry;
  bool operator==(const SourceShape&) const = default;
};

/// The shared-source refresh's decision, one call per 2-second tick.
class ShapeFollower {
 public:
  /// The shape to leave for the pump, or none. `answer` is the platform's
  /// current description (none when the query failed or found nothing: the
  /// tick then does nothing). The same geometry forgets a pending change; a
  /// display's new geometry is taken at once; a window's only when the same
  /// change was already pending from the tick before.
  std::optional<SourceShape> tick(const SourceShape& stored, const std::optional<SourceShape>& answer);

 private:
  std::optional<SourceShape> pending_;
};

/// The screen-recording grant watcher's decision, one call per 2-second tick.
class GrantWatch {
 public:
  /// `allowed` as asked once when the watcher starts.
  explicit GrantWatch(bool allowed) : allowed_(allowed) {}

  enum class Act {
    none,
    retry_share,  ///< newly granted while a share had failed: the executor retries it
    wake_pump,    ///< newly granted, nothing failed: one pump pass
  };
  /// Remembers `allowed`; acts only when it turns from no to yes. A new grant
  /// is logged by the caller ("screen_recording: granted: the list and the
  /// picture again", target "permissions") and sets the sources-changed flag.
  Act tick(bool allowed, bool share_failed);

 private:
  bool allowed_;
};

}  // namespace brindlet_app_host::run
