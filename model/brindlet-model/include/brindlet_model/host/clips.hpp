// Rewind and clips in the host state: the rewind settings with what memory can keep,
// the clips record with its clip list, the earlier links, the view-link maker, and the
// steps that apply new rewind settings (`Rewind::apply_set`) and make a clip
// (`clip::make`).
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/clip_service.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

struct HostState;

/// Who a shared clip's link is for: link 0, friends 1, private 2.
enum class Audience : std::uint8_t { Link = 0, Friends = 1, Private = 2 };
/// Where a clip's link stands: asked 0, uploading 1, ready 2, failed 3.
enum class ClipLinkStage : std::uint8_t { Asked = 0, Uploading = 1, Ready = 2, Failed = 3 };
/// What Rewind is doing: keeping 0, private_app 1 (an app that is never recorded is in
/// front), paused 2, off 3.
enum class RewindState : std::uint8_t { Keeping = 0, PrivateApp = 1, Paused = 2, Off = 3 };

// clang-format off
template <> struct EnumWords<Audience> { static constexpr std::array<std::string_view, 3> words{"link", "friends", "private"}; };
template <> struct EnumWords<ClipLinkStage> { static constexpr std::array<std::string_view, 4> words{"asked", "uploading", "ready", "failed"}; };
template <> struct EnumWords<RewindState> { static constexpr std::array<std::string_view, 4> words{"keeping", "private_app", "paused", "off"}; };
// clang-format on

/// A clip's link: who it is for and how far the executor has got with it.
struct ClipLinkState {
    ClipLinkStage stage = ClipLinkStage::Asked;
    Audience audience = Audience::Private;
    /// How often the link was watched.
    std::int64_t views = 0;
    /// When the link expires (wall-clock ms), when it has an expiry.
    std::optional<std::int64_t> expires_at{};
    /// `Uploading`: how far, in percent.
    std::int64_t percent = 0;
    /// `Failed`: why.
    std::string code{};
    friend bool operator==(const ClipLinkState&, const ClipLinkState&) = default;

    /// {`state`, `audience`, `views`, `expires_at` when the link has an expiry}; the
    /// state is the word, or {`kind` "uploading", `percent`} or {`kind` "failed",
    /// `code`}. The link's address is never part of it.
    [[nodiscard]] Value to_value() const;
};

/// One clip of the clip list.
struct ClipEntry {
    std::string id{};
    /// Wall-clock ms.
    std::int64_t made_at = 0;
    /// Who made it; none when the owner did.
    std::optional<std::string> by{};
    std::optional<std::string> title{};
    std::int64_t length_ms = 0;
    /// Keyframe positions a trim's start may land on, ms from the clip's start.
    std::vector<std::int64_t> cuts{};
    std::int64_t bytes = 0;
    /// The saved file's path.
    std::optional<std::string> file{};
    /// When an in-memory clip goes (wall-clock ms).
    std::optional<std::int64_t> goes_at{};
    /// Kept while open in the editor.
    bool held = false;
    std::optional<ClipLinkState> link{};
    friend bool operator==(const ClipEntry&, const ClipEntry&) = default;

    /// The `clips.mine` row; `link` only once a link was asked for.
    [[nodiscard]] Value to_value() const;
};

/// The `clips` record.
struct ClipsRecord {
    bool save_to_disk = false;
    std::string folder{};
    std::string default_folder{};
    /// The owner's own keeping of the last moments.
    bool recording = false;
    /// `clips.mine`.
    std::vector<ClipEntry> mine{};
    /// The clips folder's contents.
    FolderStats folder_stats;
    /// How much is held for a clip now, seconds.
    std::int64_t held_s = 0;

    [[nodiscard]] ClipEntry* find(std::string_view id) noexcept;
    /// Takes the clip with that id out of the list.
    std::optional<ClipEntry> take(std::string_view id);
    /// Puts `entry` into the list, in place of a clip with the same id, else at the end.
    void put(ClipEntry entry);
    friend bool operator==(const ClipsRecord&, const ClipsRecord&) = default;

    /// The `clips` subtree, with `files` {`count`, `mb`} of the folder's contents.
    [[nodiscard]] Value to_value() const;
};

/// One offered rewind size.
struct RewindSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t mb_per_minute = 0;
    /// Memory holds this size at the current length.
    bool fits = false;
    /// The frames per second it is kept at.
    std::int64_t fps = 0;
    friend bool operator==(const RewindSize&, const RewindSize&) = default;
};

/// The rewind settings and what follows from them.
struct RewindRecord {
    /// The size chosen.
    std::optional<Size> chosen{};
    /// The size memory can hold.
    std::optional<Size> kept{};
    /// Offered sizes, largest first.
    std::vector<RewindSize> offered{};
    std::vector<std::string> never_recorded{};
    std::int64_t length_s = 30;
    /// What the choice reserves.
    std::int64_t memory_mb = 0;
    bool on = false;
    /// The kept size is smaller than the chosen one.
    bool lowered = false;
    /// People watching may clip.
    bool clips = true;
    BeforeJoined before_joined = BeforeJoined::Nobody;
    RewindState state = RewindState::Off;
    /// The owner has been told `rewind.first_on`.
    bool first_on_told = false;
    /// How much is held now, seconds.
    std::int64_t held_s = 0;
    friend bool operator==(const RewindRecord&, const RewindRecord&) = default;

    /// The `rewind` subtree: `size` only when chosen, `kept` only when something
    /// can be kept, `sizes` {`width`, `height`, `fps`, `mb_per_minute`, `available`}.
    [[nodiscard]] Value to_value() const;
};

/// `rewind.set`'s arguments; an absent field leaves its setting.
struct RewindSetArgs {
    std::optional<bool> on{};
    std::optional<std::int64_t> length_s{};
    std::optional<Size> size{};
    std::optional<BeforeJoined> before_joined{};
    std::optional<bool> clips{};
    std::optional<std::vector<std::string>> never_recorded{};

    /// Reads the argument value (`Null` is an empty map); a failure is "bad_args".
    [[nodiscard]] static std::expected<RewindSetArgs, CommandError> from_value(const Value& args);
    friend bool operator==(const RewindSetArgs&, const RewindSetArgs&) = default;
};

/// `never_recorded` of an argument map: absent or `Null` gives none, a `List` of texts
/// the new list; a failure is `BadField` "never_recorded".
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, FieldError> read_never_recorded(const Map* args);

/// The first of the two texts that is not empty once white space is trimmed, trimmed.
[[nodiscard]] std::optional<std::string> first_non_blank(const std::optional<std::string>& a,
                                                         const std::optional<std::string>& b);

struct Rewind {
    /// Tests a new choice against the offered sizes and memory and stores it in
    /// `record`: "out_of_range" {field: length_s | size | never_recorded}, "no_memory"
    /// {mb}. Nothing is stored on an error.
    static std::expected<void, CommandError> apply_set(RewindRecord& record, const RewindSetArgs& args,
                                                       ClipService& service);
};

/// A view link newly made by the program's link maker.
struct NewViewLink {
    std::string address{};
    std::int64_t expires_at = 0;
    std::uint32_t max_viewers = 0;
    ReachMode reach = ReachMode::Anywhere;
    friend bool operator==(const NewViewLink&, const NewViewLink&) = default;
};

/// The program's view-link maker, handed to the dispatcher with every command.
class LinkMaker {
public:
    virtual ~LinkMaker() = default;
    /// A new view link, or none when no address can be made now.
    [[nodiscard]] virtual std::optional<NewViewLink> make(std::int64_t now) = 0;
    /// The address text to hand to the caller for the stored address of the living link.
    [[nodiscard]] virtual std::string address(std::string_view stored) = 0;
};

/// A link made earlier that can still be removed.
struct EarlierLink {
    std::string id{};
    std::string name{};
    /// The link once gave control; people who join with it now watch only.
    bool gave_control = false;
    /// When it was made (wall-clock ms).
    std::int64_t made_at = 0;
    friend bool operator==(const EarlierLink&, const EarlierLink&) = default;

    /// {`id`, `name`, `gave_control`, `made_at`}.
    [[nodiscard]] Value to_value() const;
};

namespace clip {

/// A clip just made, with the address a non-owner fetches it from.
struct Made {
    MadeClip clip;
    std::optional<std::string> address{};
    friend bool operator==(const Made&, const Made&) = default;
};

/// Makes a clip of the last `seconds` for the caller's `person` and puts it into the
/// clip list: "out_of_range" {field: seconds}, "clips_off", "nothing_kept", "absent"
/// {path: rewind}, or the clip service's errors. The owner is told of a guest's clip
/// only once it has been made, linked and (for the owner's clips) saved, so a failure
/// tells nobody anything.
[[nodiscard]] std::expected<Made, CommandError> make(HostState& state, std::string_view person,
                                                     std::int64_t seconds, std::int64_t now);

}  // namespace clip

}  // namespace brindlet_model
