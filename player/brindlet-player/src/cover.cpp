// The cover watch's decision and its once-a-second turn.
#include "brindlet_player/cover.hpp"

#include <unistd.h>

#include <iostream>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::cover {
namespace {

// The size alone decides, not the position: a window exactly as large as the screen counts, one
// pixel less in either direction does not.
bool at_least_screen(const ScreenRect& r, const ScreenRect& screen) {
  return r.width >= screen.width && r.height >= screen.height;
}

}  // namespace

// Rectangles that only touch do not overlap: with a at x 0 and width 100 and b at x 100, b.x < ax2
// is 100 < 100 and fails. The size tests are needed because a rectangle of zero width inside
// another would pass the four edge comparisons.
bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  // 64-bit sums: a window far off screen must not wrap around.
  const std::int64_t ax2 = std::int64_t{a.x} + a.width;
  const std::int64_t ay2 = std::int64_t{a.y} + a.height;
  const std::int64_t bx2 = std::int64_t{b.x} + b.width;
  const std::int64_t by2 = std::int64_t{b.y} + b.height;
  return a.x < bx2 && b.x < ax2 && a.y < by2 && b.y < ay2 && a.width > 0 && a.height > 0 && b.width > 0 &&
         b.height > 0;
}

// Gives back the name unchanged when it is 1 to 127 bytes of valid UTF-8, and "?" otherwise, so
// the result is never empty.
std::string owner_name(std::string_view raw) {
  if (raw.empty() || raw.size() > 127) return "?";
  if (!brindlet_media::clipboard::valid_utf8({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()})) return "?";
  return std::string(raw);
}

// WM_CLASS holds an instance name and a class name, each ended by a zero byte. The class is
// preferred: "xterm\0XTerm\0" gives "XTerm". When nothing follows the first zero, as in "xterm\0",
// the instance name is used, and bytes without a zero are taken whole.
std::string owner_from_wm_class(std::string_view bytes) {
  const std::size_t end = bytes.find('\0');
  if (end == std::string_view::npos) return owner_name(bytes);
  std::string_view name = bytes.substr(end + 1);
  if (const std::size_t stop = name.find('\0'); stop != std::string_view::npos) name = name.substr(0, stop);
  return owner_name(name.empty() ? bytes.substr(0, end) : name);
}

// The first window in the list that passes every test names the owner, so the caller's
// front-to-back order matters. An owner of "?" is still a value and counts as covering.
std::optional<std::string> covering_owner(const StreamPlace& place, std::span<const AboveWindow> above, pid_t self) {
  for (const AboveWindow& w : above) {
    if (!w.bounds) continue;
    if (!w.viewable) continue;
    // A window without the opacity property counts as opaque; only an exact 0 is skipped, so a
    // nearly transparent window still covers.
    if (w.opacity && *w.opacity == 0) continue;
    if (w.pid && static_cast<pid_t>(*w.pid) == self) continue;
    if (w.role == WindowRole::dock || w.role == WindowRole::desktop) continue;
    // A notification smaller than the screen goes on to the overlap test like a normal window.
    if (w.role == WindowRole::notification && at_least_screen(*w.bounds, place.screen)) continue;
    if (!overlaps(*w.bounds, place.window)) continue;
    return w.owner;
  }
  return std::nullopt;
}

Watch::Watch(std::unique_ptr<WindowStack> stack, std::shared_ptr<StatsCounters> stats, Options options)
    : stack_(std::move(stack)), stats_(std::move(stats)), options_(std::move(options)), next_(options_.now()) {
  if (options_.err == nullptr) options_.err = &std::cerr;
}

void Watch::check(StatsCounters& stats) {
  if (!options_.enabled || stack_ == nullptr) return;
  const auto now = options_.now();
  if (now < next_) return;
  // Counted from now and not from the old next_, so a late call is not followed by a burst of
  // checks to catch up.
  next_ = now + std::chrono::seconds(1);

  std::optional<std::string> owner;
  // place() must run before above(): the X11 stack stores the stream window and the root in the
  // first and reads them in the second. If either gives nothing, owner stays empty and the turn
  // counts as uncovered.
  if (const auto place = stack_->place()) {
    if (const auto above = stack_->above()) owner = covering_owner(*place, *above, ::getpid());
  }
  const bool covered = owner.has_value();
  // One write per line, so that it does not interleave with other threads' text.
  if (covered && !covered_) {
    *options_.err << ("brindlet-player: the stream window is covered by a window of " + *owner +
                      ": on-glass times are not valid while it is\n")
                  << std::flush;
  } else if (!covered && covered_) {
    *options_.err << std::string("brindlet-player: the stream window is no longer covered\n") << std::flush;
  }
  // Updated after the comparison above, which prints only on a change and not every second.
  covered_ = covered;
  stats.covered.store(covered, std::memory_order_relaxed);
}

std::unique_ptr<CoverWatch> make_watch(std::unique_ptr<WindowStack> stack, std::shared_ptr<StatsCounters> stats,
                                       bool latency_log, bool evidence) {
  Watch::Options options;
  // When this is false, check() returns before it asks the window stack for anything.
  options.enabled = latency_log && !evidence;
  return std::make_unique<Watch>(std::move(stack), std::move(stats), std::move(options));
}

}  // namespace brindlet_player::cover
