// The host's model as the program's start builds it: the inbox store its moments
// are kept in, the epoch seed of this run, and the host state (the model with the
// computer's name, its reach, what it lacks and its clips) that the model service
// serves.
#pragma once

#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/program/start_steps.hpp"

#include <brindlet_model/host/inbox.hpp>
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
/// its parents, when missing). Moments are kept in memory for the run: the store
/// writes no inbox files yet, so there are none to read back. An error (the folder
/// cannot be made or read) ends the start with its text.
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
};

/// The host state the model service serves, with an empty model over the inbox
/// store and seed. A permission counts as granted only when the system allows it
/// now; one whose name the model does not know is left out.
brindlet_model::HostState build_host_state(HostModelConfig config);

}  // namespace brindlet_app_host
