// The clips and rewind service as the host-domain commands use it.
//
// The service keeps the rings of recent picture and sound (Rewind, and the owner's own
// keeping) and the clips cut from them, writes clip files into the clips folder and
// hands out short-lived addresses for fetching a clip from the host's page. The host
// state holds it as an optional shared handle; while it is absent the commands answer
// "absent" {path: "rewind"}.
//
// Every call comes from a host-domain command, under the model service's lock on the
// host's thread, and must not wait on another thread or call back into the model. The
// errors are command errors (a snake_case code and params) that the commands pass on
// unchanged.
#pragma once

#include "brindlet_model/node.hpp"
#include "brindlet_model/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// What keeping a size for a length would take.
struct RewindEstimate {
    /// Memory cannot hold that size for that long (also for a size the service does not
    /// know for the source shared now, then with 0 megabytes).
    bool cannot_hold = false;
    /// The megabytes it would take, rounded up.
    std::int64_t mb = 0;
    friend bool operator==(const RewindEstimate&, const RewindEstimate&) = default;
};

/// A clip the service has just made or cut.
struct MadeClip {
    std::string id{};
    /// Keyframe positions a trim's start may land on, ms from the clip's start.
    std::vector<std::int64_t> cuts{};
    std::int64_t length_ms = 0;
    std::int64_t bytes = 0;
    /// When an in-memory clip goes (wall-clock ms); none for a clip that stays.
    std::optional<std::int64_t> goes_at{};
    /// The span of the clip on the media clock, as the service counts it.
    std::int64_t from_us = 0;
    std::int64_t to_us = 0;
    friend bool operator==(const MadeClip&, const MadeClip&) = default;
};

/// Where someone other than the owner fetches a clip, for a few minutes.
struct ClipAddress {
    std::string address{};
    std::int64_t bytes = 0;
    friend bool operator==(const ClipAddress&, const ClipAddress&) = default;
};

/// The clip files in the clips folder.
struct FolderStats {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    friend bool operator==(const FolderStats&, const FolderStats&) = default;
};

class ClipService {
public:
    virtual ~ClipService() = default;

    /// Whether memory can hold `size` for `length_s` seconds, and the megabytes it
    /// would take.
    [[nodiscard]] virtual RewindEstimate estimate_rewind(Size size, std::int64_t length_s) = 0;

    /// Makes a clip of the last `seconds` of what Rewind, or the owner's own keeping,
    /// holds; fails with the service's error (such as "nothing_kept").
    [[nodiscard]] virtual std::expected<MadeClip, CommandError> make(std::int64_t seconds, std::int64_t now) = 0;

    /// Lets clip `id` be fetched from now on. A clip `make` gives is held back (to
    /// `trim`, `save_file` and `link` it is "unknown_clip") until this is called, so
    /// that nobody fetches it before the model has taken it in.
    virtual void release(std::string_view id) = 0;

    /// Cuts a new clip from clip `id` between `from_ms` and `to_ms`: "unknown_clip"
    /// {id}, "too_short" {have_ms, min_ms} (a clip lasts at least 5 s), "clip_file".
    [[nodiscard]] virtual std::expected<MadeClip, CommandError> trim(std::string_view id, std::int64_t from_ms,
                                                                     std::int64_t to_ms, std::int64_t now) = 0;

    /// Writes clip `id` into the clips folder and gives the saved path.
    [[nodiscard]] virtual std::expected<std::string, CommandError> save_file(std::string_view id) = 0;

    /// Drops what the service keeps of clip `id`; gives whether it held it.
    virtual bool forget(std::string_view id) = 0;

    /// Keeps clip `id` while it is open in the editor (`on`), or lets it go.
    virtual void hold(std::string_view id, bool on) = 0;

    /// The address under which someone other than the owner fetches clip `id` on the
    /// host's page, with its bytes; good for a few minutes.
    [[nodiscard]] virtual std::expected<ClipAddress, CommandError> link(std::string_view id) = 0;

    /// The number of clip files in the clips folder and their bytes.
    [[nodiscard]] virtual FolderStats folder_stats() = 0;

    /// A name of what is being shared, offered as a clip's title; none when the
    /// service has nothing to offer.
    [[nodiscard]] virtual std::optional<std::string> title_candidate() = 0;
};

}  // namespace brindlet_model
