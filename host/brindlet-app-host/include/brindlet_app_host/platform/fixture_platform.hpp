// The fixture platform: a HostPlatform scripted by a JSON file, deterministic,
// for tests and for the host's `--fixture` runs.
//
// The script names the displays, the running apps and their windows (process
// ids, titles, geometry, layers, protection), the frontmost app, the state of
// each permission and what the host sign answers. Pictures are solid colours
// from the script, so a picture's pixels are known in advance.
//
// Script (every key optional; unknown or repeated keys are refused):
//   {"computer_name": "Studio", "host_name": "mac-mini.local", "own_pid": 4242,
//    "main_display": 1,
//    "displays": [{"id": 1, "name": "Built-in", "x": 0, "y": 0, "width": 1920,
//                  "height": 1080, "refresh_hz": 60, "hdr": false,
//                  "color": [40, 80, 120]}],
//    "apps": [{"pid": 100, "name": "Editor", "bundle_id": "com.example.editor",
//              "icon_color": [0, 0, 255, 255]}],
//    "windows": [{"number": 12, "pid": 100, "title": "Notes", "owner_name": "Editor",
//                 "exe_name": "editor", "x": 10, "y": 20, "width": 800, "height": 600,
//                 "layer": 0, "alpha": 1.0, "on_screen": true, "protected": false,
//                 "color": [200, 100, 50]}],
//    "front_app": 100,
//    "permissions": {"screen_recording": "allowed", "accessibility": "grantable",
//                    "system_audio": "allowed", "microphone": "asked_on_use"},
//    "sign": {"window": 900, "error": "…"},
//    "installed": [{"id": "editor", "name": "Editor", "store": "steam"}]}
// Colours are [blue, green, red] (pictures, opaque) or [blue, green, red, alpha]
// premultiplied (icons). Windows are listed front to back in script order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_app_host/platform/asks.hpp"
#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/sources.hpp"
#include "brindlet_app_host/platform/watchers.hpp"

namespace brindlet_app_host::platform {

struct FixtureDisplay {
  std::uint32_t id = 0;
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
  double refresh_hz = 0;
  bool hdr = false;
  std::array<std::uint8_t, 3> color{128, 128, 128};
};

struct FixtureApp {
  std::int32_t pid = 0;
  std::string name;
  std::string bundle_id;
  std::optional<std::array<std::uint8_t, 4>> icon_color;
};

struct FixtureWindow {
  WindowInfo info;
  std::array<std::uint8_t, 3> color{128, 128, 128};
};

struct FixtureScript {
  std::string computer_name;
  std::string host_name;
  std::int32_t own_pid = 0;
  std::optional<std::uint32_t> main_display;  ///< absent: the first display
  std::vector<FixtureDisplay> displays;
  std::vector<FixtureApp> apps;
  std::vector<FixtureWindow> windows;
  std::optional<std::int32_t> front_app;
  std::map<Permission, PermissionState> permissions;  ///< missing ones are `allowed`
  std::uint64_t sign_window = 1;
  std::optional<std::string> sign_error;
  std::vector<ProgramEntry> installed;
};

/// Reads a script; the error names the first offending place, e.g.
/// "windows[0].number: an unsigned 32-bit number is needed".
std::expected<FixtureScript, std::string> read_fixture_script(std::string_view json);
/// Reads the script file; errors begin with the path.
std::expected<FixtureScript, std::string> load_fixture_script(const std::filesystem::path& path);

class FixturePlatform final : public HostPlatform {
 public:
  FixturePlatform(FixtureScript script, std::shared_ptr<Asks> asks, bool test_sign,
                  MainLoop& loop = MainLoop::process(),
                  ExcludedWindows& excluded = ExcludedWindows::process());

  Platform platform() const override { return Platform::linux; }
  std::string computer_name() override;
  SourceListing sources() override;
  WatchHandle watch_sources(Callback callback) override;
  std::optional<SourceInfo> source(SourceKind kind, std::string_view id) override;
  std::optional<Picture> picture(const SourceEntry& source, std::uint32_t max_width,
                                 std::uint32_t max_height) override;
  std::optional<Picture> app_icon(std::string_view icon_key) override;
  SourceInfo main_display() override;
  std::optional<SourceGeometry> geometry(const SourceInfo& info) override;
  std::vector<OsPermission> permissions() override;
  void ask(Permission permission, bool quiet) override;
  std::vector<Permission> preflight() override;
  std::optional<Permission> can_capture(const std::optional<SourceInfo>& info) override;
  std::optional<std::vector<SoundApp>> sound_apps() override { return std::nullopt; }
  WatchHandle watch_sound_apps(Callback callback) override;
  SoundModeKind sound_mode_kind(const SoundMode& mode) override;
  std::uint8_t exclude_windows(bool second_group, std::span<const std::uint64_t> numbers) override;
  std::shared_ptr<HostSign> host_sign() override { return sign_; }
  std::optional<FrontApp> front_app() override;
  WatchHandle watch_front_app(Callback callback) override;
  bool tells_owner_input() const override { return false; }
  BlockState source_blocked(const std::optional<SourceInfo>& info) override;
  std::shared_ptr<MarksOverlay> marks_overlay() override { return overlay_; }
  std::shared_ptr<VoiceOutput> voice_output() override { return nullptr; }
  /// The apps of the listed windows, front to back, by bundle id (else name).
  std::vector<ProgramEntry> open_apps() override;
  /// The script's `installed` list as it stands.
  std::vector<ProgramEntry> installed_apps() override;

  /// Test controls: replace the script (source and front-app watchers are
  /// called), read the recorded sign and marks panel, and see which ids
  /// `picture` and which keys `app_icon` were called with, in order.
  void replace_script(FixtureScript script);
  std::shared_ptr<SignRecorder> sign_recorder() const { return sign_; }
  std::shared_ptr<MarksOverlayRecorder> overlay_recorder() const { return overlay_; }
  std::vector<std::string> picture_calls() const;
  std::vector<std::string> icon_calls() const;

 private:
  std::optional<AppFacts> app_facts(std::int32_t pid) const;
  bool screen_recording_granted() const;
  std::optional<SourceEntry> display_entry(const FixtureDisplay& d) const;
  SourceInfo display_info(const FixtureDisplay& d) const;
  const FixtureDisplay* main_fixture_display() const;

  mutable std::mutex mutex_;  ///< guards the script and the call logs
  FixtureScript script_;
  std::vector<std::string> picture_calls_;
  std::vector<std::string> icon_calls_;
  std::shared_ptr<Asks> asks_;
  MainLoop& loop_;
  ExcludedWindows& excluded_;
  AppCache apps_;
  std::shared_ptr<SignRecorder> sign_;
  std::shared_ptr<MarksOverlayRecorder> overlay_;
  std::shared_ptr<WatcherList> source_watchers_;
  std::shared_ptr<WatcherList> front_watchers_;
};

}  // namespace brindlet_app_host::platform
