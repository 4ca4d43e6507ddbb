// Typed reading of fields out of model values.
//
// Command arguments, and the session and social domains read back into records, arrive
// as a `Map`. The readers here take one field out of such a map and check its case.
// They work on an optional map: `args.if_map()` of the arguments value, which is
// nullptr when the arguments are `Null`. A missing map or field reads as `Null`, so a
// missing field and a `Null` field are the same to every reader; only the optional
// readers accept them, and a field of the wrong case is never replaced by a default.
//
// Every failure that leaves a reader is a `FieldError` of case `BadField` naming the
// dotted path of the first bad field, and nothing else about it.
#pragma once

#include "brindlet_model/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// Why a reader refused a field.
class FieldError {
public:
    enum class Kind : std::uint8_t {
        BadField,        ///< carries a dotted field path: "bad field {}"
        UnknownVariant,  ///< carries the word given: "unknown variant {}"
        Expected,        ///< carries the expected case ("str", "bool", "int", "enum", "list", "map"): "expected {}"
    };

    [[nodiscard]] static FieldError bad_field(std::string path) { return FieldError(Kind::BadField, std::move(path)); }
    [[nodiscard]] static FieldError unknown_variant(std::string word) {
        return FieldError(Kind::UnknownVariant, std::move(word));
    }
    [[nodiscard]] static FieldError expected(std::string_view name) {
        return FieldError(Kind::Expected, std::string(name));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The path, the word or the expected case name, by kind.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

    /// The failure as seen from the enclosing field `field`: a `BadField` p becomes
    /// `BadField` field.p; the other cases become `BadField` field (their detail is
    /// dropped).
    [[nodiscard]] FieldError in_field(std::string_view field) const;

    /// "bad field {}", "unknown variant {}" or "expected {}" with the detail.
    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const FieldError&, const FieldError&) = default;

private:
    FieldError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

/// A participant's level of control: watch_only 0, controller 1, mouse_and_keys 2.
enum class Level : std::uint8_t { WatchOnly = 0, Controller = 1, MouseAndKeys = 2 };
/// How a person came: friend 0, link 1, own_device 2, squad 3.
enum class CameBy : std::uint8_t { Friend = 0, Link = 1, OwnDevice = 2, Squad = 3 };
/// How a session reaches the host: direct 0, relay 1.
enum class Route : std::uint8_t { Direct = 0, Relay = 1 };
/// What a person may ask for: controller 0, mouse_and_keys 1, point_and_draw 2.
enum class AskFor : std::uint8_t { Controller = 0, MouseAndKeys = 1, PointAndDraw = 2 };

/// The snake_case word of each enumeration value.
[[nodiscard]] std::string_view word(Level level) noexcept;
[[nodiscard]] std::string_view word(CameBy came_by) noexcept;
[[nodiscard]] std::string_view word(Route route) noexcept;
[[nodiscard]] std::string_view word(AskFor ask) noexcept;

/// A width and a height, not range-checked.
struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;

    /// `Map` {`width`, `height`}.
    [[nodiscard]] Value to_value() const;
};

/// A session's rewind offer: length in seconds (not range-checked), clips allowed.
struct SessionRewind {
    std::int64_t length_s = 0;
    bool clips = false;
    friend bool operator==(const SessionRewind&, const SessionRewind&) = default;
};

/// A session's microphone state.
struct Microphone {
    bool on = false;
    std::optional<std::string> problem;
    bool heard = false;
    friend bool operator==(const Microphone&, const Microphone&) = default;
};

namespace node {

template <typename T>
using Read = std::expected<T, FieldError>;

/// The field of an optional map: the shared `Null` when the map or the field is missing.
[[nodiscard]] const Value& field_of(const Map* args, std::string_view field) noexcept;

/// An enumerated value given as its word (a `Text`) or as a `Map` whose `Text` `kind`
/// is the word: the word's index in `words`. A failure is seen from inside the value:
/// `Expected` "enum" for another case, `BadField` "kind" for a map without a text
/// kind, `UnknownVariant` for a word not in `words`; callers add the field with
/// `FieldError::in_field`.
[[nodiscard]] Read<std::size_t> read_word(const Value& value, std::span<const std::string_view> words);

/// A `Text` field; `Null`/absent refused.
[[nodiscard]] Read<std::string> read_text(const Map* args, std::string_view field);
/// A `Text` field or none.
[[nodiscard]] Read<std::optional<std::string>> read_opt_text(const Map* args, std::string_view field);
/// A `Bool` field; `Null`/absent refused.
[[nodiscard]] Read<bool> read_bool(const Map* args, std::string_view field);
/// A `Bool` field or none.
[[nodiscard]] Read<std::optional<bool>> read_opt_bool(const Map* args, std::string_view field);
/// An `Int` field, any value; `Null`/absent refused.
[[nodiscard]] Read<std::int64_t> read_int(const Map* args, std::string_view field);
/// An `Int` field or none.
[[nodiscard]] Read<std::optional<std::int64_t>> read_opt_int(const Map* args, std::string_view field);

/// An enumerated field, given as the word (a `Text`) or as a `Map` whose `Text` `kind`
/// is the word; required.
[[nodiscard]] Read<Level> read_level(const Map* args, std::string_view field);
/// The required field `came_by`.
[[nodiscard]] Read<CameBy> read_came_by(const Map* args);
/// The optional field `route`.
[[nodiscard]] Read<std::optional<Route>> read_route(const Map* args);
/// The optional field `ask`.
[[nodiscard]] Read<std::optional<AskFor>> read_ask(const Map* args);
/// The field `may_ask`: a `List` of `AskFor` words in order; `Null`/absent is empty.
[[nodiscard]] Read<std::vector<AskFor>> read_may_ask(const Map* args);

/// An optional `Map` with `Int` `width` and `height`.
[[nodiscard]] Read<std::optional<Size>> read_size(const Map* args, std::string_view field);
/// The optional field `rewind`: a `Map` with `Int` `length_s` and `Bool` `clips`.
[[nodiscard]] Read<std::optional<SessionRewind>> read_rewind(const Map* args);
/// The optional field `microphone`: a `Map` with `Bool` `on`, optional `Text`
/// `problem` and `Bool` `heard`.
[[nodiscard]] Read<std::optional<Microphone>> read_microphone(const Map* args);

}  // namespace node

}  // namespace brindlet_model
