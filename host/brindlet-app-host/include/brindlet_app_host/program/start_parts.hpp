// The parts the program's start builds before its doors, in its fixed order:
// the settings, the picture plan, the memory budget, the reach and the missing
// features, the clips count, and the admission gate. The program keeps them for
// its run; the gate's key is the launch file's secret, with which the shell
// proves it is this computer's own.
#pragma once

#include "brindlet_admission/gate.hpp"
#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/program/marks_start.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/neighbours.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/program/sound_target.hpp"
#include "brindlet_app_host/program/start_steps.hpp"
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
  /// The model service the `model` and `facts` families share.
  std::shared_ptr<HostModelService> model_service;
  std::shared_ptr<brindlet_admission::SharedGate> gate;
  /// What the sound capture takes, with the sound's bitrate.
  std::shared_ptr<SoundCell> sound_target;
  /// The stream budget, loaded from the data folder's stored budget, for the media drivers.
  std::shared_ptr<brindlet_netctl::SharedBudget> budget;
  /// How long a person may stay idle; none when idling removes nobody.
  std::optional<std::chrono::seconds> idle_limit;
  /// This device's standing with the service.
  std::shared_ptr<device::DeviceState> device;
  /// The kept records the marks hub replays from, and the marks overlay's parts
  /// (absent while the overlay's service is not part of this build).
  std::shared_ptr<RecordsStore> records = std::make_shared<RecordsStore>();
  std::optional<MarksParts> marks;
};

/// Builds the parts for the run of `instance`, logging what the start logs
/// (target "host": the picture line and the closing "made in" line). An error
/// text ends the start.
std::expected<StartParts, std::string> build_start_parts(const HostOptions& options, platform::HostPlatform& platform,
                                                         const std::string& instance,
                                                         std::chrono::steady_clock::time_point started);

}  // namespace brindlet_app_host
