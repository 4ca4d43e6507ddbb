// Records that cross the host platform interface.
//
// Everything the host learns from the operating system about screens, windows,
// permissions and the frontmost app arrives in one of these plain values. They
// carry no behaviour and no operating-system handles, so any thread may copy and
// keep them.
#pragma once

#include <brindlet_capture_mac/source_spec.hpp>
#include <brindlet_input/geometry.hpp>
#include <brindlet_model/enums.hpp>
#include <brindlet_model/host/words.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_app_host::platform {

/// Which operating system the host runs on (catalogue order). This build answers
/// `linux`.
enum class Platform : std::uint8_t { windows = 0, macos = 1, linux = 2 };

/// What kind of source an id names, as the owner's interface asks for it: the
/// model's screen or window.
using brindlet_model::SourceKind;

/// Who may connect (the model's hosting scope): shown on the host sign as "Off",
/// "Only me", "Everyone".
using brindlet_model::Scope;

/// A permission the host may need from the system (the model's). The text form is
/// the name.
using brindlet_model::Permission;

/// The state of one permission.
enum class PermissionState : std::uint8_t {
  allowed = 0,        ///< granted
  asked_on_use = 1,   ///< the system asks the first time the feature is used
  grantable = 2,      ///< not granted, never asked: an ask shows the system's prompt
  denied = 3,         ///< asked once; only the system's settings can grant it now
  reopen_needed = 4,  ///< granted, but the system applies it only to a new process
};

/// "screen_recording", "accessibility", "system_audio" or "microphone": the
/// model's word of the permission.
const char* permission_name(Permission p) noexcept;
/// "allowed", "asked_on_use", "grantable", "denied" or "reopen_needed".
const char* permission_state_name(PermissionState s) noexcept;
/// The permission whose name is exactly `name`, if any.
std::optional<Permission> permission_from_name(std::string_view name) noexcept;

/// The sound the host sends (catalogue order); `all_but` carries the app ids left
/// out and `app` the one app's id.
struct SoundMode {
  enum class Kind : std::uint8_t { automatic = 0, all = 1, all_but = 2, app = 3, none = 4 };
  Kind kind = Kind::automatic;
  std::vector<std::string> app_ids;  ///< `all_but`: the apps left out; `app`: one id
};

/// The answer of `sound_mode_kind`: one app's sound, or anything else.
enum class SoundModeKind : std::uint8_t { one_app = 0, whole_system = 1 };

/// An app that plays sound (no platform of this build lists any).
struct SoundApp {
  std::string id;
  std::string name;
};

/// A program of this computer as the lists of programs show it: open (with a
/// window) or installed. `store` names the store it was found through ("steam").
struct ProgramEntry {
  std::string id;
  std::string name;
  std::optional<std::string> store;
  friend bool operator==(const ProgramEntry&, const ProgramEntry&) = default;
};

/// A window's app: its name for people and its icon key ("app:" + 16 hex digits).
struct SourceApp {
  std::string name;
  std::optional<std::string> icon;

  bool operator==(const SourceApp&) const = default;
};

/// One listed screen or window.
struct SourceEntry {
  std::string id;                ///< "display:<n>" or "window:<n>", n unsigned 32-bit decimal
  std::string name;              ///< a display's name (may be empty); a window's title
  std::optional<SourceApp> app;  ///< absent for displays
  std::int64_t width = 0;        ///< pixels
  std::int64_t height = 0;       ///< pixels
  std::uint8_t kind = 0;         ///< 0 display, 1 window
  bool main = false;             ///< the main display; false for windows
  /// The window's app keeps it out of every capture; false for displays. (The
  /// field's natural name is a C++ keyword.)
  bool protected_ = false;

  bool operator==(const SourceEntry&) const = default;
};

/// The result of `sources`.
struct SourceListing {
  std::vector<SourceEntry> displays;
  std::vector<SourceEntry> windows;
  /// 1: screen recording is not granted and `windows` is empty; 2: granted.
  std::uint8_t windows_state = 1;

  bool operator==(const SourceListing&) const = default;
};

/// What capture opens (the capture layer's choice of source). The platform makes
/// and reads only `Display`, `Window` and (in `geometry`) `Vt`.
using brindlet_capture_mac::SourceSpec;

/// A resolved source.
struct SourceInfo {
  SourceEntry entry;
  SourceSpec spec;
  std::optional<std::int32_t> owner_pid;  ///< a window's owner process, when known
  std::uint32_t refresh_hz = 0;           ///< the display's (a window: the main display's)
  bool hdr = false;                       ///< the display can show extended dynamic range

  bool operator==(const SourceInfo&) const = default;
};

/// Where a source lies, in global desktop coordinates (origin at the top left of
/// the main display): `view` the source's rectangle, `env` the union of all
/// active displays, `window` the window number (0 for a display). The input
/// core places viewers' pointers with this same record.
using SourceGeometry = brindlet_input::InputGeometry;

/// One permission with its state, as the host publishes it.
struct OsPermission {
  std::string name;  ///< `permission_name`
  bool required = false;
  PermissionState state = PermissionState::grantable;

  bool operator==(const OsPermission&) const = default;
};

/// The frontmost app.
struct FrontApp {
  std::string name;  ///< the app's name for people, empty when the system gives none
  std::string id;    ///< the bundle identifier after its last "." (empty without one)
  bool own = false;  ///< one of this product's own apps

  bool operator==(const FrontApp&) const = default;
};

/// The answer of `source_blocked`: tag 0 when the source can be shown, 2 when it
/// needs `permission`.
struct BlockState {
  std::uint8_t tag = 0;
  Permission permission = Permission::ScreenRecording;

  bool operator==(const BlockState&) const = default;
};

/// Outcomes of `exclude_windows`.
inline constexpr std::uint8_t exclude_applied = 0;     ///< every running capture took the set
inline constexpr std::uint8_t exclude_no_capture = 1;  ///< no capture runs; the next one reads it
inline constexpr std::uint8_t exclude_failed = 2;      ///< a running capture failed to apply it
inline constexpr std::uint8_t exclude_no_outcome = 255;  ///< never returned by this layer

/// Pixels with their size: exactly width × height × 4 bytes, rows from the top
/// without padding, each pixel blue, green, red, alpha in memory order, colours
/// premultiplied by alpha, sRGB.
struct Picture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace brindlet_app_host::platform
