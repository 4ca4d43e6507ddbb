// The outcome kinds that the host-domain commands queue for the executor, beyond the
// people operations' own. They join the one `Outcome` union (outcome.hpp).
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/sections.hpp"
#include "brindlet_model/setting.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_model::outcome {

/// Let a recently removed person back in (with the level they had).
struct InviteBack {
    std::string id;
    friend bool operator==(const InviteBack&, const InviteBack&) = default;
};

/// Switch the share to this source.
struct ShareSource {
    SourceKind kind = SourceKind::Screen;
    std::string id;
    friend bool operator==(const ShareSource&, const ShareSource&) = default;
};

/// Build the picture again on the same source after a failure.
struct RetryShare {
    friend bool operator==(const RetryShare&, const RetryShare&) = default;
};

/// Guests now hear this.
struct ShareSound {
    SoundMode mode;
    friend bool operator==(const ShareSound&, const ShareSound&) = default;
};

/// Keep and apply one setting.
struct SettingApplied {
    Setting setting;
    friend bool operator==(const SettingApplied&, const SettingApplied&) = default;
};

/// The sign surfaces changed: every surface's windows in ascending participant order,
/// whether any surface shows the sign, and the worst report of keeping out of the
/// picture.
struct SignSurfaces {
    std::vector<std::int64_t> windows;
    bool attached = false;
    std::optional<KeptOutOfPicture> kept_out_of_picture;
    friend bool operator==(const SignSurfaces&, const SignSurfaces&) = default;
};

/// Ask the OS for a permission.
struct AskPermission {
    Permission which = Permission::ScreenRecording;
    friend bool operator==(const AskPermission&, const AskPermission&) = default;
};

/// Restart the host program.
struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};

/// The marks settings after a change.
struct MarksSettings {
    brindlet_model::MarksSettings settings;
    friend bool operator==(const MarksSettings&, const MarksSettings&) = default;
};

/// Every mark goes, for everyone.
struct ClearMarks {
    friend bool operator==(const ClearMarks&, const ClearMarks&) = default;
};

/// Switch a person's microphone.
struct MicrophoneSwitch {
    std::string id;
    bool on = false;
    friend bool operator==(const MicrophoneSwitch&, const MicrophoneSwitch&) = default;
};

/// Look for an update.
struct CheckUpdates {
    friend bool operator==(const CheckUpdates&, const CheckUpdates&) = default;
};

/// Hand the host over to the update applier for this downloaded and verified
/// version.
struct ApplyUpdate {
    std::string version;
    friend bool operator==(const ApplyUpdate&, const ApplyUpdate&) = default;
};

}  // namespace brindlet_model::outcome
