// HostPlatform: the one object through which the host asks the operating system
// anything that is not media capture itself.
//
// Which screens and windows can be shared and how large they are, still pictures
// and app icons for the source list, the privacy permissions, the host sign, the
// frontmost app, the computer's name, the marks overlay, the voice output and the
// lists of programs all come through these 26 operations, in this fixed order. The
// rest of the host holds no operating-system code, so another system only has to
// fill the same operations. `make_host_platform` (platform.hpp) picks the
// implementation.
//
// Every implementation is a shared object that any thread may call at any time.
// An operation that cannot reach what it asks for gives its empty answer (an
// empty list, nothing, false, a handle that watches nothing) instead of an error;
// only the host sign and the global hot key report error texts. Operations that
// need the main thread go through `MainLoop::on_main_thread` and give their empty
// answer before the main loop runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/platform/sign.hpp"
#include "brindlet_voice/device.hpp"

namespace brindlet_app_host::platform {

/// A shared callback without arguments or result. The platform keeps a reference
/// for as long as its registrations last.
using Callback = std::shared_ptr<const std::function<void()>>;

/// What a watch operation returns: an owned object whose only duty is its
/// destruction, which unregisters everything the watch registered; no change
/// noticed after that calls the callback.
class Watch {
 public:
  virtual ~Watch() = default;
};
using WatchHandle = std::unique_ptr<Watch>;

/// The voice playback backend: the host's sound lists, opens and watches the devices
/// viewers' voices play into through it.
using VoiceOutput = brindlet_voice::VoiceBackend;

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;

  /// 1. Which operating system this is; constant, touches nothing.
  virtual Platform platform() const = 0;

  /// 2. The computer's name for people; never empty (the last fallback is
  /// "Brindlet"). Reads the system on every call.
  virtual std::string computer_name() = 0;

  /// 3. Every active display, and the windows that may be offered when screen
  /// recording is granted (front to back). The host's own windows, tiny, untitled,
  /// invisible and unmapped ones are never listed.
  virtual SourceListing sources() = 0;

  /// 4. Calls `callback` whenever displays or running apps may have changed,
  /// until the handle is destroyed. Before the main loop runs the handle may watch
  /// nothing.
  virtual WatchHandle watch_sources(Callback callback) = 0;

  /// 5. Resolves one source id ("display:<n>" for `screen`, "window:<n>" for
  /// `window`; one leading "+" allowed). A display must be active; a window need
  /// not be eligible for the list, but a window of this product's own apps never
  /// resolves. Nothing when the id does not resolve.
  virtual std::optional<SourceInfo> source(SourceKind kind, std::string_view id) = 0;

  /// 6. A still picture of a listed source fitted into max_width × max_height
  /// (never larger than the source). Nothing without screen recording, for an
  /// unusable id, a zero size, an all-dark picture, a protected window or a window
  /// of the host's own (also when that cannot be told). Blocks the caller for the
  /// capture; never logs, never asks the user.
  virtual std::optional<Picture> picture(const SourceEntry& source, std::uint32_t max_width,
                                         std::uint32_t max_height) = 0;

  /// 7. The 64 × 64 icon of a running app, by the icon key that its listed
  /// windows carry. Nothing for a key no listed window brought in, an app that has
  /// gone, or an app without an icon.
  virtual std::optional<Picture> app_icon(std::string_view icon_key) = 0;

  /// 8. The main display as a resolved source.
  virtual SourceInfo main_display() = 0;

  /// 9. Where a source lies on the desktop, with the union of all displays.
  /// Nothing when its display or window has gone or has no area.
  virtual std::optional<SourceGeometry> geometry(const SourceInfo& info) = 0;

  /// 10. The state of the four permissions, in the order screen_recording,
  /// accessibility, system_audio, microphone. Never `reopen_needed`.
  virtual std::vector<OsPermission> permissions() = 0;

  /// 11. Asks the system for a permission once per install, and afterwards opens
  /// its settings (or does nothing when `quiet`). May block for up to a minute:
  /// call it from a blocking pool.
  virtual void ask(Permission permission, bool quiet) = 0;

  /// 12. The grants a fresh process has and this one lacks. Runs a child process
  /// of this program (never in a test build); call it from a blocking pool.
  virtual std::vector<Permission> preflight() = 0;

  /// 13. The permission capturing the source still needs; nothing when none (or
  /// for a source that is not a display or a window).
  virtual std::optional<Permission> can_capture(const std::optional<SourceInfo>& info) = 0;

  /// 14. Apps that play sound; nothing when the system cannot tell.
  virtual std::optional<std::vector<SoundApp>> sound_apps() = 0;

  /// 15. Watcher for `sound_apps`.
  virtual WatchHandle watch_sound_apps(Callback callback) = 0;

  /// 16. `one_app` for a mode that sends one app's sound, else `whole_system`.
  virtual SoundModeKind sound_mode_kind(const SoundMode& mode) = 0;

  /// 17. Replaces one group of the host's own windows kept out of every capture
  /// (group 2 when `second_group`, else 1); numbers above 32 bits are ignored.
  /// Answers `exclude_applied`, `exclude_no_capture` or `exclude_failed`.
  virtual std::uint8_t exclude_windows(bool second_group, std::span<const std::uint64_t> numbers) = 0;

  /// 18. The host sign object (one per platform object).
  virtual std::shared_ptr<HostSign> host_sign() = 0;

  /// 19. The frontmost app; nothing when there is none.
  virtual std::optional<FrontApp> front_app() = 0;

  /// 20. Calls `callback` whenever an app becomes active, until the handle is
  /// destroyed. Before the main loop runs the handle watches nothing.
  virtual WatchHandle watch_front_app(Callback callback) = 0;

  /// 21. Whether the owner's own input can be told apart from injected input.
  virtual bool tells_owner_input() const = 0;

  /// 22. Whether the source can be shown now (tag 0) or needs a permission (tag 2).
  virtual BlockState source_blocked(const std::optional<SourceInfo>& info) = 0;

  /// 23. The platform's one marks overlay object.
  virtual std::shared_ptr<MarksOverlay> marks_overlay() = 0;

  /// 24. The voice playback backend; null when no known virtual cable with its
  /// recording side exists.
  virtual std::shared_ptr<VoiceOutput> voice_output() = 0;

  /// 25. The programs with a window open now, front to back, one per program
  /// (by id); the host's own windows and those that `sources` would not offer are
  /// left out. Asks the display server: call it from a blocking pool.
  virtual std::vector<ProgramEntry> open_apps() = 0;

  /// 26. The programs found installed, one per id, in a stable order. Reads files
  /// (never runs them): call it from a blocking pool.
  virtual std::vector<ProgramEntry> installed_apps() = 0;
};

}  // namespace brindlet_app_host::platform
