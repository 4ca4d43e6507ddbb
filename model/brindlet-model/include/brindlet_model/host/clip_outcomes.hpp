// The outcome kinds that the link, clip, rewind and settings-import commands queue for
// the executor. They join the one `Outcome` union (outcome.hpp).
#pragma once

#include "brindlet_model/host/clips.hpp"
#include "brindlet_model/node.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_model::outcome {

/// Take an earlier link off the server.
struct OldLinkRemoved {
    std::string id{};
    friend bool operator==(const OldLinkRemoved&, const OldLinkRemoved&) = default;
};

/// The carried-over settings have been offered once; do not offer them again.
struct ImportDone {
    std::string from{};
    friend bool operator==(const ImportDone&, const ImportDone&) = default;
};

/// Zero every rewind ring.
struct RewindCleared {
    friend bool operator==(const RewindCleared&, const RewindCleared&) = default;
};

/// Where clips go: the folder (empty means the default folder) and whether they are
/// saved to disk.
struct ClipsFolder {
    std::string folder{};
    bool save_to_disk = false;
    friend bool operator==(const ClipsFolder&, const ClipsFolder&) = default;
};

/// Upload a clip once and make or change its link for `audience`.
struct ShareClip {
    std::string id{};
    Audience audience = Audience::Private;
    friend bool operator==(const ShareClip&, const ShareClip&) = default;
};

/// A shared clip is gone: take its link off the server.
struct ClipGone {
    std::string id{};
    std::optional<std::string> link{};
    friend bool operator==(const ClipGone&, const ClipGone&) = default;
};

/// The rewind settings to keep and apply, with the owner's own keeping.
struct RewindSettings {
    /// The clip size chosen (none: the largest that fits).
    std::optional<Size> size{};
    std::vector<std::string> never_recorded{};
    std::int64_t length_s = 0;
    bool on = false;
    bool clips = false;
    BeforeJoined before_joined = BeforeJoined::Nobody;
    bool recording = false;
    friend bool operator==(const RewindSettings&, const RewindSettings&) = default;
};

/// The owner has been told `rewind.first_on`: keep that it was told.
struct RewindFirstOnTold {
    friend bool operator==(const RewindFirstOnTold&, const RewindFirstOnTold&) = default;
};

}  // namespace brindlet_model::outcome
