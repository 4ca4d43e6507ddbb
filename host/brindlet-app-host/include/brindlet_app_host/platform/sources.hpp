// Rules shared by every platform for listing and resolving sources: source ids,
// icon keys, the own-app rule, which windows may be offered, and the app cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <brindlet_capture_mac/window_info.hpp>

#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

/// The number of an id made of `prefix` and an unsigned 32-bit decimal number
/// with at most one leading "+", and nothing else ("window:+12" → 12; "window:-12",
/// "window:" and "window:12x" → nothing).
std::optional<std::uint32_t> parse_source_id(std::string_view id, std::string_view prefix);

/// The number after the first ":" of an id, by the same digit rule
/// ("display:7" and "window:+12" both work; an id without ":" gives nothing).
std::optional<std::uint32_t> source_number(std::string_view id);

/// "display:<n>" / "window:<n>".
std::string display_id(std::uint32_t n);
std::string window_id(std::uint32_t n);

/// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

/// The icon key of an app: "app:" + 16 lowercase hex digits of FNV-1a-64 of its
/// bundle identifier, or of its name when the identifier is empty.
std::string icon_key(std::string_view bundle_id, std::string_view name);

/// Whether an app is one of this product's own: a bundle identifier of at least
/// 12 bytes beginning with "app.brindlet", a name equal to "brindlet" ignoring
/// ASCII case, or a name beginning with "brindlet " (at least 9 bytes).
bool is_own_app(std::string_view bundle_id, std::string_view name) noexcept;

/// The part of a bundle identifier after its last "." (all of it without one).
std::string_view bundle_short_id(std::string_view bundle_id) noexcept;

/// Rounds to the nearest integer, halves away from zero.
double round_half_away(double v) noexcept;

/// One window as the window system reports it (the capture layer's record).
using brindlet_capture_mac::WindowInfo;

/// Whether a window may be offered in the list: a non-zero number, not owned by
/// `own_pid`, titled, on layer 0, visible (alpha > 0), at least 40 × 40 points,
/// on screen, and not from one of the helper executables never offered.
bool window_eligible(const WindowInfo& w, std::int32_t own_pid);

/// What is known of the app that owns a process.
struct AppEntry {
  std::string name;
  std::optional<std::string> icon;
  bool own = false;
};

/// The app of a process as the system reports it: name and bundle identifier.
struct AppFacts {
  std::string name;
  std::string bundle_id;
};

/// The platform's memory of apps: the app of each window owner seen so far, and
/// the owner of each icon key. Both only grow. Thread-safe; the icon map's lock is
/// only ever taken while the app map's lock is held, never the other way round.
class AppCache {
 public:
  /// The app of `pid`: the cached value, or `lookup` (called under the lock, at
  /// most once per process id) turned into an entry; nothing when the process has
  /// no app. Records the icon key's owner.
  std::optional<AppEntry> app_for(std::int32_t pid,
                                  const std::function<std::optional<AppFacts>(std::int32_t)>& lookup);
  /// The process that last brought `icon_key` in, if any.
  std::optional<std::int32_t> pid_for_icon(std::string_view icon_key) const;

 private:
  std::mutex apps_mutex_;
  std::map<std::int32_t, std::optional<AppEntry>> apps_by_pid_;
  mutable std::mutex icons_mutex_;
  std::map<std::string, std::int32_t, std::less<>> pid_by_icon_;
};

/// The list entry of a window: nothing when its app is one of this product's
/// own. `app` is the owner's app (nothing when it has none). Sizes are points ×
/// `scale`, truncated.
std::optional<SourceEntry> window_entry(const WindowInfo& w, const std::optional<AppEntry>& app,
                                        double scale);

}  // namespace brindlet_app_host::platform
