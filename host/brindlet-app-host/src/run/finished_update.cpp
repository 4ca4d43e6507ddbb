#include "brindlet_app_host/run/finished_update.hpp"

namespace brindlet_app_host::run {

bool finish_update(update::UpdateFiles& files, const std::filesystem::path& folder, std::string_view version,
                   const std::function<void(const update::Last&)>& tell) {
  const auto last = files.read_last(folder);
  if (!last || last->outcome != update::Outcome::trying || last->to != version) return false;
  auto taken = files.take_last(folder);
  files.remove_staged(folder);
  if (!taken) return false;
  tell(*taken);
  return true;
}

}  // namespace brindlet_app_host::run
