#include "brindlet_app_host/program/families.hpp"

#include "brindlet_audio_mac/system_choice.hpp"
#include "brindlet_host/model_family.hpp"
#include "brindlet_marks/families.hpp"
#include "brindlet_media_host/clipboard.hpp"
#include "brindlet_media_host/input.hpp"
#include "brindlet_pipeline/facts.hpp"
#include "brindlet_pipeline/sound_chain.hpp"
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

namespace {

// The `input` track of a host started with `--input off`: the input code is
// there, but this host takes no viewer's input, and says so.
class InputOffFamily final : public bp::TrackFamily {
 public:
  bp::TrackInfo info() const override { return bp::infos::input; }
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName& track,
                                                  bp::Outlet) override {
    return std::unexpected(
        bp::Refusal{"switched_off", fmt::format("{}: switched off on this host", track.text()), {}});
  }
  void close(bp::SessionId, const bp::TrackName&) override {}
};

}  // namespace

void FamilyWake::notify() {
  std::lock_guard lock(mutex_);
  if (target_) target_();
}

void FamilyWake::set_target(std::function<void()> target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

void ViewerActions::acted(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (target_) target_(session);
}

void ViewerActions::set_target(std::function<void(std::uint64_t)> target) {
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
  if (in.keeper) picture.keeper = brindlet_rewind::video_hook(in.keeper);
  out.push_back(std::make_unique<bp::VideoFamily>(in.tiers, std::move(picture)));
  out.push_back(std::make_unique<bp::CursorFamily>(in.cursor));
  out.push_back(std::make_unique<bp::ShapesFamily>(in.cursor));
  bp::MediaFamilyParts sound;
  sound.on_event = on_event;
  if (in.keeper) sound.keeper = brindlet_rewind::sound_hook(in.keeper);
  // The plan `System` captures the computer's sound (the default sink's monitor).
  bp::SoundParts sound_parts;
  sound_parts.system = [](const std::shared_ptr<bp::RunnerClock>&)
      -> std::expected<std::unique_ptr<bp::AudioSource>, bp::AudioError> {
    auto chosen = brindlet_audio_mac::choose_system_source();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return std::unique_ptr<bp::AudioSource>(std::move(*chosen));
  };
  sound.launcher = bp::thread_launcher(bp::sound_chain_kind(std::move(sound_parts)));
  out.push_back(std::make_unique<bp::AudioFamily>(in.sound, std::move(sound)));
  if (in.input) {
    brindlet_media_host::input::InputFamily::Parts input;
    input.input = in.input;
    if (in.actions) input.acted = [actions = in.actions](std::uint64_t session) { actions->acted(session); };
    if (in.devices) {
      input.device = [devices = in.devices](std::uint64_t session) { return devices->of(session); };
    }
    out.push_back(std::make_unique<brindlet_media_host::input::InputFamily>(std::move(input)));
  } else {
    out.push_back(std::make_unique<InputOffFamily>());
  }
  if (in.voice_hub) {
    out.push_back(std::make_unique<brindlet_voice::VoiceFamily>(in.voice_hub));
  } else if (in.voice_output) {
    out.push_back(std::make_unique<StandInFamily>(bp::infos::voice));
  }
  // The clipboard's wake thread wakes the table through the same forwarder.
  out.push_back(std::make_unique<brindlet_media_host::clipboard::ClipboardFamily>(in.clipboard_test_store, on_event));
  if (in.marks_overlay && in.marks_hub) {
    // Both take the one hub's lock for each operation.
    out.push_back(std::make_unique<brindlet_marks::MarksFamily>(in.marks_hub));
    out.push_back(std::make_unique<brindlet_marks::PointersFamily>(in.marks_hub));
  } else if (in.marks_overlay) {
    out.push_back(std::make_unique<StandInFamily>(bp::infos::marks));
    out.push_back(std::make_unique<StandInFamily>(bp::infos::pointers));
  }
  if (in.model) {
    // Both run over the host's one model service, under its one mutex; the model
    // family's poll reports the outlets either lost.
    out.push_back(std::make_unique<brindlet_host::ModelFamily>(in.model->core()));
    out.push_back(std::make_unique<bp::FactsFamily>(in.model->core()));
  } else {
    out.push_back(std::make_unique<StandInFamily>(bp::infos::model));
    out.push_back(std::make_unique<StandInFamily>(bp::infos::facts));
  }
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
