/*
 * Answers questions about displays, windows, apps and permissions from a script held in memory.
 * The query methods lock mutex_ and read script_, while the const helpers they share, such as
 * app_facts and main_fixture_display, take no lock and rely on the caller holding it. The overlay
 * recorder calls back into geometry, which locks for itself. Picture and icon requests are logged
 * as they arrive, so a caller can read back what was asked for. replace_script swaps the script
 * under the lock and then fires both watcher lists.
 */
#include "brindlet_app_host/platform/fixture_platform.hpp"

#include <algorithm>
#include <cmath>

#include "brindlet_app_host/platform/computer_name.hpp"
#include "brindlet_app_host/platform/picture.hpp"

namespace brindlet_app_host::platform {

namespace {

// Fills a tightly packed picture with one colour, four bytes a pixel, so 2 by 3 takes 24 bytes.
// The width is widened to size_t first, so the product is not worked out in 32 bits.
Picture solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra) {
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4)
    for (int k = 0; k < 4; ++k) p.pixels[i + k] = bgra[k];
  return p;
}

struct Rounded {
  std::int32_t x, y, w, h;
};

// Position and size are rounded separately, so a right edge is rounded x plus rounded width. An x
// of 0.4 and a width of 10.4 give 0 and 10, although the edge itself, 10.8, is nearer to 11.
Rounded rounded(double x, double y, double w, double h) {
  return {static_cast<std::int32_t>(round_half_away(x)), static_cast<std::int32_t>(round_half_away(y)),
          static_cast<std::int32_t>(round_half_away(w)), static_cast<std::int32_t>(round_half_away(h))};
}

}  // namespace

// The parameter is moved into script_, and sign_ then reads the member, so script_ has to be
// declared before sign_. The overlay's callback captures this, which ties it to the address and
// lifetime of this object.
FixturePlatform::FixturePlatform(FixtureScript script, std::shared_ptr<Asks> asks, bool test_sign,
                                 MainLoop& loop, ExcludedWindows& excluded)
    : script_(std::move(script)),
      asks_(asks ? std::move(asks) : Asks::load(std::nullopt, std::string("--fixture"))),
      loop_(loop),
      excluded_(excluded),
      sign_(std::make_shared<SignRecorder>(loop, test_sign, std::nullopt, script_.sign_window,
                                           script_.sign_error)),
      // The recorded panel finds sources where this platform places them.
      overlay_(std::make_shared<MarksOverlayRecorder>(
          loop, excluded, test_sign, [this](const SourceInfo& info) { return geometry(info); })),
      source_watchers_(std::make_shared<WatcherList>()),
      front_watchers_(std::make_shared<WatcherList>()) {}

std::string FixturePlatform::computer_name() {
  std::lock_guard lock(mutex_);
  return computer_name_from(script_.computer_name, script_.host_name);
}

// Call with mutex_ held. If a pid is listed twice, the first entry answers.
std::optional<AppFacts> FixturePlatform::app_facts(std::int32_t pid) const {
  for (auto& a : script_.apps)
    if (a.pid == pid) return AppFacts{a.name, a.bundle_id};
  return std::nullopt;
}

// A permission the script does not mention counts as allowed, so only a refusal has to be written
// down.
bool FixturePlatform::screen_recording_granted() const {
  auto it = script_.permissions.find(Permission::ScreenRecording);
  return it == script_.permissions.end() || it->second == PermissionState::allowed;
}

// Falls back to the first display when the script names no main display or names an id that is not
// listed, so null means there are no displays. The pointer leads into script_ and must not be used
// after mutex_ is released.
const FixtureDisplay* FixturePlatform::main_fixture_display() const {
  if (script_.displays.empty()) return nullptr;
  if (script_.main_display)
    for (auto& d : script_.displays)
      if (d.id == *script_.main_display) return &d;
  return &script_.displays.front();
}

// A value is returned on every path, which is why callers dereference the result unchecked. Sizes
// are cut toward zero, so a width of 1919.9 is listed as 1919.
std::optional<SourceEntry> FixturePlatform::display_entry(const FixtureDisplay& d) const {
  SourceEntry e;
  e.id = display_id(d.id);
  e.name = d.name;
  e.width = static_cast<std::int64_t>(std::trunc(d.width));
  e.height = static_cast<std::int64_t>(std::trunc(d.height));
  e.kind = 0;
  auto* m = main_fixture_display();
  e.main = m && m->id == d.id;
  return e;
}

SourceInfo FixturePlatform::display_info(const FixtureDisplay& d) const {
  SourceInfo info;
  info.entry = *display_entry(d);
  info.spec.value = SourceSpec::Display{d.id};
  // A negative rate becomes 0 before the cast to unsigned; 59.94 becomes 60.
  info.refresh_hz = static_cast<std::uint32_t>(std::max(0.0, round_half_away(d.refresh_hz)));
  info.hdr = d.hdr;
  return info;
}

// Displays are listed even without the screen recording permission. Windows are then left out and
// windows_state is 1; it is 2 once the windows have been gone through, even if none qualified.
SourceListing FixturePlatform::sources() {
  std::lock_guard lock(mutex_);
  SourceListing out;
  for (auto& d : script_.displays) out.displays.push_back(*display_entry(d));
  if (!screen_recording_granted()) {
    out.windows_state = 1;
    return out;
  }
  for (auto& w : script_.windows) {
    if (!window_eligible(w.info, script_.own_pid)) continue;
    // The lookup runs while mutex_ is held, so it goes through app_facts, which does not lock.
    auto app = apps_.app_for(w.info.owner_pid, [&](std::int32_t pid) { return app_facts(pid); });
    if (auto e = window_entry(w.info, app, 1.0)) out.windows.push_back(std::move(*e));
  }
  out.windows_state = 2;
  return out;
}

WatchHandle FixturePlatform::watch_sources(Callback callback) { return source_watchers_->add(std::move(callback)); }

// Derives the running apps from the eligible windows, in the order their first window appears.
// Windows whose owner is not in the script, or has no name, add nothing.
std::vector<ProgramEntry> FixturePlatform::open_apps() {
  std::lock_guard lock(mutex_);
  std::vector<ProgramEntry> out;
  if (!screen_recording_granted()) return out;
  for (auto& w : script_.windows) {
    if (!window_eligible(w.info, script_.own_pid)) continue;
    const auto facts = app_facts(w.info.owner_pid);
    if (!facts || facts->name.empty()) continue;
    // The bundle id identifies an app, with the name standing in when it is empty. Two windows
    // with the same id therefore give one entry.
    std::string id = facts->bundle_id.empty() ? facts->name : facts->bundle_id;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const ProgramEntry& e) { return e.id == id; });
    if (!listed) out.push_back(ProgramEntry{std::move(id), facts->name, std::nullopt});
  }
  return out;
}

std::vector<ProgramEntry> FixturePlatform::installed_apps() {
  std::lock_guard lock(mutex_);
  return script_.installed;
}

std::optional<SourceInfo> FixturePlatform::source(SourceKind kind, std::string_view id) {
  std::lock_guard lock(mutex_);
  if (kind == SourceKind::Screen) {
    auto n = parse_source_id(id, "display:");
    if (!n) return std::nullopt;
    for (auto& d : script_.displays)
      if (d.id == *n) return display_info(d);
    return std::nullopt;
  }
  auto n = parse_source_id(id, "window:");
  if (!n) return std::nullopt;
  for (auto& w : script_.windows) {
    if (w.info.number != *n) continue;
    auto app = apps_.app_for(w.info.owner_pid, [&](std::int32_t pid) { return app_facts(pid); });
    auto entry = window_entry(w.info, app, 1.0);
    if (!entry) return std::nullopt;
    SourceInfo info;
    info.entry = std::move(*entry);
    info.spec.value = SourceSpec::Window{*n};
    // A negative owner pid leaves the optional field unset.
    if (w.info.owner_pid >= 0) info.owner_pid = w.info.owner_pid;
    // A window takes its refresh rate and HDR flag from the main display, whichever display it
    // lies on. With no displays both keep their defaults.
    if (auto* m = main_fixture_display()) {
      auto mi = display_info(*m);
      info.refresh_hz = mi.refresh_hz;
      info.hdr = mi.hdr;
    }
    return info;
  }
  return std::nullopt;
}

std::optional<Picture> FixturePlatform::picture(const SourceEntry& source, std::uint32_t max_width,
                                                std::uint32_t max_height) {
  std::lock_guard lock(mutex_);
  // Logged before any check, so requests that end without a picture are in picture_calls too.
  picture_calls_.push_back(source.id);
  if (!screen_recording_granted()) return std::nullopt;
  auto n = source_number(source.id);
  if (!n) return std::nullopt;
  auto size = fit_picture(source.width, source.height, max_width, max_height);
  if (size.width == 0 || size.height == 0) return std::nullopt;
  // Stays empty when no window or display has the wanted number, and the request then ends without
  // a picture.
  std::optional<std::array<std::uint8_t, 3>> colour;
  if (source.kind == 1) {
    for (auto& w : script_.windows) {
      if (w.info.number != *n) continue;
      // Fail closed: a protected window, or one of ours, is never pictured.
      if (w.info.protected_ || w.info.owner_pid == script_.own_pid) return std::nullopt;
      auto app = apps_.app_for(w.info.owner_pid, [&](std::int32_t pid) { return app_facts(pid); });
      if (app && app->own) return std::nullopt;
      colour = w.color;
    }
  } else {
    for (auto& d : script_.displays)
      if (d.id == *n) colour = d.color;
  }
  if (!colour) return std::nullopt;
  // The three scripted bytes are used in the order they were written, with 255 as the fourth.
  auto p = solid(size.width, size.height, {(*colour)[0], (*colour)[1], (*colour)[2], 255});
  // A colour that counts as dark gives no picture, which the caller cannot tell apart from a
  // source that was not found.
  if (is_dark(p.pixels)) return std::nullopt;
  return p;
}

std::optional<Picture> FixturePlatform::app_icon(std::string_view icon_key) {
  std::lock_guard lock(mutex_);
  // Logged before the key is resolved, so unknown keys are in icon_calls as well.
  icon_calls_.emplace_back(icon_key);
  auto pid = apps_.pid_for_icon(icon_key);
  if (!pid) return std::nullopt;
  for (auto& a : script_.apps)
    if (a.pid == *pid && a.icon_color) return solid(icon_size, icon_size, *a.icon_color);
  return std::nullopt;
}

// Gives an answer even with no displays: an entry marked as main that carries the scripted main
// id, or 0 if there is none, and default values elsewhere.
SourceInfo FixturePlatform::main_display() {
  std::lock_guard lock(mutex_);
  if (auto* m = main_fixture_display()) return display_info(*m);
  SourceInfo info;
  info.entry.id = display_id(script_.main_display.value_or(0));
  info.entry.main = true;
  info.spec.value = SourceSpec::Display{script_.main_display.value_or(0)};
  return info;
}

// Fills env with the box around all displays and view with the rectangle of the source itself.
// Displays of 1920 by 1080 at (-1920, 0) and 2560 by 1440 at (0, 0) give an env at (-1920, 0) that
// is 4480 wide and 1440 high.
std::optional<SourceGeometry> FixturePlatform::geometry(const SourceInfo& info) {
  std::lock_guard lock(mutex_);
  if (script_.displays.empty()) return std::nullopt;
  SourceGeometry g;
  bool first = true;
  std::int32_t right = 0, bottom = 0;
  for (auto& d : script_.displays) {
    auto r = rounded(d.x, d.y, d.width, d.height);
    // The first display seeds the box. Starting from zeros would pull in the origin, so a lone
    // display at x 100 would get a box that begins at 0.
    if (first) {
      g.env.x = r.x;
      g.env.y = r.y;
      right = r.x + r.w;
      bottom = r.y + r.h;
      first = false;
    } else {
      g.env.x = std::min(g.env.x, r.x);
      g.env.y = std::min(g.env.y, r.y);
      right = std::max(right, r.x + r.w);
      bottom = std::max(bottom, r.y + r.h);
    }
  }
  g.env.width = right - g.env.x;
  g.env.height = bottom - g.env.y;
  auto set = [&](Rounded r) {
    g.view = brindlet_input::Rect{r.x, r.y, r.w, r.h};
  };
  if (auto* d = std::get_if<SourceSpec::Display>(&info.spec.value)) {
    const FixtureDisplay* found = nullptr;
    // A display source without an id stands for the main display.
    if (!d->id) found = main_fixture_display();
    else
      for (auto& fd : script_.displays)
        if (fd.id == *d->id) found = &fd;
    if (!found) return std::nullopt;
    auto r = rounded(found->x, found->y, found->width, found->height);
    // A source that rounds to less than one unit in either direction has no geometry.
    if (r.w < 1 || r.h < 1) return std::nullopt;
    set(r);
    return g;
  }
  if (auto* w = std::get_if<SourceSpec::Window>(&info.spec.value)) {
    for (auto& fw : script_.windows) {
      if (fw.info.number != w->number) continue;
      auto r = rounded(fw.info.x, fw.info.y, fw.info.width, fw.info.height);
      if (r.w < 1 || r.h < 1) return std::nullopt;
      set(r);
      g.window = w->number;
      return g;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<SourceSpec::Vt>(info.spec.value)) {
    // Not null here, because an empty display list has already returned.
    auto* m = main_fixture_display();
    set(rounded(m->x, m->y, m->width, m->height));
    return g;
  }
  return std::nullopt;
}

std::vector<OsPermission> FixturePlatform::permissions() {
  std::lock_guard lock(mutex_);
  auto scripted = [&](Permission p) {
    auto it = script_.permissions.find(p);
    return it == script_.permissions.end() ? PermissionState::allowed : it->second;
  };
  // Narrows the scripted state to three outcomes. Anything but allowed reads as grantable until
  // asks_ has a record of asking, and as denied afterwards, so a scripted denied that was never
  // asked for shows as grantable. The optional permissions below report their scripted state
  // unchanged.
  auto required = [&](Permission p) {
    if (scripted(p) == PermissionState::allowed) return PermissionState::allowed;
    return asks_->was_asked(p) ? PermissionState::denied : PermissionState::grantable;
  };
  return {
      {permission_name(Permission::ScreenRecording), true, required(Permission::ScreenRecording)},
      {permission_name(Permission::Accessibility), true, required(Permission::Accessibility)},
      {permission_name(Permission::SystemAudio), false, scripted(Permission::SystemAudio)},
      {permission_name(Permission::Microphone), false, scripted(Permission::Microphone)},
  };
}

void FixturePlatform::ask(Permission permission, bool quiet) { asks_->ask(permission, quiet); }

std::vector<Permission> FixturePlatform::preflight() {
  // Both answers are read under one lock, so they come from the same script. The lock is released
  // before preflight_with, which is handed a function that runs a child.
  bool screen, access;
  {
    std::lock_guard lock(mutex_);
    screen = screen_recording_granted();
    auto it = script_.permissions.find(Permission::Accessibility);
    access = it == script_.permissions.end() || it->second == PermissionState::allowed;
  }
  return preflight_with(*asks_, screen, access, run_preflight_child);
}

// Names the permission that stands in the way, or nothing when capture may go ahead. Only display
// and window sources depend on screen recording; a missing source or one of another kind passes.
std::optional<Permission> FixturePlatform::can_capture(const std::optional<SourceInfo>& info) {
  if (!info || !(std::holds_alternative<SourceSpec::Display>(info->spec.value) ||
                 std::holds_alternative<SourceSpec::Window>(info->spec.value)))
    return std::nullopt;
  std::lock_guard lock(mutex_);
  if (screen_recording_granted()) return std::nullopt;
  return Permission::ScreenRecording;
}

// The state is 2 when can_capture names a permission and 0 otherwise. The permission field is
// filled in both cases, so callers have to look at the state first.
BlockState FixturePlatform::source_blocked(const std::optional<SourceInfo>& info) {
  if (can_capture(info)) return {2, Permission::ScreenRecording};
  return {0, Permission::ScreenRecording};
}

WatchHandle FixturePlatform::watch_sound_apps(Callback) { return empty_watch(); }

SoundModeKind FixturePlatform::sound_mode_kind(const SoundMode& mode) {
  return mode.kind == SoundMode::Kind::app ? SoundModeKind::one_app : SoundModeKind::whole_system;
}

std::uint8_t FixturePlatform::exclude_windows(bool second_group, std::span<const std::uint64_t> numbers) {
  return exclude_windows_in(excluded_, second_group, numbers);
}

// A front pid that matches no listed app gives the same empty answer as no front app.
std::optional<FrontApp> FixturePlatform::front_app() {
  std::lock_guard lock(mutex_);
  if (!script_.front_app) return std::nullopt;
  for (auto& a : script_.apps)
    if (a.pid == *script_.front_app)
      return FrontApp{a.name, std::string(bundle_short_id(a.bundle_id)), is_own_app(a.bundle_id, a.name)};
  return std::nullopt;
}

WatchHandle FixturePlatform::watch_front_app(Callback callback) {
  WatchHandle handle;
  // The watcher is added on the loop's thread, and handle is written there through the reference.
  // If the loop does not run the job, the caller gets an empty watch and the callback is not
  // registered.
  if (!loop_.on_main_thread([&] { handle = front_watchers_->add(callback); })) return empty_watch();
  return handle;
}

void FixturePlatform::replace_script(FixtureScript script) {
  {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Fired after the lock is released, so callbacks can query this platform and see the new script.
  source_watchers_->fire();
  front_watchers_->fire();
}

std::vector<std::string> FixturePlatform::picture_calls() const {
  std::lock_guard lock(mutex_);
  return picture_calls_;
}

std::vector<std::string> FixturePlatform::icon_calls() const {
  std::lock_guard lock(mutex_);
  return icon_calls_;
}

}  // namespace brindlet_app_host::platform
