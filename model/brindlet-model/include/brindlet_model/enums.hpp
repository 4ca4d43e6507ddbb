// The small enumerated values that settings and host-domain commands carry, and the
// one family of readers that reads them.
//
// Each value is written as its snake_case word and numbered from 0 in the order of its
// words. A reader accepts the word as a `Text`, or a `Map` whose `Text` field `kind`
// holds it (the other fields of such a map belong to the value, as for `SoundMode`).
// The word is compared byte for byte: no case or white-space tolerance.
#pragma once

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
#include <vector>

namespace brindlet_model {

/// When the on-screen sign shows: always 0, while_watched 1.
enum class SignMode : std::uint8_t { Always = 0, WhileWatched = 1 };
/// What watchers see of this program's own window: blank 0, shown 1.
enum class ThisWindow : std::uint8_t { Blank = 0, Shown = 1 };
/// Which screen a device joining from a computer sees: own_screen 0, when_none_is_on 1,
/// at_their_size 2, only_theirs 3.
enum class ScreenMode : std::uint8_t { OwnScreen = 0, WhenNoneIsOn = 1, AtTheirSize = 2, OnlyTheirs = 3 };
/// The controller games see: automatic 0, xbox_360 1, xbox_one 2, xbox_series 3,
/// dualshock_4 4, dualsense 5, switch_pro 6, generic 7.
enum class GameController : std::uint8_t {
    Automatic = 0,
    Xbox360 = 1,
    XboxOne = 2,
    XboxSeries = 3,
    Dualshock4 = 4,
    Dualsense = 5,
    SwitchPro = 6,
    Generic = 7,
};
/// How long marks stay: "2s" 0, "4s" 1, "8s" 2, never 3.
enum class Fade : std::uint8_t { Seconds2 = 0, Seconds4 = 1, Seconds8 = 2, Never = 3 };
/// Who may go back to before they joined: nobody 0, friends 1, everyone 2.
enum class BeforeJoined : std::uint8_t { Nobody = 0, Friends = 1, Everyone = 2 };
/// What kind of source is shared: screen 0, window 1.
enum class SourceKind : std::uint8_t { Screen = 0, Window = 1 };
/// How well a sign surface keeps itself out of the captured picture: confirmed 0,
/// supported 1, failed 2 (a later word is worse).
enum class KeptOutOfPicture : std::uint8_t { Confirmed = 0, Supported = 1, Failed = 2 };
/// When a downloaded update installs: now 0, nobody_connected 1.
enum class ApplyWhen : std::uint8_t { Now = 0, NobodyConnected = 1 };
/// An OS permission: screen_recording 0, accessibility 1, system_audio 2, microphone 3.
enum class Permission : std::uint8_t { ScreenRecording = 0, Accessibility = 1, SystemAudio = 2, Microphone = 3 };

/// Who set a person's level: arrival 0, friend_default 1, owner 2, per_visit 3.
enum class GivenBy : std::uint8_t { Arrival = 0, FriendDefault = 1, Owner = 2, PerVisit = 3 };

/// The words of each enumeration, in number order.
template <typename E>
struct EnumWords;

// clang-format off
template <> struct EnumWords<SignMode> { static constexpr std::array<std::string_view, 2> words{"always", "while_watched"}; };
template <> struct EnumWords<ThisWindow> { static constexpr std::array<std::string_view, 2> words{"blank", "shown"}; };
template <> struct EnumWords<ScreenMode> {
    static constexpr std::array<std::string_view, 4> words{"own_screen", "when_none_is_on", "at_their_size", "only_theirs"};
};
template <> struct EnumWords<GameController> {
    static constexpr std::array<std::string_view, 8> words{"automatic", "xbox_360", "xbox_one", "xbox_series",
                                                           "dualshock_4", "dualsense", "switch_pro", "generic"};
};
template <> struct EnumWords<Fade> { static constexpr std::array<std::string_view, 4> words{"2s", "4s", "8s", "never"}; };
template <> struct EnumWords<BeforeJoined> { static constexpr std::array<std::string_view, 3> words{"nobody", "friends", "everyone"}; };
template <> struct EnumWords<SourceKind> { static constexpr std::array<std::string_view, 2> words{"screen", "window"}; };
template <> struct EnumWords<KeptOutOfPicture> { static constexpr std::array<std::string_view, 3> words{"confirmed", "supported", "failed"}; };
template <> struct EnumWords<ApplyWhen> { static constexpr std::array<std::string_view, 2> words{"now", "nobody_connected"}; };
template <> struct EnumWords<Permission> {
    static constexpr std::array<std::string_view, 4> words{"screen_recording", "accessibility", "system_audio", "microphone"};
};
template <> struct EnumWords<GivenBy> { static constexpr std::array<std::string_view, 4> words{"arrival", "friend_default", "owner", "per_visit"}; };
template <> struct EnumWords<Scope> { static constexpr std::array<std::string_view, 3> words{"off", "only_me", "everyone"}; };
template <> struct EnumWords<ReachMode> { static constexpr std::array<std::string_view, 3> words{"anywhere", "this_network", "nowhere"}; };
template <> struct EnumWords<Level> { static constexpr std::array<std::string_view, 3> words{"watch_only", "controller", "mouse_and_keys"}; };
template <> struct EnumWords<AskFor> { static constexpr std::array<std::string_view, 3> words{"controller", "mouse_and_keys", "point_and_draw"}; };
// clang-format on

/// The word of an enumeration value (the words of `Scope`, `ReachMode`, `Level` and
/// `AskFor` are declared beside those types).
template <typename E>
    requires requires { EnumWords<E>::words; }
[[nodiscard]] constexpr std::string_view enum_word(E value) noexcept {
    return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

[[nodiscard]] inline std::string_view word(SignMode v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(ThisWindow v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(ScreenMode v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(GameController v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(Fade v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(BeforeJoined v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(SourceKind v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(KeptOutOfPicture v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(ApplyWhen v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(Permission v) noexcept { return enum_word(v); }
[[nodiscard]] inline std::string_view word(GivenBy v) noexcept { return enum_word(v); }

/// The word of a value as a `Text` value (`Scope::to_value` and the like).
template <typename E>
    requires requires { EnumWords<E>::words; }
[[nodiscard]] Value to_value(E value) {
    return Value(enum_word(value));
}

/// The word a value names: the `Text` itself, or the `Text` `kind` of a `Map`. A map
/// without a `Text` `kind` fails as `BadField` "kind"; any other case as `Expected`
/// "enum".
[[nodiscard]] std::expected<std::string_view, FieldError> enum_word_of(const Value& value);

/// Reads one enumeration value (`SignMode::deserialize`, `Scope::deserialize` and the
/// rest): the word found by `enum_word_of`, compared byte for byte with the type's
/// words; no match, the empty text included, is `UnknownVariant` with the word.
template <typename E>
    requires requires { EnumWords<E>::words; }
[[nodiscard]] std::expected<E, FieldError> deserialize(const Value& value) {
    auto word = enum_word_of(value);
    if (!word) return std::unexpected(word.error());
    const auto& words = EnumWords<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == *word) return static_cast<E>(i);
    }
    return std::unexpected(FieldError::unknown_variant(std::string(*word)));
}

/// The required enumerated field `field` of `args` (nullptr reads as an empty map); a
/// failure is wrapped as a `BadField` under the field's name.
template <typename E>
[[nodiscard]] std::expected<E, FieldError> read_enum(const Map* args, std::string_view field) {
    const Value* v = &Value::null();
    if (args != nullptr) {
        if (auto it = args->find(field); it != args->end()) v = &it->second;
    }
    auto got = deserialize<E>(*v);
    if (!got) return std::unexpected(got.error().in_field(field));
    return *got;
}

/// The optional enumerated field `field`: absent or `Null` gives none.
template <typename E>
[[nodiscard]] std::expected<std::optional<E>, FieldError> read_opt_enum(const Map* args, std::string_view field) {
    if (args == nullptr) return std::optional<E>{};
    auto it = args->find(field);
    if (it == args->end() || it->second.is_null()) return std::optional<E>{};
    auto got = deserialize<E>(it->second);
    if (!got) return std::unexpected(got.error().in_field(field));
    return std::optional<E>(*got);
}

/// What guests hear: automatic 0, all 1, all_but 2 (with the apps left out), none 3,
/// app 4 (with the one app's id).
struct SoundMode {
    enum class Kind : std::uint8_t { Automatic = 0, All = 1, AllBut = 2, None = 3, App = 4 };

    Kind kind = Kind::Automatic;
    /// The apps not heard, for `all_but`; empty otherwise.
    std::vector<std::string> apps;
    /// The one app heard, for `app`; empty otherwise.
    std::string id;

    /// Reads the word like every enumeration, then the data from the same map:
    /// `all_but` reads `apps` with `read_text_list` (absent or `Null` is empty), `app`
    /// the required text `id`. A `Text` value has no map, so `all_but` gets no apps and
    /// `app` fails on `id`.
    [[nodiscard]] static std::expected<SoundMode, FieldError> from_value(const Value& value);

    /// The word alone for the kinds without data; a `Map` {`kind`, `apps`} or
    /// {`kind`, `id`} for the others.
    [[nodiscard]] Value to_value() const;

    friend bool operator==(const SoundMode&, const SoundMode&) = default;
};

template <>
struct EnumWords<SoundMode::Kind> {
    static constexpr std::array<std::string_view, 5> words{"automatic", "all", "all_but", "none", "app"};
};
[[nodiscard]] inline std::string_view word(SoundMode::Kind v) noexcept { return enum_word(v); }

/// A list of texts: `Null` is the empty list; a `List` gives its elements in order,
/// each of which must be a `Text` (the first that is not fails with `Expected` "str");
/// any other case is `Expected` "list". The caller wraps a failure with its field.
[[nodiscard]] std::expected<std::vector<std::string>, FieldError> read_text_list(const Value& value);

}  // namespace brindlet_model
