#include "brindlet_app_host/program/host_model.hpp"

#include <charconv>
#include <system_error>

namespace brindlet_app_host {

namespace fs = std::filesystem;

namespace inbox {

std::expected<std::unique_ptr<brindlet_model::InboxStore>, std::string> load_all(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  // Every entry must be readable, as the stored inboxes will be read from them.
  while (!ec && it != fs::directory_iterator()) it.increment(ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  return std::make_unique<brindlet_model::MemoryInboxStore>();
}

}  // namespace inbox

std::uint64_t epoch_seed(std::string_view instance) {
  const std::string_view digits = instance.substr(0, 16);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0) return 1;
  return value;
}

brindlet_model::HostState build_host_state(HostModelConfig config) {
  brindlet_model::HostState state;
  state.model = brindlet_model::Model(std::move(config.inbox), config.seed);
  state.name = std::move(config.name);
  state.reach_mode = config.reach;
  state.lacking_features = std::move(config.missing_features);
  brindlet_model::ClipsRecord clips;
  clips.save_to_disk = config.save_to_disk;
  clips.recording = config.recording;
  clips.folder = config.stored_clips_folder;
  if (config.default_clips_folder) clips.default_folder = config.default_clips_folder->string();
  if (clips.folder.empty()) clips.folder = clips.default_folder;
  clips.folder_stats.files = static_cast<std::int64_t>(config.clips.count);
  clips.folder_stats.bytes = static_cast<std::int64_t>(config.clips.bytes);
  state.clips = std::move(clips);
  std::vector<brindlet_model::PermissionItem> permissions;
  for (const auto& p : config.permissions) {
    if (const auto which = platform::permission_from_name(p.name)) {
      permissions.push_back(brindlet_model::PermissionItem{*which, p.state == platform::PermissionState::allowed});
    }
  }
  state.permissions = std::move(permissions);
  return state;
}

}  // namespace brindlet_app_host
