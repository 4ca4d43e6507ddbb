// The track families the program registers at its start, in their fixed order:
// video, cursor, shapes, audio, input, voice (with a voice output), clipboard, marks and
// pointers (with a marks overlay), model, facts. Families whose subsystem is not
// part of this build are stand-ins that describe themselves and refuse every open.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_marks/hub.hpp"
#include "brindlet_pipeline/audio_family.hpp"
#include "brindlet_pipeline/cursor.hpp"
#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/model_service.hpp"
#include "brindlet_pipeline/track_table.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "brindlet_voice/hub.hpp"

#include <brindlet_input/runtime.hpp>
#include <brindlet_rewind/keeper.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindlet_media_host::input {
class SessionDevices;
}

namespace brindlet_app_host {

/// A family whose subsystem is not part of this build: it answers its `info`, refuses
/// every open with "{track}: not part of this build" (`not_built`) and keeps nothing.
class StandInFamily final : public brindlet_pipeline::TrackFamily {
 public:
  explicit StandInFamily(brindlet_pipeline::TrackInfo info) : info_(info) {}
  brindlet_pipeline::TrackInfo info() const override { return info_; }
  std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;

 private:
  brindlet_pipeline::TrackInfo info_;
};

/// Where the media families' event notices go. The families are built at the
/// start, before the pump that should hear of their events exists, so they are
/// given this forwarder and the program points it at the pump's wake-up once the
/// pump is there (and away again before the pump's runtime goes).
class FamilyWake {
 public:
  /// Calls the current target, if any. Called on the families' runner threads:
  /// never blocks beyond a short lock (the target must not block either).
  void notify();
  /// Replaces the target; an empty one drops the notices. When it returns, no
  /// call of an earlier target is still running. Any thread.
  void set_target(std::function<void()> target);

 private:
  std::mutex mutex_;
  std::function<void()> target_;
};

/// Where the viewers' actions go: the input family tells it the session number
/// of every input record it takes. The families are built at the start, before
/// the activity task that counts the actions exists, so the program points this
/// at the activity channel once it runs (and away again when the run ends).
class ViewerActions {
 public:
  /// The viewer of `session` just acted: calls the current target, if any. Called
  /// with the track table's mutex held; never blocks beyond a short lock (the
  /// target must not block either).
  void acted(std::uint64_t session);
  /// Replaces the target; an empty one drops the actions. When it returns, no call
  /// of an earlier target is still running. Any thread.
  void set_target(std::function<void(std::uint64_t session)> target);

 private:
  std::mutex mutex_;
  std::function<void(std::uint64_t)> target_;
};

/// What the families are built over.
struct FamilyInputs {
  std::shared_ptr<brindlet_pipeline::SharedTiers> tiers;               ///< the video family's tiers
  std::shared_ptr<brindlet_pipeline::SharedAudioSettings> sound;       ///< the audio family's settings
  std::shared_ptr<brindlet_pipeline::CursorState> cursor;              ///< shared by cursor and shapes
  /// The host's model service, served by the model and facts families; none: both
  /// are stand-ins.
  std::shared_ptr<HostModelService> model;
  bool voice_output = false;   ///< the platform has a voice output: a `voice` family
  /// The voice device thread's hub, which the `voice` family stores packets in; none
  /// with a voice output: the family is a stand-in.
  std::shared_ptr<brindlet_voice::VoiceHub> voice_hub;
  bool marks_overlay = false;  ///< the platform has a marks overlay: `marks` and `pointers`
  /// The hub the `marks` and `pointers` families serve; none with a marks overlay:
  /// both are stand-ins.
  std::shared_ptr<brindlet_marks::SharedMarksHub> marks_hub;
  /// The rewind keeper the video and audio families keep into; none: nothing is kept.
  std::shared_ptr<brindlet_rewind::Rewind> keeper;
  /// Told whenever a video or audio pipeline queues an event, so its owner can
  /// poll the table soon; none: the events wait for the next poll.
  std::shared_ptr<FamilyWake> wake;
  /// Where the input family tells the viewers' actions.
  std::shared_ptr<ViewerActions> actions;
  /// The input runtime's shared state, whose core the `input` family hands
  /// viewers' input to; none (`--input off`): the family refuses every open,
  /// saying that input is switched off.
  std::shared_ptr<brindlet_input::InputShared> input;
  /// The device numbers the door verified, by session: the input family keys a
  /// session with one by its device, so that the device's next session takes
  /// its controllers over; none: every session is keyed by its number.
  std::shared_ptr<brindlet_media_host::input::SessionDevices> devices;
  /// The clipboard family uses the test store (scratch or memory) instead of the
  /// X11 clipboard: the host runs with `--fixture` or with `--input` other than real.
  bool clipboard_test_store = false;
};

/// The program's families in their registration order. Built: video, cursor, shapes,
/// audio, input (with `input`), voice (with `voice_hub`), clipboard, marks and
/// pointers (with `marks_hub`), model and facts (with `model`).
std::vector<std::unique_ptr<brindlet_pipeline::TrackFamily>> build_families(const FamilyInputs& inputs);

/// Registers the families into `tracks` in the order given; the first refused
/// registration ends it with the refusal's text (the families after it are dropped).
std::expected<void, std::string> register_families(brindlet_pipeline::Tracks& tracks,
                                                   std::vector<std::unique_ptr<brindlet_pipeline::TrackFamily>> families);

}  // namespace brindlet_app_host
