// The host state's outcome queue: requests that model operations and host-domain
// commands leave for the host program's executor.
//
// Whoever changes the host state under the model service's lock appends outcomes; the
// executor takes them later, in queue order, after the command or operation that
// queued them has been answered, and never reports back. The queue is the one list
// the executor reads: the host program's own kinds join the same `Outcome` union.
//
// Adding a kind: declare its struct in `outcome`, append it to `Outcome::Variant`
// (the position is the kind's tag, so append, never insert) and give it a `name`.
#pragma once

#include "brindlet_model/host/command_outcomes.hpp"
#include "brindlet_model/host/clip_outcomes.hpp"
#include "brindlet_model/host/words.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brindlet_model {

namespace outcome {

/// Whether anybody watches the host's source list (`share.sources`) now; the executor
/// keeps the list and the per-source pictures only while it is watched.
struct SourcesWatched {
    bool watched = false;
    friend bool operator==(const SourcesWatched&, const SourcesWatched&) = default;
};

/// End these people's sessions (person ids in order) for `reason`.
struct EndSessions {
    std::vector<std::string> ids;
    EndReason reason = EndReason::Left;
    friend bool operator==(const EndSessions&, const EndSessions&) = default;
};

/// A person's rights changed; copied from the person's row when queued.
struct PersonRights {
    std::string id;
    Level level = Level::WatchOnly;
    bool point_and_draw = false;
    bool controls_off = false;
    friend bool operator==(const PersonRights&, const PersonRights&) = default;
};

/// The view link was taken away (it existed before).
struct ViewLinkRetired {
    friend bool operator==(const ViewLinkRetired&, const ViewLinkRetired&) = default;
};

/// Hosting now lets in `scope`.
struct ScopeChanged {
    Scope scope = Scope::Off;
    friend bool operator==(const ScopeChanged&, const ScopeChanged&) = default;
};

}  // namespace outcome

/// One request for the executor.
class Outcome {
public:
    using Variant = std::variant<outcome::SourcesWatched, outcome::EndSessions, outcome::PersonRights,
                                 outcome::ViewLinkRetired, outcome::ScopeChanged, outcome::InviteBack,
                                 outcome::ShareSource, outcome::RetryShare, outcome::ShareSound,
                                 outcome::SettingApplied, outcome::SignSurfaces, outcome::AskPermission,
                                 outcome::Restart, outcome::MarksSettings, outcome::ClearMarks,
                                 outcome::MicrophoneSwitch, outcome::CheckUpdates, outcome::OldLinkRemoved,
                                 outcome::ImportDone, outcome::RewindCleared, outcome::ClipsFolder,
                                 outcome::ShareClip, outcome::ClipGone, outcome::RewindSettings,
                                 outcome::RewindFirstOnTold, outcome::ApplyUpdate>;

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    Outcome(T&& kind) : kind_(std::forward<T>(kind)) {}

    /// The kind when this outcome is one, else nullptr.
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&kind_);
    }

    /// The kind's name as written here ("EndSessions", ...), for logs and tests.
    [[nodiscard]] std::string_view name() const noexcept;

    [[nodiscard]] const Variant& variant() const noexcept { return kind_; }
    [[nodiscard]] Variant& variant() noexcept { return kind_; }

    // Defined in the library: copying, moving and comparing the variant instantiates its
    // machinery for every kind, which every file that holds one would otherwise compile again.
    Outcome(const Outcome&);
    Outcome(Outcome&&) noexcept;
    Outcome& operator=(const Outcome&);
    Outcome& operator=(Outcome&&) noexcept;
    ~Outcome();
    friend bool operator==(const Outcome&, const Outcome&);

private:
    Variant kind_;
};

/// The executor's name for the same requests: one type.
using ProgramCommand = Outcome;

/// The first-in first-out outcome queue.
using Outcomes = std::deque<Outcome>;

}  // namespace brindlet_model
