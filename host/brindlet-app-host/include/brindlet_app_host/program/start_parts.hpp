// The parts the program's start builds before its doors, in its fixed order:
// the settings, the picture plan, the memory budget, the reach and the missing
// features, the clips count, and the admission gate. The program keeps them for
// its run; the gate's key is the launch file's secret, with which the shell
// proves it is this computer's own.
#pragma once

#include "brindlet_voice/devices.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/clips/service.hpp"
#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/program/input_start.hpp"
#include "brindlet_app_host/program/marks_start.hpp"
#include "brindlet_app_host/program/marks_wiring.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/program/rewind_keeper.hpp"
#include "brindlet_app_host/program/sound_target.hpp"
#include "brindlet_app_host/program/start_steps.hpp"
#include "brindlet_app_host/program/social_observer.hpp"
#include "brindlet_app_host/program/view_links.hpp"
#include "brindlet_app_host/restart.hpp"
#include "brindlet_app_host/store/settings.hpp"
#include "brindlet_pipeline/gate.hpp"
#include "brindlet_pipeline/track_table.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindlet_app_host {

struct StartParts {
  store::SettingsStore settings;
  /// The picture plan behind its lock; read under a shared lock, changed under
  /// the exclusive one.
  std::shared_ptr<PlanCell> plan = std::make_shared<PlanCell>();
  std::uint32_t offered_fps = 60;
  std::uint64_t memory_budget = 0;
  start::Reach reach;
  std::vector<std::string> missing_features;
  std::optional<std::filesystem::path> clips_folder;
  start::ClipsCount clips;
  /// The track table's subscription gate; hosting stays off until the scope is set.
  std::shared_ptr<brindlet_pipeline::TrackGate> track_gate;
  /// The track table with every family registered.
  std::shared_ptr<brindlet_pipeline::Tracks> tracks;
  /// The tiers the video family fits its tracks from, and the sound's settings.
  std::shared_ptr<brindlet_pipeline::SharedTiers> shared_tiers;
  std::shared_ptr<brindlet_pipeline::SharedAudioSettings> sound;
  std::shared_ptr<brindlet_pipeline::CursorState> cursor;
  /// Where the media families' event notices go; the program points it at the
  /// pump's wake-up while the pump runs.
  std::shared_ptr<FamilyWake> family_wake = std::make_shared<FamilyWake>();
  /// The voice device thread and its hub, when the platform offered a voice output
  /// at start; kept for the program's life (dropping it ends the thread).
  std::shared_ptr<brindlet_voice::VoiceDevices> voice;
  /// Where the input family tells the viewers' actions; the program points it at
  /// the activity task while it runs.
  std::shared_ptr<ViewerActions> viewer_actions = std::make_shared<ViewerActions>();
  /// The model service the `model` and `facts` families share.
  std::shared_ptr<HostModelService> model_service;
  std::shared_ptr<brindlet_admission::SharedGate> gate;
  /// The view link kept from before a restart that the gate took; the
  /// program's view-link state starts with it.
  std::optional<restart::KeptLink> kept_link;
  /// The view-link maker over the gate and the restart memory, for the host
  /// model's command path (`HostContext::link_maker`); made with the program.
  std::shared_ptr<ViewLinks> view_links;
  /// What the sound capture takes, with the sound's bitrate.
  std::shared_ptr<SoundCell> sound_target;
  /// The stream budget, loaded from the data folder's stored budget, for the media drivers.
  std::shared_ptr<brindlet_netctl::SharedBudget> budget;
  /// How long a person may stay idle; none when idling removes nobody.
  std::optional<std::chrono::seconds> idle_limit;
  /// This device: its watching choices, the codecs its Player shows, its sign-in.
  std::shared_ptr<device::DeviceState> device;
  /// The device's restart request reaches the run through this: the program
  /// points it at its ending while it runs (nothing happens before or after).
  std::shared_ptr<FamilyWake> restart_request = std::make_shared<FamilyWake>();
  /// What the social observer (installed on the model service) leaves for the
  /// rest of the host: the gate's snapshot for the pump, the owner's name for the
  /// page, this sign-in's standing and the relay the account names.
  std::shared_ptr<pump::SocialCell> social_cell = std::make_shared<pump::SocialCell>();
  std::shared_ptr<AccountNameCell> account_name = std::make_shared<AccountNameCell>();
  std::shared_ptr<tasks::Watch<std::optional<SignInStanding>>> sign_in_standing =
      std::make_shared<tasks::Watch<std::optional<SignInStanding>>>();
  std::shared_ptr<tasks::Watch<std::optional<RelayTarget>>> account_relay =
      std::make_shared<tasks::Watch<std::optional<RelayTarget>>>();
  /// The rewind keeper, within the memory budget: the video and audio families
  /// keep into it, the marks hub keeps its records in it; and the keeper as the
  /// picture refresh, the rewind update and the rewind status reach it.
  std::shared_ptr<brindlet_rewind::Rewind> rewind;
  std::shared_ptr<KeeperBuffer> rewind_buffer;
  /// The clip service's state over the keeper: the model's clip commands, the
  /// executor's clips folder and the page server's clip addresses share it.
  std::shared_ptr<clips::ClipsShared> clips_shared;
  /// The one marks hub, shared by the `marks` and `pointers` families, the
  /// sessions, the executor and the sending task; null where the platform has no
  /// marks overlay.
  std::shared_ptr<ProgramMarks> marks_hub;
  /// The input runtime `--input` chose; null where there is none.
  std::shared_ptr<brindlet_input::InputRuntime> input;
  /// The device number the door verified for each session, which the session
  /// acceptor writes at every join and the input family keys its clients by.
  std::shared_ptr<brindlet_media_host::input::SessionDevices> session_devices;
};

/// Hands the freshly built model what the settings and options give it: the
/// earlier app's choices as an import offer (only while none were brought over),
/// the stored Rewind settings with what memory holds of them at the planned
/// picture, the relay links (the relay door configuration, absent without
/// `--relay`) and, with a service address, the server link's configuration.
void add_settings_to_model(StartParts& parts, const HostOptions& options, const store::Stored& stored);

/// Makes the clip service over the start's rewind keeper, with the start's clips
/// folder and the picture plan's tiers as its video settings, and hands it to the
/// model (`HostState::clip_service`), whose clip commands answer from then on.
void attach_clip_service(StartParts& parts);

/// The frame rate and bit rate of the H.264 tier the plan uses for a picture size
/// (`PicturePlan::track_for_size`, then the tier's encoding settings); none when
/// no tier has that size.
std::optional<clips::TierRate> tier_rate(const PicturePlan& plan, std::uint64_t width, std::uint64_t height);

/// Builds the parts for the run of `instance`, logging what the start logs
/// (target "host": the picture line and the closing "made in" line).
/// `restart_outcome` is what became of the restart record: an honoured one
/// gives the gate and the model its scope and, while it lasts, its view link
/// (`start::returning_from`, `hand_on_to_gate`); without one the model takes
/// the gate's scope from the settings. An error text ends the start.
std::expected<StartParts, std::string> build_start_parts(const HostOptions& options, platform::HostPlatform& platform,
                                                         const std::string& instance,
                                                         std::chrono::steady_clock::time_point started,
                                                         const restart::TakeOutcome& restart_outcome = {});

/// The address view links name: the `--advertise` address, else this
/// computer's primary IPv4 address unless the host listens on loopback only,
/// else "127.0.0.1"; then ":" and the page port (IPv6 in brackets).
std::string link_address(const HostOptions& options);

/// With a relay whose WebSocket address is https or wss: its host, "/h/" and
/// the slug, the address links name instead of `link_address`; else none.
std::optional<std::string> relay_link_address(const HostOptions& options);

/// Hands the gate the scope a restart came back with (`Gate::set_scope`; nobody
/// is admitted yet, so nobody is cut) and offers it the view link that restart
/// kept: the gate takes the whole link record (`Gate::set_link`) only while its
/// scope is `Everyone` and `now_ms` is below the link's expiry. Answers the link
/// taken. A link not taken is logged at warn, target "host", "the view link from
/// before the restart was not adopted". Takes the gate's mutex.
std::optional<restart::KeptLink> hand_on_to_gate(brindlet_admission::SharedGate& gate,
                                                 const start::Returning& returning, std::int64_t now_ms);

/// Sets the host model's hosting scope, without cutting anyone (nobody is
/// connected during the start) and without a reason or an ended-by-itself mark;
/// with the scope `Everyone` and a `link`, the model's view link becomes that
/// link (its text, expiry, limit and reach, no viewers yet), otherwise the model
/// keeps no view link. Marks the host tree changed and flushes, under the model
/// service's mutex.
void restore_scope(HostModelService& model, brindlet_model::Scope scope,
                   const std::optional<restart::KeptLink>& link);

}  // namespace brindlet_app_host
