#include "brindlet_app_host/pump/share_restart.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/tier_source.hpp"

#include <brindlet_capture_mac/source_spec.hpp>

#include <algorithm>
#include <map>
#include <variant>

namespace brindlet_app_host::pump {

platform::SourceSpec fixture_choice(const platform::SourceSpec& choice, bool window) {
  using S = platform::SourceSpec;
  const bool real = std::holds_alternative<S::VtDrag>(choice.value) || std::holds_alternative<S::Desktop>(choice.value) ||
                    std::holds_alternative<S::Wgc>(choice.value) || std::holds_alternative<S::Display>(choice.value) ||
                    std::holds_alternative<S::Window>(choice.value);
  if (!real) return choice;
  if (window) return S{S::Synthetic{}};
  return S{S::Vt{}};
}

void watch_shared_window(ProgramState& state, WindowWatchTable& watches, const std::function<void()>& wake_pump) {
  std::optional<std::uint32_t> window;
  {
    std::lock_guard lock(state.mutex);
    window = watched_window(state.record.shared);
  }
  std::shared_ptr<WindowWatch> watch;
  if (window) {
    watch = watches.watch_for(*window);
    watch->set_listener(wake_pump);
  }
  std::shared_ptr<WindowWatch> previous;
  {
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.record.watch, std::move(watch));
  }
}

void restart_share_source(RestartContext& c, platform::SourceInfo source) {
  const bool window = source.entry.kind == 1;
  // 1. Nothing real is captured under --fixture.
  if (c.fixture) source.spec = fixture_choice(source.spec, window);

  // 2. The settings remember the source.
  if (c.store_source) c.store_source(window ? "window" : "screen", source.entry.id);

  // 3. The plan follows the source.
  bool plan_changed = false;
  {
    std::unique_lock lock(c.plan.mutex);
    const PicturePlan old = c.plan.plan;
    PicturePlan& plan = c.plan.plan;
    plan.tiers.source = tier_source_text(source.spec);
    plan.tiers.hdr_capable = source.hdr;
    plan.tiers.source_width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(source.entry.width, 2, UINT32_MAX));
    plan.tiers.source_height =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(source.entry.height, 2, UINT32_MAX));
    plan.source_hz = source.refresh_hz;
    plan.compute_fps();
    plan_changed = !(plan == old);
  }

  // 4. The encoder probe tries the new size.
  if (c.probe_set_size) {
    std::pair<std::uint32_t, std::uint32_t> size;
    std::uint32_t fps = 0;
    {
      std::shared_lock lock(c.plan.mutex);
      size = c.plan.plan.largest_size();
      fps = c.plan.plan.fps();
    }
    c.probe_set_size(size, fps);
  }

  // 5. The picture facts.
  if (c.refresh_picture) c.refresh_picture();

  // 6. The marks overlay draws over the new source.
  if (c.marks_set_source) {
    std::pair<std::uint32_t, std::uint32_t> size;
    {
      std::shared_lock lock(c.plan.mutex);
      size = c.plan.plan.picture_size();
    }
    c.marks_set_source(source, size.first, size.second);
  }

  // 7. The share record starts over with the new source.
  std::map<std::uint64_t, std::vector<std::string>> waiting;
  {
    std::lock_guard lock(c.state.mutex);
    c.state.record.shared = source;
    c.state.record.failure.reset();
    c.state.record.share_ended = kNoShareEnded;
    waiting = std::exchange(c.state.record.waiting, {});
  }

  // 8. The window watch.
  watch_shared_window(c.state, c.watches, c.wake_pump);

  // 9. The pipelines, and the subscriptions the failure set aside (the map is in
  // ascending session id).
  if (plan_changed) c.tracks.maintain("video");
  for (const auto& [session, tracks] : waiting) {
    if (!c.tracks.knows(session)) continue;
    for (const std::string& track : tracks) {
      if (auto done = c.tracks.subscribe(session, track); !done) {
        log::to("host")->warn("session {}: {} again: {}", session, track, done.error());
      }
    }
  }

  // 10. What the sound capture takes.
  if (c.refresh_sound_target) c.refresh_sound_target();

  // 11. The input follows the new geometry.
  if (c.set_input_geometry) c.set_input_geometry(source);
}

}  // namespace brindlet_app_host::pump
