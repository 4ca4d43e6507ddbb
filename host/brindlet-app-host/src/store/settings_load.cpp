// Loading the settings file at the start, putting a refused one aside, and
// writing the record back.
#include "brindlet_app_host/files.hpp"
#include "brindlet_host/data_files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/store/settings.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::store {
namespace {

constexpr std::string_view log_target = "brindlet_app_host::store";
// How many numbered put-aside names there are (the shared put-aside's).
constexpr int put_aside_names = 1000;

class RefusedInPlaceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "settings refused in place"; }
  std::string message(int) const override {
    return "the refused settings file could not be put aside and is kept in its place";
  }
};

}  // namespace

std::string put_aside_warning(const std::filesystem::path& settings_path,
                              const std::filesystem::path& put_aside_as) {
  return fmt::format("{}: not a settings file of this version; put aside as {}",
                     settings_path.string(), put_aside_as.string());
}

std::expected<SettingsStore, std::string> load(const std::filesystem::path& host_folder) {
  if (auto made = files::ensure_private_dir(host_folder); !made) {
    return std::unexpected(made.error());
  }
  files::sweep_temporaries(host_folder);
  SettingsStore store{Stored{}, host_folder / settings_file_name};
  auto bytes = brindlet_host::data_files::read(store.path, files::small_file_limit, host_folder);
  using Kind = brindlet_host::data_files::Refusal::Kind;
  // Nothing there, a folder, or a file the system will not let us read: the
  // defaults, quietly (the next write replaces what it can).
  if (!bytes && (bytes.error().kind == Kind::absent || bytes.error().kind == Kind::folder ||
                 bytes.error().kind == Kind::failed)) {
    return store;
  }

  std::expected<Stored, SettingsParseError> parsed = std::unexpected(SettingsParseError{});
  if (bytes) parsed = parse_settings(*bytes);
  if (parsed && is_current_settings(*parsed)) {
    store.stored = std::move(*parsed);
    upgrade(store.stored);
    return store;
  }

  // Refused: move it aside, never over an earlier refused file, so that nothing
  // the owner might want back is lost. What stands there instead of a file (a
  // FIFO, a device, a link out of the folder, a file too large) goes the same way.
  const auto aside = brindlet_host::data_files::put_aside(store.path);
  if (aside.outcome != brindlet_host::data_files::PutAside::Outcome::no_free_name) {
    log::warn(log_target, bytes ? put_aside_warning(store.path, aside.name)
                                : fmt::format("{}: {}; put aside as {}", store.path.string(), bytes.error().text,
                                              aside.name.string()));
    return store;
  }
  // Every name is taken: the file stays where it is, and writes leave it alone
  // for this run rather than replace the only copy of it.
  store.refused_in_place = true;
  log::warn(log_target, no_put_aside_name_warning(store.path, aside.name));
  return store;
}

std::string no_put_aside_name_warning(const std::filesystem::path& settings_path,
                                      const std::filesystem::path& first_name) {
  return fmt::format(
      "{}: not a settings file of this version; no name to put it aside is free ({} to {}.{} "
      "are taken), so it stays in place and is not written over: settings changed in this run "
      "are not saved",
      settings_path.string(), first_name.string(), first_name.string(), put_aside_names);
}

const std::error_category& refused_in_place_category() noexcept {
  static const RefusedInPlaceCategory category;
  return category;
}

std::expected<void, std::error_code> Stored::write(SettingsStore& store) {
  store.stored.format = std::string(settings_format);
  store.stored.v = settings_version;
  if (store.refused_in_place) return std::unexpected(std::error_code(1, refused_in_place_category()));
  return files::write_file_atomically(store.path, render_settings(store.stored));
}

}  // namespace brindlet_app_host::store
