// The sections of the host state that the hosting, share, sign, marks, computer,
// permission and people commands read and change, beyond the people rows: hosting,
// the share, the sign surfaces, the marks settings, the update, the OS permissions,
// and the parts of the `defaults` and `settings` records these commands consult.
//
// Plain data kept in `HostState` and rendered by the program as the `host` domain.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/setting_limits.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/value.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

struct PersonRow;

/// Why hosting went to Everyone: for a squad, with its id and name.
struct Because {
    std::string id;
    std::string name;
    friend bool operator==(const Because&, const Because&) = default;
};

/// Who can connect.
struct Hosting {
    Scope scope = Scope::Off;
    /// Present only while the scope is Everyone and it was turned on for something.
    std::optional<Because> because;
    /// Everyone ended by itself (`hosting.ended_by_itself`).
    bool ended_by_itself = false;
    friend bool operator==(const Hosting&, const Hosting&) = default;
};

/// The app a window belongs to: its name for people and, when it has one, the key of
/// its icon.
struct SourceApp {
    std::string name;
    std::optional<std::string> icon{};
    friend bool operator==(const SourceApp&, const SourceApp&) = default;
};

/// One screen or window of the source list (`Source`).
struct SourceEntry {
    SourceKind kind = SourceKind::Screen;
    std::string id;
    std::string name;
    /// The app a window belongs to; none for screens.
    std::optional<SourceApp> app{};
    /// Its size in pixels.
    Size size{};
    /// The main display; false for windows.
    bool main = false;
    /// Its content is kept out of every capture by its app.
    bool protected_ = false;
    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;

    /// `Map` {`id`, `kind`, `name`, `app` {`name`, `icon` when known} when the source
    /// belongs to an app, `size`, `main`, `protected`}.
    [[nodiscard]] Value to_value() const;
    /// `Rows` of `to_value` keyed by each source's id, in order.
    [[nodiscard]] static Value rows(const std::vector<SourceEntry>& sources);
};

/// Why windows cannot be listed: needs_permission 0, unsupported 1.
enum class WindowsUnavailable : std::uint8_t { NeedsPermission = 0, Unsupported = 1 };
template <>
struct EnumWords<WindowsUnavailable> {
    static constexpr std::array<std::string_view, 2> words{"needs_permission", "unsupported"};
};

/// The open source list `share.sources`.
struct SourceList {
    std::vector<SourceEntry> screens;
    std::vector<SourceEntry> windows;
    /// Present while windows cannot be listed.
    std::optional<WindowsUnavailable> windows_unavailable{};
    friend bool operator==(const SourceList&, const SourceList&) = default;
};

/// Why the picture is paused: app_closed 0, minimized 1, not_capturable 2.
enum class PauseWhy : std::uint8_t { AppClosed = 0, Minimized = 1, NotCapturable = 2 };
template <>
struct EnumWords<PauseWhy> {
    static constexpr std::array<std::string_view, 3> words{"app_closed", "minimized", "not_capturable"};
};

/// The state of the picture people get (`share.state`), in the program's order: live,
/// paused (with why), protected, black (nothing captured yet), none (not sharing),
/// failed (with a code and a detail).
struct ShareState {
    enum class Kind : std::uint8_t { Live = 0, Paused = 1, Protected = 2, Black = 3, None = 4, Failed = 5 };

    Kind kind = Kind::None;
    /// `paused` only.
    PauseWhy why = PauseWhy::AppClosed;
    /// `failed` only: the word for the interface's sentence, and what failed in the
    /// log's words (may be empty).
    std::string code{};
    std::string detail{};

    [[nodiscard]] static ShareState live() { return ShareState{Kind::Live}; }
    [[nodiscard]] static ShareState paused(PauseWhy why) { return ShareState{Kind::Paused, why}; }
    [[nodiscard]] static ShareState failed(std::string code, std::string detail) {
        return ShareState{Kind::Failed, PauseWhy::AppClosed, std::move(code), std::move(detail)};
    }
    [[nodiscard]] bool is(Kind k) const noexcept { return kind == k; }

    /// The word alone for the kinds without data; {`kind` "paused", `why`} and
    /// {`kind` "failed", `code`, `detail`} (the detail even when empty).
    [[nodiscard]] Value to_value() const;

    /// The same kind and the data that kind carries.
    friend bool operator==(const ShareState& a, const ShareState& b) noexcept {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::Paused) return a.why == b.why;
        if (a.kind == Kind::Failed) return a.code == b.code && a.detail == b.detail;
        return true;
    }
};
template <>
struct EnumWords<ShareState::Kind> {
    static constexpr std::array<std::string_view, 6> words{"live", "paused", "protected", "black", "none", "failed"};
};

/// An app that plays sound now.
struct SoundApp {
    std::string id;
    std::string name;
    /// It plays sound at this moment.
    bool playing = false;
    friend bool operator==(const SoundApp&, const SoundApp&) = default;
};

/// The encoder that makes the picture (`share.encoder`).
struct ShareEncoder {
    std::string backend;
    std::string codec;
    /// The GPU's name; may be empty.
    std::string gpu;
    bool hardware = false;
    /// Why the GPU's own encoder is not the one in use; none while it is.
    std::optional<std::string> fallback{};
    /// The GPU's encoders are being tried now.
    bool checking = false;
    friend bool operator==(const ShareEncoder&, const ShareEncoder&) = default;

    [[nodiscard]] Value to_value() const;
};

/// What is shared and how.
struct Share {
    /// The state of the picture people get.
    ShareState state{};
    /// The shared source: a copy of one entry of the source list.
    std::optional<SourceEntry> source;
    /// What guests hear.
    SoundMode sound;
    /// The source list, present only while some participant holds it open.
    std::optional<SourceList> sources;
    /// The apps that play sound, in the program's order.
    std::vector<SoundApp> sound_apps;
    /// Someone receives the stream.
    bool receiving = false;
    /// The encoder, once the program knows it.
    std::optional<ShareEncoder> encoder{};
    friend bool operator==(const Share&, const Share&) = default;
};

/// What one participant's sign surface reports.
struct SignSurface {
    std::vector<std::int64_t> windows;
    std::optional<KeptOutOfPicture> kept_out_of_picture;
    friend bool operator==(const SignSurface&, const SignSurface&) = default;
};

/// The sign surfaces, by participant id (ascending), and whether a surface shows the
/// sign.
struct Sign {
    std::map<ParticipantId, SignSurface> surfaces;
    bool attached = false;
    /// Whether the sign and this program's windows stay out of the picture. Failed
    /// until the program knows better: this build cannot keep its windows out.
    KeptOutOfPicture kept_out_of_picture = KeptOutOfPicture::Failed;
    friend bool operator==(const Sign&, const Sign&) = default;
};

/// The owner's drawing settings.
struct MarksSettings {
    bool drawing = false;
    bool show_on_my_screen = false;
    /// The Draw keys are held by another program; never changed by commands.
    bool keys_taken = false;
    Fade fade = Fade::Seconds4;
    friend bool operator==(const MarksSettings&, const MarksSettings&) = default;

    /// {`drawing`, `show_on_my_screen`, `fade`, `keys_taken`}.
    [[nodiscard]] Value to_value() const;
};

/// The update's stage, in order: none, checking, available, downloading, ready,
/// applying, failed.
enum class UpdateStage : std::uint8_t {
    None = 0,
    Checking = 1,
    Available = 2,
    Downloading = 3,
    Ready = 4,
    Applying = 5,
    Failed = 6,
};

template <>
struct EnumWords<UpdateStage> {
    static constexpr std::array<std::string_view, 7> words{"none",  "checking", "available", "downloading",
                                                           "ready", "applying", "failed"};
};

/// `computer.update`: the state of the update check and install.
struct Update {
    UpdateStage stage = UpdateStage::None;
    /// While `ready`: when to install, once chosen.
    std::optional<ApplyWhen> when;
    /// The version found, downloaded or installed; for `failed`, when a version was
    /// involved.
    std::optional<std::string> version{};
    /// What the version brings (`available`, `downloading`, `ready`).
    std::string note{};
    /// `downloading`: bytes so far and in all.
    std::int64_t done = 0;
    std::int64_t size = 0;
    /// `ready`: people who play with this computer need this version to keep joining.
    bool others_need_it = false;
    /// `failed`: why.
    std::string code{};
    friend bool operator==(const Update&, const Update&) = default;

    /// The word for `none`, `checking`; a `Map` with `kind` and the stage's own keys
    /// for the others. The text is written under `notes`, the name the readers of the
    /// tree know it by.
    [[nodiscard]] Value to_value() const;
};

/// Readiness of this computer, in the program's order of its cases.
struct Health {
    enum class Kind : std::uint8_t {
        Ready = 0,
        Starting = 1,
        NeedsPermission = 2,
        HeldByOther = 3,
        NeedsUpdate = 4,
        NeedsReinstall = 5,
        Failed = 6,
    };
    Kind kind = Kind::Starting;
    /// `needs_permission`: which.
    Permission which = Permission::ScreenRecording;
    /// `needs_update`: the version needed; `needs_reinstall` and `failed`: the code.
    std::string text{};
    friend bool operator==(const Health&, const Health&) = default;

    /// Text for ready, starting and held_by_other; {`kind`, `which`},
    /// {`kind`, `version`} or {`kind`, `code`} for the others.
    [[nodiscard]] Value to_value() const;
};
template <>
struct EnumWords<Health::Kind> {
    static constexpr std::array<std::string_view, 7> words{
        "ready", "starting", "needs_permission", "held_by_other", "needs_update", "needs_reinstall", "failed"};
};

/// The operating system this computer runs: windows 0, macos 1, linux 2.
enum class Platform : std::uint8_t { Windows = 0, Macos = 1, Linux = 2 };
template <>
struct EnumWords<Platform> {
    static constexpr std::array<std::string_view, 3> words{"windows", "macos", "linux"};
};

/// What this computer is, beside its name and its update state (which the host state
/// keeps on their own, as commands change them).
struct Computer {
    /// The running platform: this build runs on Linux.
    Platform platform = Platform::Linux;
    /// The host program's version.
    std::string version{};
    /// The running host's instance id, new at every start.
    std::string instance{};
    Health health{};
    friend bool operator==(const Computer&, const Computer&) = default;

    /// `Map` {`name`, `platform`, `version`, `instance`, `health`, `update`}.
    [[nodiscard]] Value to_value(std::string_view name, const Update& update) const;
};

/// The result of the last direct-connection check, in order: direct_likely,
/// direct_possible, relay_likely, could_not_tell.
enum class ReachVerdict : std::uint8_t { DirectLikely = 0, DirectPossible = 1, RelayLikely = 2, CouldNotTell = 3 };
template <>
struct EnumWords<ReachVerdict> {
    static constexpr std::array<std::string_view, 4> words{"direct_likely", "direct_possible", "relay_likely",
                                                           "could_not_tell"};
};

/// Where an OS permission stands, in the platform's order: allowed 0, asked_on_use 1
/// (the system asks the first time it is used), grantable 2 (Allow can grant it),
/// denied 3 (only the system settings can grant it now), reopen_needed 4 (granted; the
/// system applies it to a new process).
enum class PermissionState : std::uint8_t { Allowed = 0, AskedOnUse = 1, Grantable = 2, Denied = 3, ReopenNeeded = 4 };
template <>
struct EnumWords<PermissionState> {
    static constexpr std::array<std::string_view, 5> words{"allowed", "asked_on_use", "grantable", "denied",
                                                           "reopen_needed"};
};

/// One OS permission this computer reports.
struct PermissionItem {
    Permission which = Permission::ScreenRecording;
    PermissionState state = PermissionState::Grantable;
    /// The platform needs it to share at all (screen recording and accessibility).
    bool required = false;
    friend bool operator==(const PermissionItem&, const PermissionItem&) = default;

    /// {`id`, `state`, `required`}.
    [[nodiscard]] Value to_value() const;
    /// `permissions`: {`items` Rows of `to_value` keyed by the permission's word, in order}.
    [[nodiscard]] static Value subtree(const std::vector<PermissionItem>& items);
};

/// The owner's default rights for one friend.
struct FriendDefault {
    std::string id;
    Level level = Level::WatchOnly;
    bool point_and_draw = false;
    friend bool operator==(const FriendDefault&, const FriendDefault&) = default;
};

/// The apps guests may use, in the program's order of its choices: every app, the
/// listed apps (by id), or whatever is open now.
struct AppsAllowed {
    enum class Kind : std::uint8_t { Every = 0, List = 1, OpenNow = 2 };
    Kind kind = Kind::Every;
    /// `List` only: the app ids.
    std::vector<std::string> apps{};
    friend bool operator==(const AppsAllowed&, const AppsAllowed&) = default;

    /// "every" or "open_now"; the list is always {`kind` "list", `apps` List of Text},
    /// even when empty.
    [[nodiscard]] Value to_value() const;
};

/// Where the link to the server stands, in the program's order of its states:
/// connected (label), connecting, unreachable, joining (at), not_linked, code_refused,
/// stopped (code).
struct ServerLink {
    enum class Kind : std::uint8_t {
        Connected = 0,
        Connecting = 1,
        Unreachable = 2,
        Joining = 3,
        NotLinked = 4,
        CodeRefused = 5,
        Stopped = 6,
    };
    Kind kind = Kind::NotLinked;
    /// `connected`: the name this computer is connected as.
    std::string label{};
    /// `joining`: when this computer joins the account (wall-clock ms).
    std::int64_t at = 0;
    /// `stopped`: why.
    std::string code{};
    friend bool operator==(const ServerLink&, const ServerLink&) = default;

    /// The word alone, or {`kind` "connected", `label`}, {`kind` "joining", `at`},
    /// {`kind` "stopped", `code`}.
    [[nodiscard]] Value to_value() const;
};
template <>
struct EnumWords<ServerLink::Kind> {
    static constexpr std::array<std::string_view, 7> words{"connected",  "connecting",   "unreachable", "joining",
                                                           "not_linked", "code_refused", "stopped"};
};

/// The server status the program holds while a service address is configured.
struct ServerRecord {
    ServerLink link{};
    /// Whether the router is asked to open ports, when the program knows.
    std::optional<bool> upnp{};
    /// This computer's Tailscale address, when it has one.
    std::optional<std::string> tailscale{};
    bool funnel = false;
    friend bool operator==(const ServerRecord&, const ServerRecord&) = default;

    /// {`link`, `upnp` when known, `tailscale` when present, `funnel`}.
    [[nodiscard]] Value to_value() const;
};

/// The parts of the `defaults` record that the people commands consult.
struct Defaults {
    bool one_person_plays = false;
    /// The chosen best picture size; none is automatic.
    std::optional<Size> best_picture{};
    /// The best picture on the source shared now, when the chosen size is not offered.
    std::optional<Size> best_picture_here{};
    std::optional<std::int64_t> fps{};
    /// Bandwidth per person; none is no limit.
    std::optional<std::int64_t> kbps{};
    /// Idle removal; none is off.
    std::optional<std::int64_t> idle_minutes{};
    bool owner_input_first = false;
    bool hdr = false;
    bool full_colour = false;
    /// The owner's defaults per friend, in the program's order.
    std::vector<FriendDefault> friends{};
    AppsAllowed apps_guests_may_use{};
    /// How long guests stay paused.
    std::int64_t pause_guests_ms = 0;
    /// Guests are paused now.
    bool guests_paused = false;
    friend bool operator==(const Defaults&, const Defaults&) = default;

    /// The `defaults` subtree: every key of the record, the optional sizes and
    /// numbers only when chosen.
    [[nodiscard]] Value to_value() const;
};

/// An app by id and name (`NamedApp`).
struct NamedApp {
    std::string id;
    std::string name;
    friend bool operator==(const NamedApp&, const NamedApp&) = default;

    /// `Map` {`id`, `name`}.
    [[nodiscard]] Value to_value() const;
    /// `Rows` of `to_value` keyed by id, in order.
    [[nodiscard]] static Value rows(const std::vector<NamedApp>& apps);
};

/// A program found installed (`InstalledApp`): its id, its name, and the store it was
/// found through ("steam", "epic") when there is one.
struct InstalledApp {
    std::string id;
    std::string name;
    std::optional<std::string> store;
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;

    /// `Map` {`id`, `name`, `store` when known}.
    [[nodiscard]] Value to_value() const;
};

/// The lists of programs (`apps`): the programs with a window open now and those
/// found installed, each in the platform's order with ids unique within its list.
/// The host holds them only while some participant looks at them.
struct AppLists {
    std::vector<NamedApp> open;
    std::vector<InstalledApp> installed;
    friend bool operator==(const AppLists&, const AppLists&) = default;

    /// `Map` {`installed` Rows, `open` Rows}, each keyed by id.
    [[nodiscard]] Value to_value() const;
};

/// One device the sound guests hear can come from.
struct SoundOutput {
    std::string id;
    std::string name;
    /// The system's default device.
    bool is_default = false;
    friend bool operator==(const SoundOutput&, const SoundOutput&) = default;
};

/// The choice of the device guests hear; kept only where this computer can choose.
struct SoundDevice {
    /// The chosen device's id, when one is chosen.
    std::optional<std::string> chosen{};
    /// Its name, kept for when it is away, when known.
    std::optional<std::string> chosen_name{};
    std::vector<SoundOutput> devices{};
    /// This computer hears every device whatever is chosen.
    bool every_device = false;
    friend bool operator==(const SoundDevice&, const SoundDevice&) = default;
};

/// A screen added for an own device now.
struct AddedScreen {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// The refresh rate in thousandths of a hertz.
    std::int64_t refresh_mhz = 0;
    friend bool operator==(const AddedScreen&, const AddedScreen&) = default;
};

/// The screen an own device joining from a computer sees; kept only where this
/// computer can add one.
struct ScreenForDevices {
    ScreenMode mode = ScreenMode::OwnScreen;
    /// Present while a screen is added.
    std::optional<AddedScreen> now{};
    /// A virtual display driver is on this computer.
    bool driver = false;
    /// Why the last screen could not be added, when one could not.
    std::optional<std::string> problem{};
    friend bool operator==(const ScreenForDevices&, const ScreenForDevices&) = default;
};

/// One device a voice can play into.
struct VoiceDevice {
    std::string id;
    std::string name;
    /// What the device is heard as, when known.
    std::optional<std::string> heard_as{};
    friend bool operator==(const VoiceDevice&, const VoiceDevice&) = default;
};

/// The talk-through group of the sharing settings.
struct TalkThroughSettings {
    bool on = false;
    /// Whose microphones play now (person ids).
    std::vector<std::string> playing{};
    /// The device the voice plays into; none is automatic.
    std::optional<std::string> device{};
    /// Where the voices are heard, when known.
    std::optional<std::string> heard_on{};
    /// What keeps the voices from playing, when something does.
    std::optional<std::string> problem{};
    /// The devices a voice can play into.
    std::vector<VoiceDevice> devices{};
    friend bool operator==(const TalkThroughSettings&, const TalkThroughSettings&) = default;
};

/// The keys that act as a game controller.
struct KeysAsController {
    /// The chosen mapping, when one is chosen.
    std::optional<std::string> keys{};
    friend bool operator==(const KeysAsController&, const KeysAsController&) = default;
};

/// The parts of the `settings` record that the people commands consult.
struct SettingsRecord {
    /// Absent on a computer without talk-through.
    std::optional<TalkThroughSettings> talk_through;
    SettingLimits limits{};
    bool send_sound = false;
    bool clipboard = false;
    bool show_sign_to_watchers = false;
    ThisWindow this_window = ThisWindow::Blank;
    bool show_playing = false;
    bool update_by_itself = false;
    bool problem_reports = false;
    /// `settings.import`: the earlier install's settings, until offered once.
    std::optional<ImportOffer> import{};
    /// The apps whose sound guests never hear, in order.
    std::vector<NamedApp> apps_guests_never_hear{};
    /// Absent where this computer cannot choose the device guests hear.
    std::optional<SoundDevice> sound_device{};
    /// Absent where this computer cannot add a screen for an own device.
    std::optional<ScreenForDevices> screen_for_devices{};
    /// The controller games see; absent where this computer has none to offer.
    std::optional<GameController> controller_games_see{};
    /// Absent where keys cannot act as a controller here.
    std::optional<KeysAsController> keys_as_controller{};
    friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;

    /// `settings` (`Settings::to_value`): {`sharing`, `app`, `limits`, `import` while
    /// offered}; a group this computer cannot offer is left out. `people` gives the
    /// names of the people whose microphones play now.
    [[nodiscard]] Value to_value(const std::vector<PersonRow>& people) const;
};

}  // namespace brindlet_model
