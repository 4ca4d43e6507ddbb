// One user choice of the settings pages, as `settings.set` carries it.
//
// A `Setting` is a tagged union of 28 kinds, one per switch or number; the kind's
// number is its position in `Setting::Variant` (0 to 27) and its name is the `kind`
// text of the setting map. What a setting does to the host state belongs to the
// settings commands; this module only reads it.
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_model {

namespace setting {

// clang-format off
/// 0 `name`: the computer's name.
struct Name { std::string value; friend bool operator==(const Name&, const Name&) = default; };
/// 1 `sign_mode`: when the on-screen sign shows.
struct SignModeSet { brindlet_model::SignMode mode = brindlet_model::SignMode::Always; friend bool operator==(const SignModeSet&, const SignModeSet&) = default; };
/// 2 `send_sound`.
struct SendSound { bool on = false; friend bool operator==(const SendSound&, const SendSound&) = default; };
/// 3 `clipboard`: the sharing-wide clipboard switch.
struct Clipboard { bool on = false; friend bool operator==(const Clipboard&, const Clipboard&) = default; };
/// 4 `person_clipboard`: one person's stored clipboard choice.
struct PersonClipboard { std::string id; bool on = false; friend bool operator==(const PersonClipboard&, const PersonClipboard&) = default; };
/// 5 `best_picture`: the chosen size (none: automatic) and frame rate.
struct BestPicture { std::optional<Size> size; std::optional<std::int64_t> fps; friend bool operator==(const BestPicture&, const BestPicture&) = default; };
/// 6 `bandwidth_per_person`: none is no limit.
struct BandwidthPerPerson { std::optional<std::int64_t> kbps; friend bool operator==(const BandwidthPerPerson&, const BandwidthPerPerson&) = default; };
/// 7 `one_person_plays`.
struct OnePersonPlays { bool on = false; friend bool operator==(const OnePersonPlays&, const OnePersonPlays&) = default; };
/// 8 `hdr`.
struct Hdr { bool on = false; friend bool operator==(const Hdr&, const Hdr&) = default; };
/// 9 `full_colour`.
struct FullColour { bool on = false; friend bool operator==(const FullColour&, const FullColour&) = default; };
/// 10 `idle_removal`: none is off.
struct IdleRemoval { std::optional<std::int64_t> minutes; friend bool operator==(const IdleRemoval&, const IdleRemoval&) = default; };
/// 11 `owner_input_first`.
struct OwnerInputFirst { bool on = false; friend bool operator==(const OwnerInputFirst&, const OwnerInputFirst&) = default; };
/// 12 `reach`.
struct Reach { ReachMode mode = ReachMode::Anywhere; friend bool operator==(const Reach&, const Reach&) = default; };
/// 13 `show_sign_to_watchers`.
struct ShowSignToWatchers { bool on = false; friend bool operator==(const ShowSignToWatchers&, const ShowSignToWatchers&) = default; };
/// 14 `this_window`.
struct ThisWindowSet { brindlet_model::ThisWindow mode = brindlet_model::ThisWindow::Blank; friend bool operator==(const ThisWindowSet&, const ThisWindowSet&) = default; };
/// 15 `apps_guests_may_use`.
struct AppsGuestsMayUse { std::vector<std::string> apps; friend bool operator==(const AppsGuestsMayUse&, const AppsGuestsMayUse&) = default; };
/// 16 `pause_guests`.
struct PauseGuests { std::int64_t ms = 0; friend bool operator==(const PauseGuests&, const PauseGuests&) = default; };
/// 17 `apps_guests_never_hear`.
struct AppsGuestsNeverHear { std::vector<std::string> apps; friend bool operator==(const AppsGuestsNeverHear&, const AppsGuestsNeverHear&) = default; };
/// 18 `sound_device`: none is the system's choice.
struct SoundDevice { std::optional<std::string> id; friend bool operator==(const SoundDevice&, const SoundDevice&) = default; };
/// 19 `screen_for_devices`.
struct ScreenForDevices { ScreenMode mode = ScreenMode::OwnScreen; friend bool operator==(const ScreenForDevices&, const ScreenForDevices&) = default; };
/// 20 `talk_through`.
struct TalkThrough { bool on = false; friend bool operator==(const TalkThrough&, const TalkThrough&) = default; };
/// 21 `voice_plays_into`: none is automatic.
struct VoicePlaysInto { std::optional<std::string> device; friend bool operator==(const VoicePlaysInto&, const VoicePlaysInto&) = default; };
/// 22 `controller_games_see`.
struct ControllerGamesSee { GameController controller = GameController::Automatic; friend bool operator==(const ControllerGamesSee&, const ControllerGamesSee&) = default; };
/// 23 `keys_as_controller`.
struct KeysAsController { std::optional<std::string> keys; friend bool operator==(const KeysAsController&, const KeysAsController&) = default; };
/// 24 `show_playing`.
struct ShowPlaying { bool on = false; friend bool operator==(const ShowPlaying&, const ShowPlaying&) = default; };
/// 25 `update_by_itself`.
struct UpdateByItself { bool on = false; friend bool operator==(const UpdateByItself&, const UpdateByItself&) = default; };
/// 26 `problem_reports`.
struct ProblemReports { bool on = false; friend bool operator==(const ProblemReports&, const ProblemReports&) = default; };
/// 27 `upnp`.
struct Upnp { bool on = false; friend bool operator==(const Upnp&, const Upnp&) = default; };
// clang-format on

}  // namespace setting

/// One setting: the kind and its fields.
class Setting {
public:
    using Variant = std::variant<setting::Name, setting::SignModeSet, setting::SendSound, setting::Clipboard,
                                 setting::PersonClipboard, setting::BestPicture, setting::BandwidthPerPerson,
                                 setting::OnePersonPlays, setting::Hdr, setting::FullColour, setting::IdleRemoval,
                                 setting::OwnerInputFirst, setting::Reach, setting::ShowSignToWatchers,
                                 setting::ThisWindowSet, setting::AppsGuestsMayUse, setting::PauseGuests,
                                 setting::AppsGuestsNeverHear, setting::SoundDevice, setting::ScreenForDevices,
                                 setting::TalkThrough, setting::VoicePlaysInto, setting::ControllerGamesSee,
                                 setting::KeysAsController, setting::ShowPlaying, setting::UpdateByItself,
                                 setting::ProblemReports, setting::Upnp>;

    /// The kind names, in kind-number order.
    static constexpr std::array<std::string_view, 28> kind_names{
        "name",
        "sign_mode",
        "send_sound",
        "clipboard",
        "person_clipboard",
        "best_picture",
        "bandwidth_per_person",
        "one_person_plays",
        "hdr",
        "full_colour",
        "idle_removal",
        "owner_input_first",
        "reach",
        "show_sign_to_watchers",
        "this_window",
        "apps_guests_may_use",
        "pause_guests",
        "apps_guests_never_hear",
        "sound_device",
        "screen_for_devices",
        "talk_through",
        "voice_plays_into",
        "controller_games_see",
        "keys_as_controller",
        "show_playing",
        "update_by_itself",
        "problem_reports",
        "upnp",
    };
    static_assert(std::variant_size_v<Variant> == kind_names.size());

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    Setting(T&& kind) : value_(std::forward<T>(kind)) {}

    /// Reads the `setting` field of the argument map of `settings.set` (`args` may be
    /// any value; a value that is not a `Map` holds no `setting`). `setting` is either
    /// the kind alone as a `Text` (its fields then read from nothing) or a `Map` with
    /// the `Text` `kind` and the kind's fields. Every failure is a `BadField` whose
    /// path starts with "setting": "setting" for a missing or wrong-case value or an
    /// unknown kind, "setting.kind" for a map without a `Text` kind, and "setting."
    /// followed by the first failing field's path otherwise.
    [[nodiscard]] static std::expected<Setting, FieldError> from_value(const Value& args);

    /// The kind's number, 0 to 27.
    [[nodiscard]] std::size_t kind() const noexcept { return value_.index(); }
    /// The kind's name ("hdr", ...).
    [[nodiscard]] std::string_view kind_name() const noexcept { return kind_names[value_.index()]; }

    /// The kind when it is `T`, else nullptr.
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    [[nodiscard]] const Variant& variant() const noexcept { return value_; }

    // Defined in the library: copying, moving and comparing the variant instantiates its
    // machinery for every kind, which every file that holds one would otherwise compile again.
    Setting(const Setting&);
    Setting(Setting&&) noexcept;
    Setting& operator=(const Setting&);
    Setting& operator=(Setting&&) noexcept;
    ~Setting();
    friend bool operator==(const Setting&, const Setting&);

private:
    Variant value_;
};

}  // namespace brindlet_model
