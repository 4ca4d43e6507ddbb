#include "brindlet_app_host/program/families.hpp"

#include "brindlet_pipeline/facts.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

#include <fmt/format.h>

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

std::expected<bp::TrackMedia, bp::Refusal> StandInFamily::open(const bp::SessionRights&, const bp::TrackName& track,
                                                              bp::Outlet) {
  return std::unexpected(bp::Refusal{"not_built", fmt::format("{}: not part of this build", track.text()), {}});
}

void StandInFamily::close(bp::SessionId, const bp::TrackName&) {}

void FamilyWake::notify() {
  std::lock_guard lock(mutex_);
  if (target_) target_();
}

void FamilyWake::set_target(std::function<void()> target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

std::vector<std::unique_ptr<bp::TrackFamily>> build_families(const FamilyInputs& in) {
  std::vector<std::unique_ptr<bp::TrackFamily>> out;
  std::function<void()> on_event;
  if (in.wake) on_event = [wake = in.wake] { wake->notify(); };
  // Each video tier's pipeline runs the capture chain on threads of its own; the
  // sources it opens itself publish the pointer into the shared cursor state.
  bp::ChainHandle chain;
  chain.cursor = in.cursor;
  bp::MediaFamilyParts picture;
  picture.launcher = bp::thread_launcher(bp::video_chain_kind(std::move(chain)));
  picture.on_event = on_event;
  out.push_back(std::make_unique<bp::VideoFamily>(in.tiers, std::move(picture)));
  out.push_back(std::make_unique<bp::CursorFamily>(in.cursor));
  out.push_back(std::make_unique<bp::ShapesFamily>(in.cursor));
  bp::MediaFamilyParts sound;
  sound.on_event = on_event;
  out.push_back(std::make_unique<bp::AudioFamily>(in.sound, std::move(sound)));
  out.push_back(std::make_unique<StandInFamily>(bp::infos::input));
  if (in.voice_output) out.push_back(std::make_unique<StandInFamily>(bp::infos::voice));
  out.push_back(std::make_unique<StandInFamily>(bp::infos::clipboard));
  if (in.marks_overlay) {
    out.push_back(std::make_unique<StandInFamily>(bp::infos::marks));
    out.push_back(std::make_unique<StandInFamily>(bp::infos::pointers));
  }
  out.push_back(std::make_unique<StandInFamily>(bp::infos::model));
  out.push_back(std::make_unique<bp::FactsFamily>(in.model));
  return out;
}

std::expected<void, std::string> register_families(bp::Tracks& tracks,
                                                   std::vector<std::unique_ptr<bp::TrackFamily>> families) {
  for (auto& family : families) {
    if (auto added = tracks.add_family(std::move(family)); !added) return std::unexpected(added.error().display());
  }
  return {};
}

}  // namespace brindlet_app_host
