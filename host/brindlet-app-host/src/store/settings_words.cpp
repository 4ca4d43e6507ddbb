// Readers of the enumeration words the settings keep.
#include "brindlet_app_host/store/settings_words.hpp"

namespace brindlet_app_host::store {

using brindlet_model::FieldError;

std::expected<std::string_view, FieldError> word_of(const brindlet_model::Value& value) {
  if (const std::string* text = value.if_text()) return std::string_view(*text);
  if (value.is_map()) {
    if (const std::string* kind = value.get("kind").if_text()) return std::string_view(*kind);
    return std::unexpected(FieldError::bad_field("kind"));
  }
  return std::unexpected(FieldError::expected("enum"));
}

std::expected<SoundMode, FieldError> sound_mode_from_value(const brindlet_model::Value& value) {
  auto kind = deserialize<SoundModeKind>(value);
  if (!kind) return std::unexpected(kind.error());
  SoundMode mode{*kind, {}, {}};
  if (*kind != SoundModeKind::all_but && *kind != SoundModeKind::app) return mode;
  // The two words with data are read from the map they came in.
  if (!value.is_map())
    return std::unexpected(
        FieldError::bad_field(*kind == SoundModeKind::app ? "id" : "apps"));
  if (*kind == SoundModeKind::all_but) {
    const brindlet_model::Value& apps = value.get("apps");
    if (apps.is_null()) return mode;
    const brindlet_model::List* list = apps.if_list();
    if (!list) return std::unexpected(FieldError::bad_field("apps"));
    for (const brindlet_model::Value& app : *list) {
      const std::string* id = app.if_text();
      if (!id) return std::unexpected(FieldError::bad_field("apps"));
      mode.apps.push_back(*id);
    }
    return mode;
  }
  const std::string* id = value.get("id").if_text();
  if (!id) return std::unexpected(FieldError::bad_field("id"));
  mode.id = *id;
  return mode;
}

}  // namespace brindlet_app_host::store
