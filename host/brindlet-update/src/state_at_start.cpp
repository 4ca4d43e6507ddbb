// The first update state after a start: the applier's last result and the
// staged package.
#include "brindlet_update/task.hpp"

namespace brindlet_update {

UpdateState state_at_start(const std::optional<UpdaterConfig>& settings, UpdateState fallback) {
  if (!settings) return fallback;
  if (settings->cannot_update) return state::Failed{*settings->cannot_update, std::nullopt};
  const std::filesystem::path& folder = settings->update_folder;
  std::optional<Staged> staged = read_staged(folder);

  // "trying" belongs to the run's start, which knows whether this build is the one tried.
  if (const auto last = read_last(folder); last && last->outcome != Outcome::trying) {
    take_last(folder);
    if (last->outcome == Outcome::did_not_start) {
      (void)write_skip(folder, last->to);  // without it the version is offered again; nothing more to do
      remove_staged(folder);
      return state::Failed{"did_not_start", last->to};
    }
    if (last->outcome != Outcome::updated) {
      return state::Failed{std::string(outcome_word(last->outcome)), last->to};
    }
  }

  if (!staged) return state::Idle{};
  const auto version = Version::parse(staged->version);
  if (!version || *version <= settings->running_version ||
      read_skip(folder) == staged->version) {
    remove_staged(folder);
    return state::Idle{};
  }
  return ready_of(*staged);
}

}  // namespace brindlet_update
