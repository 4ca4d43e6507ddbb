// The X11 platform: HostPlatform on an X server through XCB.
//
// Displays are the RandR monitors ("display:<id>", the id being the monitor's
// first output, or its name atom when it has no output); windows are the
// window manager's client windows (_NET_CLIENT_LIST_STACKING, else the top-level
// windows), named "window:<xid>", with their app from _NET_WM_PID, WM_CLASS and
// _GTK_APPLICATION_ID. Still pictures come from the screen through MIT-SHM or
// GetImage, icons from _NET_WM_ICON. Screen recording counts as granted while
// the display is reachable, accessibility while XTest is present; there is
// nothing to ask, so asking is only recorded and logged.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "brindlet_app_host/platform/asks.hpp"
#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"

namespace brindlet_app_host::platform {

class X11Platform final : public HostPlatform {
 public:
  /// Connects to `display_name` (absent: $DISPLAY). An unreachable display gives a
  /// platform that answers empty. Events are read on `loop` while it runs.
  static std::shared_ptr<X11Platform> open(std::optional<std::string> display_name,
                                           std::shared_ptr<Asks> asks, bool test_sign,
                                           MainLoop& loop = MainLoop::process(),
                                           ExcludedWindows& excluded = ExcludedWindows::process());
  ~X11Platform() override;

  /// Whether the X display was reached.
  bool connected() const noexcept;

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
  std::shared_ptr<HostSign> host_sign() override;
  std::optional<FrontApp> front_app() override;
  WatchHandle watch_front_app(Callback callback) override;
  bool tells_owner_input() const override { return false; }
  BlockState source_blocked(const std::optional<SourceInfo>& info) override;
  std::shared_ptr<MarksOverlay> marks_overlay() override;
  /// The PulseAudio backend when the sound server lists a known cable with its
  /// monitor, else null.
  std::shared_ptr<VoiceOutput> voice_output() override;
  /// The client windows `sources` would offer, by their WM_CLASS (else their
  /// process's command), one per class, front to back.
  std::vector<ProgramEntry> open_apps() override;
  /// The desktop entries of the XDG data folders (`installed_programs`).
  std::vector<ProgramEntry> installed_apps() override;

  /// The global hot key Control-Alt-Shift-P: grabs it on the root window; each
  /// press calls `callback` on the main thread. Error: "the keys are held by
  /// another program ({X error code})", or "no X display" when unconnected.
  /// Call it on the main thread; the grab lasts for the life of the platform.
  std::expected<std::uint32_t, std::string> register_hot_key(Callback callback);

  /// The scale of the screen under the rectangle's centre (desktop coordinates):
  /// 1.0 on a monitor, 2.0 when the centre is on none.
  double screen_scale_at(double x, double y, double width, double height);

  struct Impl;

 private:
  explicit X11Platform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlet_app_host::platform
