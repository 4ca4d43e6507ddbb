// The watching choices of this computer: what every Player the shell starts here
// is started with. They live in `watching.json` in the host's data folder, which
// the host reads once at its start and writes when the choices change; the shell
// reads the same file at every Player launch, so its layout is fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_app_host::device {

/// The change set of `watching.set`: each choice optional; a `bandwidth_kbps`
/// of 0 means Auto.
struct WatchingSetArgs {
  std::optional<std::string> resolution{};
  std::optional<std::int64_t> bandwidth_kbps{};
  std::optional<std::string> other_screen_shapes{};
  std::optional<std::string> codec{};
  std::optional<bool> start_full_screen{};
  std::optional<bool> show_stats{};
  std::optional<bool> send_microphone{};
  std::optional<std::string> system_keys{};
  std::optional<std::string> let_go_with{};
  bool operator==(const WatchingSetArgs&) const = default;
};

/// The nine watching choices. A default-made `Watching` holds the defaults.
struct Watching {
  /// `auto`, or the most lines the picture may have: `720`, `1080`, `1440`, `2160`.
  std::string resolution = "auto";
  /// The most this device takes, kbps (500 to 500000); none is Auto.
  std::optional<std::int64_t> bandwidth_kbps;
  /// `fit` or `fill`.
  std::string other_screen_shapes = "fit";
  /// `auto`, or `h264`, `hevc`, `av1` where this device can show it.
  std::string codec = "auto";
  bool start_full_screen = false;
  bool show_stats = false;
  bool send_microphone = false;
  /// `controlling`, `full_screen` or `never`.
  std::string system_keys = "controlling";
  /// `default`, `right_command`, `right_control` or `right_alt`.
  std::string let_go_with = "default";

  /// The defaults (what a default-made `Watching` holds).
  static Watching defaults() { return {}; }

  /// The choices of `current` with those `change` gives, each checked in the
  /// order resolution, bandwidth_kbps, other_screen_shapes, codec, system_keys,
  /// let_go_with, then the three flags taken as they are. A codec other than
  /// `auto` is taken only when the same text is in `allowed`; a bandwidth of 0
  /// is Auto. The first refused field's name is the error, and nothing changes.
  /// Texts are compared exactly.
  static std::expected<Watching, std::string_view> apply(const Watching& current, const WatchingSetArgs& change,
                                                         std::span<const std::string> allowed);

  bool operator==(const Watching&) const = default;
};

/// The debug form of the choices, as the log shows them: the type's name and
/// the nine fields in their order, e.g. `Watching { resolution: "auto",
/// bandwidth_kbps: None, … }`.
std::string debug_form(const Watching& watching);

/// The text of `watching.json`: one key per line indented by two spaces, in the
/// order format ("brindlet.watching"), v (1), resolution, bandwidth_kbps (null
/// for Auto), other_screen_shapes, codec, start_full_screen, show_stats,
/// send_microphone, system_keys, let_go_with; no line feed after the brace.
std::string watching_text(const Watching& watching);

/// Writes `watching.json` into `folder` through the atomic writer (owner-only);
/// the I/O error when it fails (the earlier file then stays).
std::expected<void, std::error_code> write_watching(const std::filesystem::path& folder, const Watching& watching);

/// The choices a `watching.json` text holds, or why it does not parse (the
/// reader's message): not one JSON object; a key given twice; text after the
/// object; `format` not a string; `v` not a whole number from 0 to 4294967295;
/// a text choice not a string or null; `bandwidth_kbps` not a whole number or
/// null; a flag not a boolean or null. Unknown keys are skipped and null stands
/// for a choice not given. The choices start from the defaults and are applied
/// one at a time through `Watching::apply` (the file's own codec allowed); one
/// that is refused keeps its default.
std::expected<Watching, std::string> watching_from_text(std::string_view text);

/// What the start reads: the choices of `watching.json` in `folder`, and the
/// warning to log when the file is there but does not parse ("watching.json
/// could not be read ({}): the defaults"); a file that cannot be read (missing
/// included) gives the defaults without one.
struct WatchingRead {
  Watching watching;
  std::optional<std::string> warning;
};
WatchingRead read_watching(const std::filesystem::path& folder);

}  // namespace brindlet_app_host::device
