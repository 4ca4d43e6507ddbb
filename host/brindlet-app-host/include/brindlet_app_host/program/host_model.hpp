// The host's model as the program's start builds it: the inbox store its moments
// are kept in, the epoch seed of this run, and the host state that the model service
// serves: the model with every domain of the schema catalogue registered, and around
// it the computer's name, its reach, what it lacks, its marks state, its settings
// groups with their starting limits, and its clips.
#pragma once

#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/picture_refresh.hpp"
#include "brindlet_app_host/program/start_steps.hpp"
#include "brindlet_app_host/store/settings_earlier.hpp"

#include <brindlet_model/host/inbox.hpp>
#include <brindlet_model/host/sections.hpp>
#include <brindlet_model/host/setting_limits.hpp>
#include <brindlet_model/host/state.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::inbox {

/// The inbox store of the host, from the data folder's `inbox` folder (made, with
/// its parents, when missing): every person's inbox file read back, so moment ids
/// keep growing and durable moments outlive a restart. An input/output error (the
/// folder or a file cannot be made or read) ends the start with its text.
std::expected<std::unique_ptr<brindlet_model::InboxStore>, std::string> load_all(const std::filesystem::path& folder);

}  // namespace brindlet_app_host::inbox

namespace brindlet_app_host {

/// The model's epoch seed for the run named `instance`: its first 16 hex digits
/// read as a hexadecimal number; 1 when that number is 0 or does not read, so
/// copies kept under another run's epochs are never resumed.
std::uint64_t epoch_seed(std::string_view instance);

/// What the host's model is built from.
struct HostModelConfig {
  std::unique_ptr<brindlet_model::InboxStore> inbox;
  std::uint64_t seed = 1;
  /// The computer's name: the settings' name, else the platform's.
  std::string name;
  /// The host program's version and this run's instance id.
  std::string version;
  std::string instance;
  brindlet_model::ReachMode reach = brindlet_model::ReachMode::Nowhere;
  /// What this computer cannot offer, in the start's order.
  std::vector<std::string> missing_features;
  /// The default clips folder (none without a home).
  std::optional<std::filesystem::path> default_clips_folder;
  /// The folder the settings name; empty for the default one.
  std::string stored_clips_folder;
  /// What the clips folder in use holds.
  start::ClipsCount clips;
  bool save_to_disk = false;
  bool recording = false;
  /// The system permissions as the platform reports them.
  std::vector<platform::OsPermission> permissions;
  /// When the on-screen sign shows. The start fills it from the settings,
  /// whose default is only while someone watches; a config built by hand keeps
  /// the model's own default.
  brindlet_model::SignMode sign_mode = brindlet_model::SignMode::Always;
  /// The marks state to start with; kept only while "marks" is not missing.
  brindlet_model::MarksSettings marks;
  /// The settings groups as stored. Their `limits` are set by the build; their
  /// talk-through group stands for the talk-through component (present when this
  /// computer has one) and is dropped when "talk_through" is missing.
  brindlet_model::SettingsRecord settings;
  /// The guests' defaults as stored. Without them the host state has no
  /// `defaults` record, and every `settings.set` answers "absent".
  std::optional<brindlet_model::Defaults> defaults;
};

/// The limits of the settings groups before the picture plan is known: no sizes and
/// no encode cap, 30 to 240 frames a second, 500 to 500000 kbps per person, 1 to
/// 1440 idle minutes, HDR and full colour "no_encoder". (Whether the shared screen
/// shows HDR is the model service's `PictureLimits::screen_hdr`, false until the
/// first picture refresh.)
brindlet_model::SettingLimits starting_limits();

/// `Program::build_model`: the host state the model service serves, built once by
/// the start before anybody is admitted.
///
/// The model keeps its moments in the parts' inbox store under their epoch seed, and
/// registers every domain of `schema::catalogue` in the catalogue's order with an
/// empty value at revision 0 (`schema::domain_specs`): each domain's absent paths are
/// its default ones followed by the paths of each of its features named in
/// `missing_features` (in the domain's feature order, each feature once, names no
/// feature of the domain carries ignored), those features are the domain's missing
/// ones (so the model refuses their commands with "absent"), and its on-demand paths
/// are those the catalogue's walk from the root type finds (`apps` and
/// `share.sources` in `host`).
///
/// Around the model: the name, reach and clips of the parts; the computer record
/// with the running platform ("linux" in this build), the parts' version and
/// instance, and health "ready" (the start is done when the model is built); the permissions, one
/// counting as granted only when the system allows it now and one whose name the
/// model does not know left out; the marks state unless "marks" is missing; the
/// settings groups with `starting_limits`, without the talk-through group when
/// "talk_through" is missing; a copy of `missing_features` in the start's order.
/// Ends with one `Program::refresh_model`. Never fails.
brindlet_model::HostState build_model(HostModelConfig parts);

/// The marks state the start hands the build from the stored settings: Draw off,
/// Show on my screen and Drawings fade after as stored (on and "4s" by default), the
/// Draw keys not taken.
brindlet_model::MarksSettings stored_marks(const store::Stored& stored);

/// The settings groups the start hands the build from the stored settings: the
/// sharing and app groups as stored (their defaults where the file keeps nothing),
/// the talk-through group (on as stored, on by default, and the device the voices
/// play into) only when this computer has a talk-through component, default limits
/// and no import offer.
brindlet_model::SettingsRecord stored_settings(const store::Stored& stored, bool talk_through_component);
/// The guests' defaults from the record (`store::guest_defaults`): the chosen
/// best picture and its rate, bandwidth and idle limits as stored, the
/// switches with their defaults; no friend has defaults of their own yet and
/// guests are not paused.
brindlet_model::Defaults stored_defaults(const store::Stored& stored);

// ---------------------------------------------------------------------------
// What the start hands the model after building it

/// An earlier install's change as the model's `settings.set` setting of the same
/// name, carrying the same value.
brindlet_model::Setting model_setting(const store::SettingChange& change);

/// Offers an earlier install's choices to the owner (`Program::set_setting_keys`):
/// the values are kept in the service with the version they came from, replacing
/// any offer kept before, and, while the model holds its settings groups, the model
/// shows the offer as `settings.import` for `settings.import_old` to bring over.
/// Nothing is applied here. An empty list changes nothing and answers false.
/// Called with the model service's mutex held; the caller flushes.
bool set_import_offer(HostModelService& service, const store::EarlierSettings& found);

/// The start's import of the earlier app's choices: only while the stored settings
/// carry no `imported_from`, the earlier app's files are found
/// (`store::import_earlier_settings` over `host_folder`) and read
/// (`store::read_ember_conf`); what was found is offered (`set_import_offer`).
/// Answers the offer made, or none. A missing, unreadable or malformed file only
/// leaves choices out; nothing here fails the start.
std::optional<store::EarlierSettings> offer_earlier_settings(HostModelService& service,
                                                             const store::Stored& stored,
                                                             const std::filesystem::path& host_folder);

/// The rewind part of the host state built from the stored Rewind settings (their
/// defaults when the settings keep none): on, length, the chosen clip size, who may
/// go back before they joined, whether watchers may clip, the apps never recorded
/// and whether the owner was told that Rewind is on.
brindlet_model::RewindRecord rewind_record(const store::StoredRewind& stored);

/// `Program::apply_rewind`: puts `record` into the host state with what memory lets
/// it keep. The sizes offered are `estimates` (largest first); the kept size walks
/// down from the chosen one (the first offered without a choice) until `memory`
/// holds one, `lowered` set when a chosen size could not be kept; each offered
/// size is marked available when memory holds it, and `memory_mb` is the kept
/// size's estimate. Without sizes nothing is kept and nothing reserved. Then the
/// owner is told `rewind.first_on` once (`Program::tell_rewind_first_on`) and the
/// model is refreshed. Called with the model service's mutex held; the caller
/// flushes.
void apply_rewind(brindlet_model::HostState& state, brindlet_model::RewindRecord record,
                  const std::vector<RewindEstimate>& estimates, const RewindMemory& memory, std::int64_t now);

/// The relay door configuration the model service and the relay leg follow: with
/// `--relay`, a leg whose every part is given (address and port, slug, token, and
/// the pin and WebSocket address when given, empty otherwise); none without.
tasks::RelayDoorConfig relay_door_config(const std::optional<RelayOptions>& relay);

/// The memory a picture plan's rewind takes: each of its H.264 main tiers kept for
/// `seconds` (0 counts as 1) at the tier's rate and bit rate, against `limit` bytes,
/// in megabytes rounded up. Stands in for the clips service's estimate while the
/// host has none.
class PlanRewindMemory final : public RewindMemory {
 public:
  PlanRewindMemory(const PicturePlan& plan, std::uint64_t seconds, std::uint64_t limit);
  Estimate estimate_rewind(std::uint64_t width, std::uint64_t height) const override;
  std::uint64_t memory_limit() const override { return limit_; }

 private:
  const PicturePlan& plan_;
  std::uint64_t seconds_;
  std::uint64_t limit_;
};

}  // namespace brindlet_app_host
