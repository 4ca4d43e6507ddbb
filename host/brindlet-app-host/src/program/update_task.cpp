/*
 * Connects the updater to the rest of the program. The updater made here carries a wake callback
 * that reads its state, converts it with model_update and publishes the result. TaskUpdater raises
 * check requests on its updater and hands a version over for installation; when that did not work,
 * not_handed_over turns the outcome into a Failed state that is either shown directly or stored in
 * the updater.
 */
#include "brindlet_app_host/program/update_task.hpp"

#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/tasks/update_hand_over.hpp"

namespace brindlet_app_host {

namespace bm = brindlet_model;
namespace st = brindlet_update::state;

brindlet_model::Update model_update(const brindlet_update::UpdateState& state) {
  bm::Update out;
  // A branch sets only the fields its state carries and the rest keep the defaults of a fresh
  // record, so Installing passes on no version. The final else reads code and version, so a new
  // state type without these two does not compile until it gets its own branch.
  std::visit(
      [&out]<class S>(const S& s) {
        if constexpr (std::is_same_v<S, st::Idle>) {
          out.stage = bm::UpdateStage::None;
        } else if constexpr (std::is_same_v<S, st::Checking>) {
          out.stage = bm::UpdateStage::Checking;
        } else if constexpr (std::is_same_v<S, st::Available>) {
          out.stage = bm::UpdateStage::Available;
          out.version = s.version;
          out.note = s.notes;
        } else if constexpr (std::is_same_v<S, st::Downloading>) {
          out.stage = bm::UpdateStage::Downloading;
          out.version = s.version;
          out.note = s.notes;
          // The counters arrive unsigned and the model's are signed: capping at INT64_MAX before
          // the cast keeps a huge value from turning negative.
          out.done = static_cast<std::int64_t>(std::min<std::uint64_t>(s.done, INT64_MAX));
          out.size = static_cast<std::int64_t>(std::min<std::uint64_t>(s.size, INT64_MAX));
        } else if constexpr (std::is_same_v<S, st::Ready>) {
          out.stage = bm::UpdateStage::Ready;
          out.version = s.version;
          out.note = s.notes;
          out.others_need_it = s.others_need_it;
        } else if constexpr (std::is_same_v<S, st::Installing>) {
          out.stage = bm::UpdateStage::Applying;
        } else {
          out.stage = bm::UpdateStage::Failed;
          out.code = s.code;
          out.version = s.version;
        }
      },
      state);
  return out;
}

std::shared_ptr<brindlet_update::Updater> make_updater(brindlet_update::UpdaterConfig settings,
                                                      std::function<void(brindlet_model::Update)> publish) {
  // The wake reads the state back from the updater it belongs to.
  auto slot = std::make_shared<std::weak_ptr<brindlet_update::Updater>>();
  // The constructor takes the wake before the updater can be shared, so the two meet in a slot
  // filled afterwards; a wake that comes earlier finds it empty and publishes nothing. The slot is
  // weak because a shared pointer inside the updater's own wake would keep the updater alive
  // forever.
  auto wake = [slot, publish = std::move(publish)] {
    const auto updater = slot->lock();
    if (!updater || !publish) return;
    if (auto state = updater->state()) publish(model_update(*state));
  };
  auto updater = std::make_shared<brindlet_update::Updater>(
      std::move(settings),
      brindlet_update::http::Options{
          .extra_roots = {}, .time_limit = std::chrono::seconds(30), .stop = nullptr, .lookup = {}},
      std::move(wake));
  *slot = updater;
  return updater;
}

void TaskUpdater::check() { updater_->check_request().raise(); }

std::optional<std::string> TaskUpdater::hand_over(std::string_view version) {
  // An empty result means success and a text is the error word; without can_apply_ the hand-over
  // is not even tried.
  if (!can_apply_) return std::string("failed");
  const auto& settings = updater_->settings();
  const auto inputs = tasks::update::process_inputs(settings.bundle, settings.update_folder, settings.data_folder,
                                                    std::string(update::version_text()));
  if (auto handed = tasks::update::hand_over(inputs, version); !handed) return handed.error();
  return std::nullopt;
}

void TaskUpdater::not_handed_over(std::string_view version, std::string_view outcome) {
  tasks::update::NotHandedOverSinks sinks;
  sinks.warn = [](std::string_view) {};  // the executor has written the line
  sinks.set_update_failure = [this](std::string_view code, std::string_view failed) {
    brindlet_update::state::Failed failure{std::string(code), std::string(failed)};
    // The failure takes one of two ways: with show_failure_ set, the updater's own state is left
    // as it was.
    if (show_failure_) {
      show_failure_(model_update(failure));
    } else {
      updater_->set_state(std::move(failure));
    }
  };
  tasks::update::not_handed_over(version, outcome, sinks);
}

}  // namespace brindlet_app_host
