/*
 * Carries changes of the picture plan into the host's model and the rewind buffer.
 * follow_fastest_display recomputes the plan when the displays watching change and, if the rate
 * moved, calls the hooks it was given. refresh_picture copies the plan, derives sizes, limits and
 * rewind costs from the copy, publishes them under the model's lock and then sets up the buffer.
 * The plan's lock and the model's lock are never held together here.
 */
#include "brindlet_app_host/program/picture_program.hpp"

#include "brindlet_app_host/program/setters.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/host_model.hpp"

#include <brindlet_model/host/clip_service.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brindlet_app_host {

namespace {

// The rewind service's memory check, for the rewind length in force.
class ServiceMemory final : public RewindMemory {
 public:
  ServiceMemory(brindlet_model::ClipService& service, std::int64_t length_s, std::uint64_t limit)
      : service_(service), length_s_(length_s), limit_(limit) {}
  Estimate estimate_rewind(std::uint64_t width, std::uint64_t height) const override {
    const auto e = service_.estimate_rewind(
        brindlet_model::Size{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)}, length_s_);
    // A negative estimate is raised to 0, since the cast to unsigned would turn it into a huge
    // number.
    return Estimate{e.cannot_hold, static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.mb))};
  }
  std::uint64_t memory_limit() const override { return limit_; }

 private:
  brindlet_model::ClipService& service_;
  std::int64_t length_s_;
  std::uint64_t limit_;
};

// Negative sides become 0 for the same reason; no size stays no size.
std::optional<PictureSize> size_of(const std::optional<brindlet_model::Size>& s) {
  if (!s) return std::nullopt;
  return PictureSize{static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->width)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->height))};
}

std::optional<brindlet_model::Size> model_size(const std::optional<PictureSize>& s) {
  if (!s) return std::nullopt;
  return brindlet_model::Size{static_cast<std::int64_t>(s->first), static_cast<std::int64_t>(s->second)};
}

// Renders the host's domains after a change: through the refresher's own call when
// it has one, else through the model service.
void refresh(const PictureRefresher& r) {
  if (r.refresh_model) {
    r.refresh_model();
  } else {
    r.model.refresh_model();
  }
}

}  // namespace

// Returns true only if the rate changed. Going from a 60 Hz to a 144 Hz display changes nothing
// when the source or encoder holds the plan at 60.
bool follow_fastest_display(const DisplayFollower& f) {
  const std::uint32_t fastest = f.sessions.fastest_display_hz();
  PicturePlan copy;
  {
    std::unique_lock lock(f.plan_lock);
    const std::uint32_t before = f.plan.fps();
    // The new display rate is stored even when the outcome is the same, so later computations of
    // the plan use it.
    f.plan.watching_hz = fastest;
    f.plan.compute_fps();
    if (f.plan.fps() == before) return false;
    // The hooks get a copy and run after the lock is released, because refresh_picture takes the
    // same lock and would otherwise wait for its own caller.
    copy = f.plan;
  }
  log::info("host", fmt::format("picture at {} fps ({} kbps): the fastest display watching is {} Hz", copy.fps(),
                                copy.kbps(), fastest));
  if (f.probe_set_size) f.probe_set_size(copy.largest_size(), copy.fps());
  if (f.refresh_picture) f.refresh_picture();
  if (f.maintain_video) f.maintain_video(copy);
  return true;
}

// Must be called with neither the plan's lock nor the model's lock held, since it takes both in
// turn.
void refresh_picture(const PictureRefresher& r) {
  PicturePlan plan;
  {
    std::shared_lock lock(r.plan_lock);
    plan = r.plan;
  }

  // What the rewind part asks for.
  std::optional<PictureSize> chosen;
  // The length used for the estimates when the host has no rewind part.
  std::int64_t length_s = 30;
  {
    std::lock_guard lock(r.model.mutex());
    const auto& host = r.model.host();
    if (host.rewind) {
      chosen = size_of(host.rewind->chosen);
      length_s = host.rewind->length_s;
    }
    r.model.flush();
  }

  // The costs are worked out between the two locked sections, on the copied plan, so the model is
  // not held up meanwhile.
  const auto estimates = plan.rewind_plan(r.memory_limit, static_cast<std::uint64_t>(std::max<std::int64_t>(0, length_s)));
  const auto user = r.settings ? r.settings() : PictureSettings{};
  const auto facts = picture_facts(plan, r.capture_major, user.hdr, user.full_colour);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  // The sizes offered to the owner are the main tiers of the preferred codec, whereas the rewind
  // estimates go by H.264.
  for (const auto& [name, tier] : plan.tiers.main_tiers(plan.candidates().empty() ? plan.tiers.default_codec
                                                                                 : plan.candidates().front())) {
    sizes.emplace_back(tier.width, tier.height);
  }

  // Publish, and work out what rewind keeps.
  std::optional<RewindConfig> wanted;
  {
    std::lock_guard lock(r.model.mutex());
    auto& host = r.model.host();
    auto& limits = r.model.picture_limits();
    limits.sizes = sizes;
    limits.fps = facts.limit_fps;
    limits.reduced = facts.reduced;
    limits.screen_hdr = facts.screen_hdr;
    std::vector<brindlet_model::Size> offered;
    offered.reserve(sizes.size());
    for (const auto& [w, h] : sizes) {
      offered.push_back(brindlet_model::Size{static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)});
    }
    // The offered sizes, the rate and what the owner's choice falls back to here.
    set_picture_sizes(host, offered, static_cast<std::int64_t>(facts.limit_fps), facts.reduced);
    if (host.settings) {
      host.settings->limits.screen_hdr = facts.screen_hdr;
      // The casts need both enumerations to be numbered alike.
      host.settings->limits.hdr = static_cast<brindlet_model::PictureAbility>(facts.hdr);
      host.settings->limits.full_colour = static_cast<brindlet_model::PictureAbility>(facts.full_colour);
    }
    if (host.defaults) {
      host.defaults->hdr = facts.hdr_on;
      host.defaults->full_colour = facts.full_colour_on;
    }
    // This rendering shows the new limits even when there is no rewind part; the one further down
    // shows the rewind values set in between.
    refresh(r);

    if (host.rewind) {
      auto& rewind = *host.rewind;
      // Read before rewind.kept is overwritten, to tell below whether the size changed.
      const std::optional<PictureSize> before = size_of(rewind.kept);
      // Without a clips service the plan's own cost of each tier stands in for its
      // estimate, so the kept size still follows the picture.
      std::optional<ServiceMemory> service;
      std::optional<PlanRewindMemory> own;
      if (host.clip_service) {
        service.emplace(*host.clip_service, rewind.length_s, r.memory_limit);
      } else {
        own.emplace(plan, static_cast<std::uint64_t>(std::max<std::int64_t>(0, rewind.length_s)), r.memory_limit);
      }
      // The cast gives both branches the common base type. The reference points into one of the
      // two optionals, which must outlive it.
      const RewindMemory& memory = service ? static_cast<const RewindMemory&>(*service) : *own;
      const KeptRewind kept = choose_kept(estimates, chosen, memory);
      rewind.offered.clear();
      for (const auto& s : kept.sizes) {
        rewind.offered.push_back(brindlet_model::RewindSize{static_cast<std::int64_t>(s.width),
                                                           static_cast<std::int64_t>(s.height),
                                                           static_cast<std::int64_t>(s.mb_per_minute), s.available,
                                                           static_cast<std::int64_t>(s.fps)});
      }
      rewind.kept = model_size(kept.kept);
      rewind.lowered = kept.lowered;
      rewind.memory_mb = static_cast<std::int64_t>(kept.memory_mb);
      // The update is queued only when the kept size differs, so a refresh that leaves it alone
      // queues nothing.
      if (kept_size_changed(before, kept.kept) && host.clips && r.queue_update_rewind) {
        r.queue_update_rewind(UpdateRewind{kept.kept, rewind.never_recorded, rewind.length_s, rewind.on, rewind.clips,
                                           rewind.before_joined, host.clips->recording});
      }
      refresh(r);
    }
    if (host.rewind && host.clips) {
      RewindConfig config;
      const auto kept = size_of(host.rewind->kept);
      // The buffer's length is at least one second, even if the model holds 0 or less.
      config.seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(1, host.rewind->length_s));
      config.on = host.rewind->on;
      config.recording = host.clips->recording;
      // Without a kept size the configuration names no track and no variants.
      if (kept) {
        auto tracks = plan.rewind_tracks(kept->first, kept->second);
        config.track = std::move(tracks.track);
        config.variants = std::move(tracks.variants);
      }
      wanted = config;
    }
    r.model.flush();
  }

  if (!wanted || r.rewind_buffer == nullptr) return;
  // The sound setting has to be filled in before the comparison, or a change of it would go
  // unnoticed.
  wanted->sound = r.settings ? r.settings().send_sound : true;
  // An equal configuration leaves the running buffer as it is.
  if (r.rewind_buffer->config() != *wanted) r.rewind_buffer->replace(*wanted);
}

}  // namespace brindlet_app_host
