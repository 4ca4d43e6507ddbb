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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_model {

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

/// One screen or window of the source list.
struct SourceEntry {
    SourceKind kind = SourceKind::Screen;
    std::string id;
    std::string name;
    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

/// The open source list `share.sources`.
struct SourceList {
    std::vector<SourceEntry> screens;
    std::vector<SourceEntry> windows;
    friend bool operator==(const SourceList&, const SourceList&) = default;
};

/// The share's failure, while `share.state` is `failed`.
struct ShareFailure {
    std::string code;
    std::string detail;
    friend bool operator==(const ShareFailure&, const ShareFailure&) = default;
};

/// An app that plays sound now.
struct SoundApp {
    std::string id;
    std::string name;
    friend bool operator==(const SoundApp&, const SoundApp&) = default;
};

/// What is shared and how.
struct Share {
    /// The share's state word ("live", "starting", ...; the executor's words) other
    /// than failure.
    std::string state = "live";
    /// Present while the share has failed.
    std::optional<ShareFailure> failed;
    /// The shared source: a copy of one entry of the source list.
    std::optional<SourceEntry> source;
    /// What guests hear.
    SoundMode sound;
    /// The source list, present only while some participant holds it open.
    std::optional<SourceList> sources;
    /// The apps that play sound now.
    std::vector<SoundApp> sound_apps;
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

/// `computer.update`.
struct Update {
    UpdateStage stage = UpdateStage::None;
    /// While `ready`: when to install, once chosen.
    std::optional<ApplyWhen> when;
    friend bool operator==(const Update&, const Update&) = default;
};

/// One OS permission this computer reports.
struct PermissionItem {
    Permission which = Permission::ScreenRecording;
    bool granted = false;
    friend bool operator==(const PermissionItem&, const PermissionItem&) = default;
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
    friend bool operator==(const Defaults&, const Defaults&) = default;
};

/// The talk-through group of the sharing settings.
struct TalkThroughSettings {
    bool on = false;
    /// Whose microphones play now (person ids).
    std::vector<std::string> playing{};
    /// The device the voice plays into; none is automatic.
    std::optional<std::string> device{};
    friend bool operator==(const TalkThroughSettings&, const TalkThroughSettings&) = default;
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
    friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

}  // namespace brindlet_model
