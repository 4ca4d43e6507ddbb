/*
 * Forwards the handling of update records and staged files to brindlet_update. Only update_folder
 * adds "updates" to the data folder; the methods use their path as given.
 */
#include "brindlet_app_host/run/update_folder.hpp"

namespace brindlet_app_host::run {

namespace fs = std::filesystem;

fs::path update_folder(const fs::path& data_folder) { return data_folder / "updates"; }

std::optional<update::Last> UpdateFolder::read_last(const fs::path& folder) {
  return brindlet_update::read_last(folder);
}

std::optional<update::Last> UpdateFolder::take_last(const fs::path& folder) {
  return brindlet_update::take_last(folder);
}

void UpdateFolder::remove_staged(const fs::path& folder) { brindlet_update::remove_staged(folder); }

}  // namespace brindlet_app_host::run
