// The executor's context over the program's parts.
#include "brindlet_app_host/program/executor_parts.hpp"

#include <brindlet_media/clock.hpp>

#include <chrono>
#include <tuple>
#include <utility>

namespace brindlet_app_host {

namespace {

std::int64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 yields 0, not a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The gate's scope and the id of the view link it took at the start (a link
// kept from before a restart).
std::pair<brindlet_model::Scope, std::optional<std::string>> gate_scope(
    const std::shared_ptr<brindlet_admission::SharedGate>& gate) {
  if (!gate) return {brindlet_model::Scope::Off, std::nullopt};
  // Scope and link are read under one lock, so they belong to the same moment.
  std::lock_guard lock(gate->mutex);
  const auto& link = gate->gate.link();
  return {gate->gate.scope(), link ? std::optional<std::string>(link->id) : std::nullopt};
}

}  // namespace

// The later initialisers read `parts_`, so it must stay declared ahead of those members in the
// class. `in.sessions`, `in.table` and `in.post` are copied because they are used more than once,
// whereas `in.parts` is empty after the first line.
ExecutorParts::ExecutorParts(ExecutorInputs in)
    : parts_(std::move(in.parts)),
      settings_{settings_mutex_, parts_->settings},
      tiers_{parts_->plan->mutex, parts_->plan->plan},
      sessions_(in.sessions, in.live, in.table, in.post),
      tracks_(
          in.table,
          [tables = in.sessions] {
            // The ids are copied out so that the caller can go on to the track table without
            // holding the session tables' mutex.
            std::vector<executor::SessionId> out;
            std::lock_guard lock(tables->mutex);
            for (const auto& [id, live] : tables->live) out.push_back(id);
            return out;
          },
          [tables = in.sessions](std::string_view person) {
            std::vector<executor::SessionId> out;
            std::lock_guard lock(tables->mutex);
            // A person maps to a single session here, so the list has one entry or none.
            if (const auto it = tables->by_person.find(std::string(person)); it != tables->by_person.end()) {
              out.push_back(it->second);
            }
            return out;
          },
          [service = parts_->model_service](std::string_view person) {
            // Without a model service nobody is allowed the clipboard.
            if (!service) return false;
            std::lock_guard lock(service->mutex());
            const bool allowed = service->clipboard_allowed(person);
            // Flushed before the mutex is released, the same rule with_host follows for the model.
            service->flush();
            return allowed;
          },
          parts_->input != nullptr),
      model_(parts_->model_service, std::move(in.refresh_model)),
      share_(std::move(in.share)) {
  activity_.idle_limit = parts_->idle_limit;
  activity_.wake = std::move(in.wake_activity);
  std::tie(view_link_.scope, view_link_.link) = gate_scope(parts_->gate);
  // Derived from the scope just read, so it has to follow that line; with no gate the scope is Off
  // and this starts as false.
  hosting_on_.store(view_link_.scope != brindlet_model::Scope::Off);

  auto& c = context_;
  // From here the context collects bare addresses of this object's members, so it is valid only
  // while this object lives and stays where it is.
  c.settings = &settings_;
  c.gate = parts_->gate.get();
  c.view_link = &view_link_;
  c.scope_changed = std::move(in.scope_changed);
  c.sessions = &sessions_;
  c.tracks = &tracks_;
  c.model = parts_->model_service ? &model_ : nullptr;
  c.tiers = &tiers_;
  c.activity = &activity_;
  c.share = &share_;
  c.marks = parts_->marks_hub.get();
  c.hosting_on = &hosting_on_;
  if (parts_->track_gate) {
    // The sense flips: `off` true becomes set_hosting(false).
    c.set_hosting_off = [gate = parts_->track_gate](bool off) { gate->set_hosting(!off); };
  }
  if (in.clipboard_switches) {
    c.remember_clipboard = [switches = std::move(in.clipboard_switches)](std::string_view person, bool on) {
      // An empty id names nobody in particular: nothing is kept for it.
      if (person.empty()) return;
      std::lock_guard lock(switches->mutex);
      // A later switch for the same person replaces the earlier one.
      switches->by_person.insert_or_assign(std::string(person), on);
    };
  }
  if (parts_->rewind) c.rewind_clear = [rewind = parts_->rewind] { rewind->clear(); };
  if (parts_->voice) c.voice_reconfigure = [voice = parts_->voice] { voice->set_pass(); };
  c.refresh_picture = std::move(in.refresh_picture);
  c.end_run = std::move(in.end_run);
  c.data_folder = std::move(in.data_folder);
  // The member takes ownership first, since the context gets only a bare pointer.
  updater_ = std::move(in.updater);
  c.updater = updater_.get();
  c.clips_default_folder = std::move(in.clips_default_folder);
  if (parts_->clips_shared) {
    clips_ = std::make_unique<clips::ExecutorClips>(parts_->clips_shared, in.clip_links, in.post);
    c.clips = clips_.get();
  }
  // A clock passed in wins over the system one; the media clock below follows the same rule.
  c.now_ms = in.now_ms ? std::move(in.now_ms) : std::function<std::int64_t()>(wall_ms);
  c.media_now_us = in.media_now_us ? std::move(in.media_now_us) : std::function<std::uint64_t()>(brindlet_media::now_us);
  // Rewind needs its buffer, the model service and an executor for its timers. If one is missing,
  // no updater is built and `update_rewind` is not set here.
  if (parts_->rewind_buffer && parts_->model_service && in.post) {
    rewind_timers_ = executor::asio_timers(*in.post);
    executor::RewindParts rewind;
    rewind.settings = &settings_;
    rewind.model = &model_;
    rewind.tiers = &tiers_;
    rewind.tracks = &tracks_;
    rewind.buffer = parts_->rewind_buffer.get();
    rewind.policy = &rewind_policy_;
    rewind.timers = rewind_timers_.get();
    rewind.steady_now = [] { return std::chrono::steady_clock::now(); };
    // Copied from the context because `in.media_now_us` may already have been moved from above.
    rewind.media_now_us = c.media_now_us;
    rewind.wake_pump = std::move(in.wake_pump);
    rewind.wake_status = std::move(in.wake_rewind_status);
    rewind.set_past_rule = [gate = parts_->track_gate](bool keeping, std::uint8_t scope) {
      if (gate) gate->set_keeping(keeping, scope);
    };
    rewind_updater_ = std::make_shared<executor::RewindUpdater>(std::move(rewind));
    // The callback shares ownership of the updater, but the updater was handed bare pointers to
    // members of this object, so it must not be called after the object is gone.
    c.update_rewind = [updater = rewind_updater_](const brindlet_model::outcome::RewindSettings& update) {
      updater->command(update);
    };
  }
}

}  // namespace brindlet_app_host
