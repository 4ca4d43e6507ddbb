/*
 * Reads typed fields out of a map of arguments and reports which field was missing or had the
 * wrong type. The public readers pass a getter or an enumerated type to shared templates, which
 * fetch the value with `node::field_of` and wrap failures with `in_field`. Readers of nested
 * records run the same readers on the inner map and wrap once more, so an error's path grows from
 * the inside out. The word tables serve both reading and writing.
 */
#include "brindlet_model/node.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace brindlet_model {

// Puts `field` in front of the error's path. A `BadField` keeps its path, while the other kinds
// lose their detail: a missing "width" inside "size" starts as expected "int", becomes bad field
// "width", then "size.width".
FieldError FieldError::in_field(std::string_view field) const {
    if (kind_ == Kind::BadField) return bad_field(fmt::format("{}.{}", field, detail_));
    return bad_field(std::string(field));
}

std::string FieldError::to_text() const {
    switch (kind_) {
        case Kind::BadField:
            return fmt::format("bad field {}", detail_);
        case Kind::UnknownVariant:
            return fmt::format("unknown variant {}", detail_);
        case Kind::Expected:
            return fmt::format("expected {}", detail_);
    }
    return {};
}

namespace {

// A word's position is its enumerator's number: `enum_of` casts the index it finds, and `word`
// indexes with the enumerator. Reordering a table without its enum changes what is read and
// written.
constexpr std::array<std::string_view, 3> level_words{"watch_only", "controller", "mouse_and_keys"};
constexpr std::array<std::string_view, 4> came_by_words{"friend", "link", "own_device", "squad"};
constexpr std::array<std::string_view, 2> route_words{"direct", "relay"};
constexpr std::array<std::string_view, 3> ask_words{"controller", "mouse_and_keys", "point_and_draw"};

template <typename E>
constexpr const auto& words_of() {
    // `AskFor` is served by the last branch, which takes every type not named above it, so a new
    // enumerated type needs its own branch before that one.
    if constexpr (std::is_same_v<E, Level>) return level_words;
    else if constexpr (std::is_same_v<E, CameBy>) return came_by_words;
    else if constexpr (std::is_same_v<E, Route>) return route_words;
    else return ask_words;
}

using node::field_of;

// Steps 3 and 4 of reading an enumerated value, before wrapping with the field name.
template <typename E>
std::expected<E, FieldError> enum_of(const Value& v) {
    auto index = node::read_word(v, words_of<E>());
    if (!index) return std::unexpected(std::move(index.error()));
    // "relay" is found at index 1 and becomes the `Route` whose value is 1.
    return static_cast<E>(*index);
}

template <typename E>
node::Read<E> required_enum(const Map* args, std::string_view field) {
    // An absent field arrives as `Null`, which is neither text nor a map, so it fails just as a
    // wrong type does.
    auto got = enum_of<E>(field_of(args, field));
    if (!got) return std::unexpected(got.error().in_field(field));
    return *got;
}

template <typename E>
node::Read<std::optional<E>> optional_enum(const Map* args, std::string_view field) {
    const Value& v = field_of(args, field);
    // Only an absent or `Null` field gives an empty result; an unknown word is still an error.
    if (v.is_null()) return std::optional<E>{};
    auto got = enum_of<E>(v);
    if (!got) return std::unexpected(got.error().in_field(field));
    return std::optional<E>(*got);
}

// Reads a scalar of one case: `getter` gives the content pointer or nullptr.
template <typename T, typename Getter>
node::Read<std::optional<T>> optional_scalar(const Map* args, std::string_view field, std::string_view expected,
                                             Getter getter) {
    const Value& v = field_of(args, field);
    if (v.is_null()) return std::optional<T>{};
    const auto* content = getter(v);
    // A value of another type is not converted or taken as absent: it fails the read.
    if (content == nullptr) return std::unexpected(FieldError::expected(expected).in_field(field));
    // The content is copied out of the map, so the result doesn't depend on `args` staying alive.
    return std::optional<T>(*content);
}

template <typename T, typename Getter>
node::Read<T> required_scalar(const Map* args, std::string_view field, std::string_view expected, Getter getter) {
    // No separate test for `Null` is needed: the getter finds no content in it, so a missing field
    // takes the error path below.
    const auto* content = getter(field_of(args, field));
    if (content == nullptr) return std::unexpected(FieldError::expected(expected).in_field(field));
    return T(*content);
}

constexpr auto text_of = [](const Value& v) { return v.if_text(); };
constexpr auto bool_of = [](const Value& v) { return v.if_bool(); };
constexpr auto int_of = [](const Value& v) { return v.if_int(); };

// The map of a nested record: none for `Null`/absent, `Expected` "map" otherwise.
node::Read<const Map*> nested_map(const Map* args, std::string_view field) {
    const Value& v = field_of(args, field);
    // Success with a null pointer means there is no record. Callers test for the error first and
    // for null second; a null passed on to the field readers would look like a record with all its
    // fields missing.
    if (v.is_null()) return nullptr;
    const Map* map = v.if_map();
    if (map == nullptr) return std::unexpected(FieldError::expected("map").in_field(field));
    return map;
}

}  // namespace

// None of these four lookups checks the range, so the argument must be a real enumerator.
std::string_view word(Level level) noexcept { return level_words[static_cast<std::size_t>(level)]; }
std::string_view word(CameBy came_by) noexcept { return came_by_words[static_cast<std::size_t>(came_by)]; }
std::string_view word(Route route) noexcept { return route_words[static_cast<std::size_t>(route)]; }
std::string_view word(AskFor ask) noexcept { return ask_words[static_cast<std::size_t>(ask)]; }

namespace node {

const Value& field_of(const Map* args, std::string_view field) noexcept {
    // Null arguments, an absent field and a stored `Null` all come back as `Null`, so the readers
    // treat them alike.
    if (args == nullptr) return Value::null();
    auto it = args->find(field);
    return it == args->end() ? Value::null() : it->second;
}

Read<std::size_t> read_word(const Value& value, std::span<const std::string_view> words) {
    // Takes the word either bare or as the text under "kind" in a map: "relay" and a map with kind
    // "relay" give the same index. Other keys of the map are ignored.
    const std::string* word = value.if_text();
    if (word == nullptr) {
        if (!value.is_map()) return std::unexpected(FieldError::expected("enum"));
        word = value.get("kind").if_text();
        // This error already names a field, so wrapping it for "route" gives "route.kind" instead
        // of plain "route".
        if (word == nullptr) return std::unexpected(FieldError::bad_field("kind"));
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == *word) return i;
    }
    // The unknown word lasts only until a caller wraps the error with `in_field`, which keeps just
    // the field's name.
    return std::unexpected(FieldError::unknown_variant(*word));
}

Read<std::string> read_text(const Map* args, std::string_view field) {
    return required_scalar<std::string>(args, field, "str", text_of);
}

Read<std::optional<std::string>> read_opt_text(const Map* args, std::string_view field) {
    return optional_scalar<std::string>(args, field, "str", text_of);
}

Read<bool> read_bool(const Map* args, std::string_view field) {
    return required_scalar<bool>(args, field, "bool", bool_of);
}

Read<std::optional<bool>> read_opt_bool(const Map* args, std::string_view field) {
    return optional_scalar<bool>(args, field, "bool", bool_of);
}

Read<std::int64_t> read_int(const Map* args, std::string_view field) {
    return required_scalar<std::int64_t>(args, field, "int", int_of);
}

Read<std::optional<std::int64_t>> read_opt_int(const Map* args, std::string_view field) {
    return optional_scalar<std::int64_t>(args, field, "int", int_of);
}

Read<Level> read_level(const Map* args, std::string_view field) { return required_enum<Level>(args, field); }

Read<CameBy> read_came_by(const Map* args) { return required_enum<CameBy>(args, "came_by"); }

Read<std::optional<Route>> read_route(const Map* args) { return optional_enum<Route>(args, "route"); }

Read<std::optional<AskFor>> read_ask(const Map* args) { return optional_enum<AskFor>(args, "ask"); }

Read<std::vector<AskFor>> read_may_ask(const Map* args) {
    constexpr std::string_view field = "may_ask";
    const Value& v = field_of(args, field);
    std::vector<AskFor> out;
    // Absent reads as an empty list, not as an error.
    if (v.is_null()) return out;
    const List* list = v.if_list();
    if (list == nullptr) return std::unexpected(FieldError::expected("list").in_field(field));
    out.reserve(list->size());
    for (const Value& item : *list) {
        auto got = enum_of<AskFor>(item);
        // One bad item fails the whole read and drops the items before it. The error names the
        // field but not the item's position.
        if (!got) return std::unexpected(got.error().in_field(field));
        out.push_back(*got);
    }
    return out;
}

Read<std::optional<Size>> read_size(const Map* args, std::string_view field) {
    auto map = nested_map(args, field);
    if (!map) return std::unexpected(map.error());
    // The record may be missing as a whole, but once it is there both numbers are required.
    if (*map == nullptr) return std::optional<Size>{};
    auto width = read_int(*map, "width");
    if (!width) return std::unexpected(width.error().in_field(field));
    auto height = read_int(*map, "height");
    if (!height) return std::unexpected(height.error().in_field(field));
    // Only the type has been checked: zero and negative numbers pass through as read.
    return std::optional<Size>(Size{*width, *height});
}

Read<std::optional<SessionRewind>> read_rewind(const Map* args) {
    constexpr std::string_view field = "rewind";
    auto map = nested_map(args, field);
    if (!map) return std::unexpected(map.error());
    if (*map == nullptr) return std::optional<SessionRewind>{};
    auto length = read_int(*map, "length_s");
    if (!length) return std::unexpected(length.error().in_field(field));
    // Fields are read in order and the first failure is returned: if both are wrong, the error
    // names "rewind.length_s".
    auto clips = read_bool(*map, "clips");
    if (!clips) return std::unexpected(clips.error().in_field(field));
    return std::optional<SessionRewind>(SessionRewind{*length, *clips});
}

Read<std::optional<Microphone>> read_microphone(const Map* args) {
    constexpr std::string_view field = "microphone";
    auto map = nested_map(args, field);
    if (!map) return std::unexpected(map.error());
    if (*map == nullptr) return std::optional<Microphone>{};
    auto on = read_bool(*map, "on");
    if (!on) return std::unexpected(on.error().in_field(field));
    // The one member that may be absent; a value that is present but not text still fails the
    // whole record.
    auto problem = read_opt_text(*map, "problem");
    if (!problem) return std::unexpected(problem.error().in_field(field));
    auto heard = read_bool(*map, "heard");
    if (!heard) return std::unexpected(heard.error().in_field(field));
    return std::optional<Microphone>(Microphone{*on, std::move(*problem), *heard});
}

}  // namespace node

}  // namespace brindlet_model
