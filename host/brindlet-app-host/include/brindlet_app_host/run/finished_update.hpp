// An update that has just come through: the last update's record says it was
// trying to reach this very version. The record and the staged update are then
// removed and the `computer.updated` moment is told once.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/neighbours.hpp"

#include <cstdint>

#include <filesystem>
#include <functional>

namespace brindlet_app_host::run {

/// Reads `last.json` of `folder`; when its outcome is `trying` and its `to` is
/// `version`, takes it, removes `staged.json` and calls `tell` with it; true
/// then. Any other record, or none, is left as it is.
bool finish_update(update::UpdateFiles& files, const std::filesystem::path& folder, std::string_view version,
                   const std::function<void(const update::Last&)>& tell);

/// Tells the owner the moment `computer.updated` at `wall_ms` with the record's
/// `from`, `to` and `notes`, then flushes the model service; under the model
/// service's mutex, which the caller must not hold.
void tell_updated(HostModelService& service, const update::Last& last, std::int64_t wall_ms);

}  // namespace brindlet_app_host::run
