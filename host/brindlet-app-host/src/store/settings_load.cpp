// Loading the settings file at the start, putting a refused one aside, and
// writing the record back.
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/store/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_app_host::store {
namespace {

constexpr std::string_view log_target = "brindlet_app_host::store";
// How many numbered put-aside names are tried before giving up.
constexpr int put_aside_names = 1000;

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves `from` to `to` without ever replacing a file at `to`.
// Returns false when `to` exists (or the move failed).
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool& taken) {
  taken = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    taken = true;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: check first, then rename.
  if (name_taken(to)) {
    taken = true;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::filesystem::path numbered(const std::filesystem::path& first, int n) {
  if (n == 1) return first;
  std::filesystem::path p = first;
  p += fmt::format(".{}", n);
  return p;
}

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
  std::optional<std::string> bytes = read_whole_file(store.path);
  if (!bytes) return store;

  std::expected<Stored, SettingsParseError> parsed = parse_settings(*bytes);
  if (parsed && is_current_settings(*parsed)) {
    store.stored = std::move(*parsed);
    upgrade(store.stored);
    return store;
  }

  // Refused: move it aside, never over an earlier refused file, so that nothing
  // the owner might want back is lost.
  std::filesystem::path first = store.path;
  first.replace_extension("json.unreadable");
  for (int n = 1; n <= put_aside_names; ++n) {
    std::filesystem::path aside = numbered(first, n);
    bool taken = false;
    if (move_without_replacing(store.path, aside, taken) || !taken) {
      log::warn(log_target, put_aside_warning(store.path, aside));
      return store;
    }
  }
  // Every name is taken: the file stays where it is, and writes leave it alone
  // for this run rather than replace the only copy of it.
  store.refused_in_place = true;
  log::warn(log_target, no_put_aside_name_warning(store.path, first));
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
