/*
 * Settles an update attempt against the version passed in, and tells the owner of it through the
 * model. finish_update hands the record it took to its callback, and tell_updated turns such a
 * record into a moment.
 */
#include "brindlet_app_host/run/finished_update.hpp"

namespace brindlet_app_host::run {

bool finish_update(update::UpdateFiles& files, const std::filesystem::path& folder, std::string_view version,
                   const std::function<void(const update::Last&)>& tell) {
  const auto last = files.read_last(folder);
  // Only a look: a record with another outcome or target version stays in the folder.
  if (!last || last->outcome != update::Outcome::trying || last->to != version) return false;
  auto taken = files.take_last(folder);
  files.remove_staged(folder);
  // The staged files are gone by now even if the record could not be taken; then nothing is told.
  if (!taken) return false;
  tell(*taken);
  return true;
}

void tell_updated(HostModelService& service, const update::Last& last, std::int64_t wall_ms) {
  brindlet_model::Map data;
  data.emplace("from", brindlet_model::Value(last.from));
  data.emplace("to", brindlet_model::Value(last.to));
  data.emplace("notes", brindlet_model::Value(last.notes));
  std::lock_guard lock(service.mutex());
  service.host().model.tell_moment("owner", "computer.updated", wall_ms, brindlet_model::Value(std::move(data)));
  service.flush();
}

}  // namespace brindlet_app_host::run
