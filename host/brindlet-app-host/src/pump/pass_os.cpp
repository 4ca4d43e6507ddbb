// The operating-system phases of the pass: the shared source's new shape, the
// pictures of the source list, the app in front and the apps that play sound.
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/pump/pass.hpp"

namespace brindlet_app_host::pump {

void Pass::os_shape() {
  // The shared source, a display or the desktop around it may have moved or
  // changed size without any notice reaching the host: the input core compares
  // on every pass (the share state is read under its lock, then let go).
  if (c_.set_input_geometry) {
    std::optional<platform::SourceInfo> shared;
    {
      std::lock_guard lock(c_.state.mutex);
      shared = c_.state.record.shared;
    }
    c_.set_input_geometry(shared);
  }
  std::optional<platform::SourceInfo> shape;
  {
    std::lock_guard lock(c_.state.mutex);
    // Taking the shape out of the record makes it count once; if it turns out not to fit the
    // current share, it is dropped, not kept for a later pass.
    shape = std::exchange(c_.state.record.pending_shape, std::nullopt);
  }
  if (!shape) return;
  bool applies = false;
  {
    std::lock_guard lock(c_.state.mutex);
    const auto& shared = c_.state.record.shared;
    // The share may have moved to another source since the shape was noted, so kind and id must
    // both match before anything restarts.
    applies = shared && shared->entry.kind == shape->entry.kind && shared->entry.id == shape->entry.id;
  }
  if (!applies) return;
  log::to("host")->info("{} is now {}\u00d7{}: the picture follows", shape->entry.name, shape->entry.width,
                        shape->entry.height);
  // Runs with neither the state nor the model lock held by this phase, and before the shape is
  // moved into the model's facts below.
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
    // A null pointer tells "no list known" apart from a list that is there but empty.
    facts.pictures.keep(results, facts.sources ? &listed : nullptr);
  }
  // This runs on every pass, not only when new results came in, so pictures already kept are also
  // offered to watchers who arrived later.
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
  // The exchange clears the flag, so several changes between two passes lead to one note.
  if (c_.front_app_changed == nullptr || !c_.front_app_changed->exchange(false, std::memory_order_acq_rel)) return;
  c_.program.note_front_app_later();
}

namespace {
// Order counts: the same apps in another order are treated as a change.
bool same_apps(const std::vector<platform::SoundApp>& a, const std::vector<platform::SoundApp>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name) return false;
  }
  return true;
}
}  // namespace

void Pass::os_sound_apps() {
  // The flag is cleared before the list is read, so a change that lands during the reading raises
  // it again for the next pass.
  if (c_.sound_apps_changed == nullptr || !c_.sound_apps_changed->exchange(false, std::memory_order_acq_rel)) return;
  if (c_.platform == nullptr) return;
  std::optional<std::vector<platform::SoundApp>> apps = c_.platform->sound_apps();
  // No answer is not an empty list: the apps known so far stay in the model.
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
  // Called only once the model's lock is released, and only when the list really differed.
  if (changed) c_.program.refresh_sound_target();
}

}  // namespace brindlet_app_host::pump

namespace brindlet_app_host::pump {

void Pass::os_screen_name() {
  std::optional<platform::SourceInfo> shared;
  {
    std::lock_guard lock(c_.state.mutex);
    shared = c_.state.record.shared;
  }
  // Only a shared source of kind 0 with an empty name goes on, so an ordinary pass stops here
  // without asking the platform.
  if (!shared || shared->entry.kind != 0 || !shared->entry.name.empty() || c_.platform == nullptr) return;
  {
    // A display without a name is asked about at most once a second.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(c_.state.mutex);
    auto& last = c_.state.record.last_name_query;
    if (last && now >= *last && now - *last < std::chrono::seconds(1)) return;
    // The time is noted before the question, so an answer without a name also uses up its second.
    last = now;
  }
  const std::optional<platform::SourceInfo> answer = c_.platform->source(platform::SourceKind::Screen, shared->entry.id);
  if (!answer || answer->entry.name.empty()) return;
  std::optional<platform::SourceInfo> named;
  {
    std::lock_guard lock(c_.state.mutex);
    auto& now_shared = c_.state.record.shared;
    // The platform was asked without the lock, and the share may have moved meanwhile: the name is
    // written only if kind and id are still the same.
    if (!now_shared || now_shared->entry.kind != shared->entry.kind || now_shared->entry.id != shared->entry.id) return;
    now_shared->entry.name = answer->entry.name;
    // The whole current record is copied, not the one read at the start, so the model also gets
    // whatever else changed in between.
    named = now_shared;
  }
  std::lock_guard lock(c_.model.mutex());
  c_.model.facts().shared_source = std::move(named);
  c_.model.refresh_model();
  c_.model.flush();
}

void Pass::os_sources() {
  bool active = false;
  {
    std::lock_guard lock(c_.state.mutex);
    active = c_.state.record.source_watch_active;
  }
  std::optional<platform::SourceListing> lists;
  if (c_.sources_cell) {
    std::lock_guard lock(c_.sources_cell->mutex);
    // The listing is taken out of the cell even when nobody is watching, so an old one cannot
    // surface when watching starts again.
    lists = std::exchange(c_.sources_cell->lists, std::nullopt);
  }
  if (!active) {
    // Nobody wants lists: whatever arrived is dropped and the change forgotten.
    if (c_.sources_changed != nullptr) c_.sources_changed->store(false, std::memory_order_release);
  } else if (lists) {
    if (c_.give_picture_lists) {
      // This lock ends with its block, before the model's is taken, so the two are not nested
      // here.
      std::lock_guard lock(c_.state.mutex);
      c_.give_picture_lists(*lists);
    }
    std::lock_guard lock(c_.model.mutex());
    // The state's watch flag was read earlier, so the model is asked again whether somebody still
    // watches; if not, the listing is dropped.
    if (!c_.model.sources_watchers().empty()) {
      PumpFacts& facts = c_.model.facts();
      facts.windows_unavailable = lists->windows_state;
      facts.sources = std::move(lists);
      c_.model.refresh_model();
    }
    c_.model.flush();
  }

  // One fetch at a time; a change seen during a fetch starts the next one.
  if (c_.sources_changed == nullptr || !c_.watcher_running || !c_.spawn_blocking || c_.platform == nullptr) return;
  // This check must come before the flag is cleared: a change seen during a fetch then stays
  // marked until the fetch is over. The other way round it would be lost.
  if (c_.watcher_running->load(std::memory_order_acquire)) return;
  if (!c_.sources_changed->exchange(false, std::memory_order_acq_rel)) return;
  // Set before the job is handed off, so that the next pass cannot start a second fetch while this
  // one waits to run.
  c_.watcher_running->store(true, std::memory_order_release);
  // The job captures copies of the handles it needs and not the pass itself.
  c_.spawn_blocking([platform = c_.platform, cell = c_.sources_cell, running = c_.watcher_running,
                     wake = c_.wake_pump] {
    platform::SourceListing listing = platform->sources();
    if (cell) {
      std::lock_guard lock(cell->mutex);
      cell->lists = std::move(listing);
    }
    // The listing is stored first, then the running flag is cleared, then the pump is woken: the
    // woken pass finds the listing in the cell and may start the next fetch at once.
    running->store(false, std::memory_order_release);
    if (wake) wake();
  });
}

}  // namespace brindlet_app_host::pump
