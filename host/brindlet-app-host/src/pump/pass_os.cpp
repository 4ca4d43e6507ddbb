// The operating-system phases of the pass: the shared source's new shape, the
// pictures of the source list, the app in front and the apps that play sound.
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/pump/pass.hpp"

namespace brindlet_app_host::pump {

void Pass::os_shape() {
  std::optional<platform::SourceInfo> shape;
  {
    std::lock_guard lock(c_.state.mutex);
    shape = std::exchange(c_.state.record.pending_shape, std::nullopt);
  }
  if (!shape) return;
  bool applies = false;
  {
    std::lock_guard lock(c_.state.mutex);
    const auto& shared = c_.state.record.shared;
    applies = shared && shared->entry.kind == shape->entry.kind && shared->entry.id == shape->entry.id;
  }
  if (!applies) return;
  log::to("host")->info("{} is now {}\u00d7{}: the picture follows", shape->entry.name, shape->entry.width,
                        shape->entry.height);
  c_.program.restart_share_source(*shape);
  std::lock_guard lock(c_.model.mutex());
  c_.model.facts().shared_source = std::move(shape);
  c_.model.refresh_model();
  c_.model.flush();
}

void Pass::os_pictures() {
  std::vector<PictureResult> results;
  if (c_.take_picture_results) results = c_.take_picture_results();
  std::lock_guard lock(c_.model.mutex());
  PumpFacts& facts = c_.model.facts();
  if (!results.empty()) {
    std::set<std::string, std::less<>> listed;
    if (facts.sources) {
      for (const auto& d : facts.sources->displays) listed.insert(d.id);
      for (const auto& w : facts.sources->windows) listed.insert(w.id);
    }
    facts.pictures.keep(results, facts.sources ? &listed : nullptr);
  }
  if (!facts.pictures.pictures.empty() || !facts.pictures.icons.empty()) {
    const std::vector<std::uint64_t> watchers = c_.model.sources_watchers();
    if (!watchers.empty()) {
      facts.pictures.send(watchers, [&](std::uint64_t participant, PictureFact fact) {
        c_.model.send_fact(participant, std::move(fact));
      });
    }
  }
  c_.model.flush();
}

void Pass::os_front_app() {
  if (c_.front_app_changed == nullptr || !c_.front_app_changed->exchange(false, std::memory_order_acq_rel)) return;
  c_.program.note_front_app_later();
}

namespace {
bool same_apps(const std::vector<platform::SoundApp>& a, const std::vector<platform::SoundApp>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name) return false;
  }
  return true;
}
}  // namespace

void Pass::os_sound_apps() {
  if (c_.sound_apps_changed == nullptr || !c_.sound_apps_changed->exchange(false, std::memory_order_acq_rel)) return;
  if (c_.platform == nullptr) return;
  std::optional<std::vector<platform::SoundApp>> apps = c_.platform->sound_apps();
  if (!apps) return;
  bool changed = false;
  {
    std::lock_guard lock(c_.model.mutex());
    auto& kept = c_.model.facts().sound_apps;
    if (!same_apps(kept, *apps)) {
      kept = std::move(*apps);
      c_.model.refresh_model();
      changed = true;
    }
    c_.model.flush();
  }
  if (changed) c_.program.refresh_sound_target();
}

}  // namespace brindlet_app_host::pump
