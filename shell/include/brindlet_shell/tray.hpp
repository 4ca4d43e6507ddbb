// The tray: its menu description computed from the shell's state, the status
// item that shows it, what each menu item does (with the confirmations that
// protect people who would be disconnected), and the refresh that keeps the
// status item up to date and restarts a host that never answers, once.
//
// Everything here runs on the main thread, inside the event loop. Menu choices
// come back as `TrayMenu` events; commands leave through the model link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/app/tray_state.hpp"
#include "brindlet_shell/host.hpp"

namespace brindlet_shell::tray {

/// The product name and the words for this computer, as the menu writes them.
inline constexpr std::string_view kProduct = "brindlet";
inline constexpr std::string_view kComputer = "this computer";

/// The host status the tray shows.
enum class TrayStatus : std::uint8_t {
  absent = 0,     ///< no host
  starting = 1,   ///< a host is being started
  waiting = 2,    ///< running, not answered yet, for less than 8 whole seconds
  silent = 3,     ///< running, not answered for 8 whole seconds or more
  answering = 4,  ///< running and the model link has the host's model
};

/// Which picture the status item shows.
enum class TrayIcon : std::uint8_t { paused = 0, idle = 1, live = 2, waiting = 3 };

/// The icon's word: "paused", "idle", "live" or "waiting".
[[nodiscard]] std::string_view icon_word(TrayIcon icon);

/// One entry of the menu. Headings and separators cannot be chosen; their
/// `id` is empty and `enabled` false.
struct TrayItem {
  enum class Kind : std::uint8_t { separator, heading, item };
  Kind kind = Kind::item;
  std::string id;     ///< the action word (items only)
  std::string label;  ///< the heading's text or the item's label
  bool enabled = false;
  std::optional<bool> checked;  ///< only on items that show a check mark

  [[nodiscard]] static TrayItem separator() { return {Kind::separator, {}, {}, false, std::nullopt}; }
  [[nodiscard]] static TrayItem heading(std::string text) {
    return {Kind::heading, {}, std::move(text), false, std::nullopt};
  }
  [[nodiscard]] static TrayItem item(std::string id, std::string label, bool enabled = true,
                                     std::optional<bool> checked = std::nullopt) {
    return {Kind::item, std::move(id), std::move(label), enabled, checked};
  }

  bool operator==(const TrayItem&) const = default;
};

}  // namespace brindlet_shell::tray

namespace brindlet_shell::app {

/// The tray's menu description: built anew on every refresh, applied only when
/// it differs from the one applied before.
struct TrayModel {
  std::string tooltip;
  std::vector<tray::TrayItem> items;
  tray::TrayIcon icon = tray::TrayIcon::paused;

  bool operator==(const TrayModel&) const = default;
};

/// The one confirmation the menu may be showing in place of an action.
struct PendingConfirmation {
  std::string id;      ///< "quit", "stop", "scope.off", "scope.only_me" or "scope.everyone"
  std::string text;    ///< the sentence shown instead of the action
  std::string target;  ///< the scope word the confirmed command sets
  std::optional<std::uint64_t> rev;  ///< the host revision when it was asked

  bool operator==(const PendingConfirmation&) const = default;
};

/// Starts quitting the shell. When the host hosts for everyone and the shell
/// may set the scope, it is first asked to go back to only me, and the quit
/// waits for that answer 2 seconds at most; otherwise the shell quits at once.
/// The loop's quit path (which also stops the host) runs once `quit_at` passes.
void begin_quit(ShellApp& app, Instant now = Clock::now());

}  // namespace brindlet_shell::app

namespace brindlet_shell::tray {

using app::PendingConfirmation;
using app::TrayModel;
using app::TrayPerson;
using app::TrayState;

/// The menu description for the given inputs. Pure. `state` is none before
/// the model link's first report; the status is then never `answering` (a
/// missing state reads as an empty one if it is).
[[nodiscard]] TrayModel describe(const std::optional<TrayState>& state, TrayStatus status,
                                 const PendingConfirmation* pending, bool login_on,
                                 const std::optional<std::string>& link_copy);

/// The JSON form: {"icon", "items", "tooltip"}, each item {"separator": true},
/// {"heading": text} or {"enabled", "id", "label"} with "checked" when it has
/// one. Keys in byte order.
[[nodiscard]] nlohmann::json model_json(const TrayModel& model);

/// The rows a change to the scope `target` would disconnect: every row that is
/// not an own device for "only_me", every row for "off", nobody otherwise.
[[nodiscard]] std::vector<TrayPerson> who_is_lost(std::string_view target, const std::vector<TrayPerson>& people);
/// Such rows in a few words: one row's name, or "<n> people".
[[nodiscard]] std::string who_words(const std::vector<TrayPerson>& rows);

/// A decoded tray picture: 8-bit RGBA, `width` × `height` × 4 bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// Pictures wider or taller than this are refused: a tray picture is small,
/// and a file claiming more would only ask for memory.
inline constexpr std::uint32_t kMaxPictureSide = 4096;

/// Decodes PNG bytes: palette and low-bit-depth images expanded, 16-bit
/// channels cut to their high 8 bits, an opaque alpha added where there is
/// none, grey copied into red, green and blue. Only the first frame counts.
/// None for anything that does not decode.
[[nodiscard]] std::optional<Picture> decode_icon(std::span<const std::uint8_t> png);

/// The file `<ui>/brand/brindlet-tray-<word>.png` of `icon`.
[[nodiscard]] std::filesystem::path icon_path(const std::filesystem::path& ui_folder, TrayIcon icon);

/// Reads and decodes `icon_path(ui_folder, icon)`; none, silently, on any failure.
[[nodiscard]] std::optional<Picture> load_icon(const std::filesystem::path& ui_folder, TrayIcon icon);

/// The status the tray shows now.
[[nodiscard]] TrayStatus status_of(const app::ShellApp& app, app::Instant now);

/// Makes the status item, unless the shell is offscreen: titled with the
/// product name, the paused picture when it loads, no menu yet. When it
/// cannot be made the shell goes on without one. The next refresh applies
/// the first description.
void create(app::ShellApp& app);

/// One tray refresh: the unanswered clock and the one automatic restart of an
/// unanswered host (8 whole seconds after it became running), then the
/// description, applied to the status item only when it changed, or logged as
/// {"event":"tray_set",...} by a shell without one.
void refresh(app::ShellApp& app, app::Steps& steps, app::Instant now = app::Clock::now());

/// Carries out the menu item `id` (the identifier without "tray:") as if the
/// user had chosen it, then refreshes. Unknown identifiers only refresh.
void act(app::ShellApp& app, app::Steps& steps, std::string_view id);

/// Keeps a confirmation in place of the action `id` and refreshes, so the menu
/// shows `text` with "Cancel" below it the next time it opens (the status item
/// offers no way to reopen its menu by itself).
void confirm(app::ShellApp& app, app::Steps& steps, std::string id, std::string text, std::string target);

/// The journey operations on the tray, answered as whole objects: "tray"
/// answers {"ok":true,"value": the current description's JSON form, or null};
/// "tray_item" first carries out the text `item` of `request` (empty when
/// missing), then answers the same. Any other op gives none.
[[nodiscard]] std::optional<nlohmann::json> journey_op(app::ShellApp& app, app::Steps& steps, std::string_view op,
                                                       const nlohmann::json& request);

/// The loop's steps with supervision and the tray: the status item, its
/// refresh and its menu's choices.
class TraySteps : public host::SupervisingSteps {
 public:
  void make_tray(app::ShellApp& app) override;
  /// A shell that will have a status item refreshes once start-up has tried
  /// to make it: the first reading of the launch file comes before that, and
  /// its description would otherwise be logged as if there were no tray.
  void refresh_tray(app::ShellApp& app) override;
  void handle(app::ShellApp& app, app::ShellEvent& event) override;

 private:
  bool tray_tried_ = false;
};

}  // namespace brindlet_shell::tray
