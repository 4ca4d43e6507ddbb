/*
 * Converts enum-like values between their Value form and typed form. A choice is written either as
 * a bare word or as a map whose "kind" holds the word, and SoundMode uses the map only for the
 * kinds that carry data.
 */
#include "brindlet_model/enums.hpp"

namespace brindlet_model {

// The returned view points into the given value, which must outlive it. A map without a text
// "kind" fails as a bad field, any other non-text value as not an enum.
std::expected<std::string_view, FieldError> enum_word_of(const Value& value) {
    if (const std::string* text = value.if_text()) return std::string_view(*text);
    if (!value.is_map()) return std::unexpected(FieldError::expected("enum"));
    const std::string* kind = value.get("kind").if_text();
    if (kind == nullptr) return std::unexpected(FieldError::bad_field("kind"));
    return std::string_view(*kind);
}

std::expected<SoundMode, FieldError> SoundMode::from_value(const Value& value) {
    auto kind = deserialize<Kind>(value);
    if (!kind) return std::unexpected(kind.error());
    SoundMode mode;
    mode.kind = *kind;
    const Map* map = value.if_map();
    // Only the field belonging to the chosen kind is read, so apps and id stay empty for the
    // others.
    if (mode.kind == Kind::AllBut) {
        auto apps = read_text_list(value.get("apps"));
        if (!apps) return std::unexpected(apps.error().in_field("apps"));
        mode.apps = std::move(*apps);
    } else if (mode.kind == Kind::App) {
        auto id = node::read_text(map, "id");
        if (!id) return std::unexpected(id.error());
        mode.id = std::move(*id);
    }
    return mode;
}

Value SoundMode::to_value() const {
    switch (kind) {
        case Kind::AllBut: {
            Map map;
            map.emplace("kind", Value(word(kind)));
            map.emplace("apps", Value::text_list(apps));
            return Value(std::move(map));
        }
        case Kind::App: {
            Map map;
            map.emplace("kind", Value(word(kind)));
            map.emplace("id", Value(id));
            return Value(std::move(map));
        }
        // Kinds without data are written as the bare word.
        default:
            return Value(word(kind));
    }
}

std::expected<std::vector<std::string>, FieldError> read_text_list(const Value& value) {
    std::vector<std::string> out;
    // Null reads as an empty list, not an error; one item that is not text fails the whole list.
    if (value.is_null()) return out;
    const List* list = value.if_list();
    if (list == nullptr) return std::unexpected(FieldError::expected("list"));
    out.reserve(list->size());
    for (const Value& item : *list) {
        const std::string* text = item.if_text();
        if (text == nullptr) return std::unexpected(FieldError::expected("str"));
        out.push_back(*text);
    }
    return out;
}

}  // namespace brindlet_model
