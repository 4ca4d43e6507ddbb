// The system's permission for system keys and its settings panes, and the
// rule that decides between asking the system and sending the viewer to its
// settings.
//
// The Player asks the system for the permission at most once per install
// (the marker file `asked-accessibility` in the identity folder), and not at
// all when the host program has asked already (its `asked.json`); after that
// the Allow button opens the settings instead. Test and development builds
// never ask.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player {

/// A settings pane the Player can open for the viewer.
enum class SettingsPane { Accessibility, Microphone };

/// The system's side of the permission and its settings. One implementation
/// per system (`make_system_settings`); tests record the calls. Called on the
/// main thread only.
class SystemSettings {
 public:
  virtual ~SystemSettings() = default;
  /// Asks the system whether this process may capture system keys, letting
  /// the system prompt the viewer. The answer is the system's at the time;
  /// input capture checks the permission again by itself.
  virtual bool ask_accessibility() = 0;
  /// Opens `pane` for the viewer without waiting for it; an error text when
  /// it could not be opened.
  virtual std::expected<void, std::string> open(SettingsPane pane) = 0;
};

/// This system's settings: X11 input capture needs no permission, so asking
/// does nothing and reports trusted, and there is no accessibility pane ("no
/// settings pane on this system"). The microphone's settings are the
/// desktop's sound settings program found on PATH: GNOME's sound panel
/// (`gnome-control-center sound`), else `pavucontrol` on its input devices;
/// without either, "no sound settings program was found (gnome-control-center
/// or pavucontrol)".
std::unique_ptr<SystemSettings> make_system_settings();

/// Why this run never asks the system, or nothing when it may: "--evidence",
/// "--test-window", or "not an installed brindlet" when `executable` (the
/// running program, nothing when unknown) does not sit in an application
/// bundle's Contents/MacOS folder (a folder named "{something}.app", not on a
/// path holding "/AppTranslocation/"). On this system the program is never
/// inside such a bundle, so every run here has a reason.
std::optional<std::string> test_build_reason(bool evidence, bool test_window,
                                             const std::optional<std::filesystem::path>& executable);

/// Whether `text` (the host's `asked.json`) is a JSON array of texts, white
/// space around it allowed, that holds "accessibility". Anything else (an
/// object, another value in the array, malformed text) counts as not asked.
bool host_asked_accessibility(std::string_view text);

/// The files that record an earlier ask, and the run's reason never to ask.
struct AskRecord {
  std::filesystem::path marker;      ///< `asked-accessibility` in the identity folder
  std::filesystem::path host_asked;  ///< the host's `asked.json` beside it; empty without a parent
  std::optional<std::string> test_build_reason;

  /// The record of the identity folder `identity_dir`: `host_asked` is the
  /// identity folder's parent joined with host/asked.json.
  static AskRecord create(const std::filesystem::path& identity_dir, std::optional<std::string> reason);
};

/// What the Allow button did.
struct AllowOutcome {
  enum class Kind { System, Settings, Refused };
  Kind kind = Kind::System;
  std::string reason;  ///< with `Refused`: the test-build reason

  /// `System`, `Settings`, or `Refused("{reason}")`.
  std::string name() const;
  friend bool operator==(const AllowOutcome&, const AllowOutcome&) = default;
};

/// The Allow button for system keys: refuses with the test-build reason
/// (writing "brindlet-player: accessibility not asked ({reason}: a test build
/// never asks macOS)" to standard error); opens the Accessibility pane when
/// the marker exists or the host asked already; otherwise makes the marker (a
/// failure is written as "brindlet-player: {path}: {error}" and the ask goes
/// on) and asks the system. Writes "brindlet-player: system keys: Allow
/// pressed ({outcome})" to standard error.
AllowOutcome allow_system_keys(const AskRecord& ask, SystemSettings& settings);

/// The microphone notice's Open Settings: opens the Microphone pane; a
/// failure is written as "brindlet-player: the microphone's settings did not
/// open: {error}" and its error returned, for the interface to tell the
/// viewer; none when the pane opened.
std::optional<std::string> open_microphone_settings(SystemSettings& settings);

}  // namespace brindlet_player
