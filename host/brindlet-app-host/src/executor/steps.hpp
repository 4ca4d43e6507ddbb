// The executor's steps, one per command kind, shared by its source files.
#pragma once

#include "brindlet_app_host/executor/executor.hpp"

#include <string>

namespace brindlet_app_host::executor {

/// Logs a failed save at warn level, target "store": "settings not saved: {}".
void warn_unsaved(const std::expected<void, std::error_code>& saved);

/// Changes the settings under their mutex and saves them; a failed save is
/// dropped without a word (the change stays in memory).
template <typename Change>
void save_quietly(Context& c, Change change) {
  std::lock_guard lock(c.settings->mutex);
  change(c.settings->store.stored);
  (void)store::Stored::write(c.settings->store);
}

/// As `save_quietly`, but a failed save is logged at warn level, target "store",
/// "settings not saved: {}".
template <typename Change>
void save_or_warn(Context& c, Change change) {
  std::lock_guard lock(c.settings->mutex);
  change(c.settings->store.stored);
  warn_unsaved(store::Stored::write(c.settings->store));
}

void invite_back(Context& c, const std::string& id);
void person_rights(Context& c, const brindlet_model::outcome::PersonRights& rights);
/// The person's marks mode from their row: 0 may draw, 1 drawing off, 2 squad
/// member.
std::uint8_t marks_mode(std::string_view id, const std::optional<brindlet_model::PersonRow>& row);
void remove_view_link(Context& c);
void set_setting(Context& c, const brindlet_model::Setting& setting);
void set_marks(Context& c, const brindlet_model::MarksSettings& marks);
void share_clip(Context& c, const brindlet_model::outcome::ShareClip& clip);
void remove_clip_link(Context& c, const brindlet_model::outcome::ClipGone& gone);
void set_clips_folder(Context& c, const brindlet_model::outcome::ClipsFolder& folder);

}  // namespace brindlet_app_host::executor
