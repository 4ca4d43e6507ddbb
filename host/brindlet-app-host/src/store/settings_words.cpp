// The settings file's reader of what guests hear.
#include "brindlet_app_host/store/settings_words.hpp"

namespace brindlet_app_host::store {

using brindlet_model::FieldError;
using Kind = SoundMode::Kind;

// Reads what guests hear from a model value: the word gives the kind, and only AllBut and App then
// take their apps or id from the same map, where data of the wrong type is an error naming the
// field.
std::expected<SoundMode, FieldError> sound_mode_from_value(const brindlet_model::Value& value) {
  auto kind = deserialize<Kind>(value);
  if (!kind) return std::unexpected(kind.error());
  SoundMode mode;
  mode.kind = *kind;
  // The other kinds carry no data, so they may come as a bare word.
  if (*kind != Kind::AllBut && *kind != Kind::App) return mode;
  // The two words with data are read from the map they came in.
  if (!value.is_map())
    return std::unexpected(FieldError::bad_field(*kind == Kind::App ? "id" : "apps"));
  if (*kind == Kind::AllBut) {
    const brindlet_model::Value& apps = value.get("apps");
    // A null list is allowed and means no apps are left out.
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
  // The id has no such default, because App means nothing without one.
  if (!id) return std::unexpected(FieldError::bad_field("id"));
  mode.id = *id;
  return mode;
}

}  // namespace brindlet_app_host::store
