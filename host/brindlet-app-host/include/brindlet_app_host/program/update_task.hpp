// The host's side of the update task: the updater's state shown as the model's
// `computer.update`, and the executor's update commands carried to the task.
#pragma once

#include "brindlet_app_host/executor/context.hpp"

#include <brindlet_model/host/sections.hpp>
#include <brindlet_update/task.hpp>

#include <functional>
#include <memory>

namespace brindlet_app_host {

/// The update state in the model's words: `Idle` is `none`, `Installing` is
/// `applying`; `when` is left for the model to keep.
brindlet_model::Update model_update(const brindlet_update::UpdateState& state);

/// The updater of a run. `publish` receives every state the updater takes, in
/// the model's words, on the thread that set it.
std::shared_ptr<brindlet_update::Updater> make_updater(brindlet_update::UpdaterConfig settings,
                                                      std::function<void(brindlet_model::Update)> publish);

/// The executor's update part over the task's updater: a check request, and
/// the hand-over to the applier with its failure shown as the update state.
class TaskUpdater final : public executor::Updater {
 public:
  /// Without `can_apply` (no applier in this build) every hand-over fails
  /// with "failed" before anything is written or started. `show_failure`
  /// writes a failed hand-over into the host model; without it the failure
  /// becomes the updater's state.
  TaskUpdater(std::shared_ptr<brindlet_update::Updater> updater, bool can_apply,
              std::function<void(brindlet_model::Update)> show_failure = {})
      : updater_(std::move(updater)), can_apply_(can_apply), show_failure_(std::move(show_failure)) {}

  void check() override;
  std::optional<std::string> hand_over(std::string_view version) override;
  void not_handed_over(std::string_view version, std::string_view outcome) override;

 private:
  std::shared_ptr<brindlet_update::Updater> updater_;
  bool can_apply_;
  std::function<void(brindlet_model::Update)> show_failure_;
};

}  // namespace brindlet_app_host
