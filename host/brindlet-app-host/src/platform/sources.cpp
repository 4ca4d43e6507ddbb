/*
 * Names, filters and describes the sources that can be shared. Ids have the form "display:N" or
 * "window:N" and are parsed back strictly. A raw window passes window_eligible, its process is
 * resolved through AppCache, and window_entry builds the listing entry, leaving out the host's own
 * app. The cache also maps icon keys back to a pid, so an icon can be fetched later from its key
 * alone.
 */
#include "brindlet_app_host/platform/sources.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brindlet_app_host::platform {

// Accepts one leading plus and leading zeros, so "window:+007" gives 7 for the prefix "window:".
// No digits, another character or a value above 32 bits gives nullopt.
std::optional<std::uint32_t> parse_source_id(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  auto digits = id.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit n cannot wrap however long the input is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> source_number(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_source_id(id.substr(colon + 1), "");
}

std::string display_id(std::uint32_t n) { return fmt::format("display:{}", n); }
std::string window_id(std::uint32_t n) { return fmt::format("window:{}", n); }

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned char so that bytes from 0x80 up are not sign-extended; the product wraps at
  // 64 bits by design of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string icon_key(std::string_view bundle_id, std::string_view name) {
  // The name is hashed when there is no bundle id, so such apps with equal names share a key.
  return fmt::format("app:{:016x}", fnv1a64(bundle_id.empty() ? name : bundle_id));
}

// Matches a bundle id by prefix, or a name that is the bare word in any case. The longer form is
// case-sensitive: "BRINDLET" and "brindlet host" match, "Brindlet Host" does not.
bool is_own_app(std::string_view bundle_id, std::string_view name) noexcept {
  if (bundle_id.size() >= 12 && bundle_id.starts_with("app.brindlet")) return true;
  if (name.size() == 8) {
    static constexpr std::string_view word = "brindlet";
    bool same = true;
    for (std::size_t i = 0; i < 8; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) same = false;
    }
    if (same) return true;
  }
  return name.size() >= 9 && name.starts_with("brindlet ");
}

// The result views the argument's memory. Without a dot the whole id is returned.
std::string_view bundle_short_id(std::string_view bundle_id) noexcept {
  auto dot = bundle_id.rfind('.');
  return dot == std::string_view::npos ? bundle_id : bundle_id.substr(dot + 1);
}

double round_half_away(double v) noexcept { return std::round(v); }

bool window_eligible(const WindowInfo& w, std::int32_t own_pid) {
  static constexpr std::array<std::string_view, 6> helpers = {
      "brindlet-media-host", "ferrowind-link-client", "ferrowind-app",
      "Ferrowind",           "Window Server",         "Ferrowind Player"};
  if (w.number == 0 || w.owner_pid == own_pid) return false;
  if (w.title.empty() || w.layer != 0) return false;
  // Written as negated comparisons so that a NaN is refused too.
  if (!(w.alpha > 0.0) || !(w.width >= 40.0) || !(w.height >= 40.0)) return false;
  if (!w.on_screen) return false;
  for (auto h : helpers)
    if (w.exe_name == h) return false;
  return true;
}

// The lock is held during lookup, so a pid is looked up once even with several callers; lookup
// must not call back into app_for. A failed lookup is remembered as well.
std::optional<AppEntry> AppCache::app_for(
    std::int32_t pid, const std::function<std::optional<AppFacts>(std::int32_t)>& lookup) {
  std::lock_guard lock(apps_mutex_);
  if (auto it = apps_by_pid_.find(pid); it != apps_by_pid_.end()) return it->second;
  std::optional<AppEntry> entry;
  if (auto facts = lookup(pid)) {
    auto key = icon_key(facts->bundle_id, facts->name);
    {
      std::lock_guard icons(icons_mutex_);
      // The latest pid seen for a key wins. A separate mutex lets pid_for_icon answer while a
      // lookup is running.
      pid_by_icon_[key] = pid;
    }
    entry = AppEntry{facts->name, key, is_own_app(facts->bundle_id, facts->name)};
  }
  apps_by_pid_.emplace(pid, entry);
  return entry;
}

std::optional<std::int32_t> AppCache::pid_for_icon(std::string_view icon_key) const {
  std::lock_guard lock(icons_mutex_);
  auto it = pid_by_icon_.find(icon_key);
  if (it == pid_by_icon_.end()) return std::nullopt;
  return it->second;
}

std::optional<SourceEntry> window_entry(const WindowInfo& w, const std::optional<AppEntry>& app,
                                        double scale) {
  if (app && app->own) return std::nullopt;
  SourceEntry e;
  e.id = window_id(w.number);
  e.name = w.title;
  // Without a known app the window's owner name is shown and there is no icon key.
  e.app = app ? SourceApp{app->name, app->icon} : SourceApp{w.owner_name, std::nullopt};
  // Fractions are cut off, not rounded: 333.3 at scale 1.5 is 499.95 and gives 499.
  e.width = static_cast<std::int64_t>(std::trunc(w.width * scale));
  e.height = static_cast<std::int64_t>(std::trunc(w.height * scale));
  e.kind = 1;
  e.main = false;
  e.protected_ = w.protected_;
  return e;
}

}  // namespace brindlet_app_host::platform
