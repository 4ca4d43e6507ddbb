// This system's install-folder tools: zip packages through libarchive, the
// identity file in JSON, the exchange through renameat2, and no code
// signatures (trust rests on the signed SHA-256, checked before anything is
// unpacked).
#include "brindlet_update/bundle.hpp"

#include "paths.hpp"
#include "posix_file.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace brindlet_update {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const {
    if (a != nullptr) archive_read_free(a);
  }
};
struct DiskFree {
  void operator()(archive* a) const {
    if (a != nullptr) archive_write_free(a);
  }
};

// The parts of an entry's path inside the folder: "", "." and a leading "/"
// are not allowed to hide anything, and ".." is never allowed.
std::optional<std::vector<std::string>> inside_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

fs::path joined(const fs::path& folder, const std::vector<std::string>& parts) {
  fs::path out = folder;
  for (const auto& part : parts) out /= part;
  return out;
}

// A link's target read from where the link stands (`depth` folders below the
// top): relative, and never climbing above the top.
bool target_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t level = depth;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (level == 0) return false;
      --level;
    } else {
      ++level;
    }
  }
  return true;
}

// Nothing on the way to an entry may be a link or a file: an entry is never
// written through a link, wherever that link points.
bool way_is_plain(const fs::path& folder, const std::vector<std::string>& parts) {
  fs::path at = folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// After unpacking: every link, followed as the system would, stays inside.
bool links_stay_inside(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !paths::within(root, resolved)) return false;
  }
  return !ec;
}

bool copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
  }
}

bool unpack_entry(archive* in, archive* out, archive_entry* entry, const fs::path& folder) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return false;
  const auto parts = inside_parts(name);
  if (!parts || !way_is_plain(folder, *parts)) return false;
  const auto type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  if (hardlink != nullptr) {
    // A second name of a plain file unpacked before.
    const auto target = inside_parts(hardlink);
    if (!target || !way_is_plain(folder, *target)) return false;
    const fs::path target_path = joined(folder, *target);
    struct stat st {};
    if (::lstat(target_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    archive_entry_set_hardlink(entry, target_path.c_str());
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr || !target_stays_inside(target, parts->size() - 1)) return false;
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return false;  // devices, pipes, sockets
  }
  // No set-user or set-group bits; folders stay writable by their owner, so
  // that the staging folder can always be deleted.
  const auto perm = archive_entry_perm(entry) & 0777;
  archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : perm);
  archive_entry_set_pathname(entry, joined(folder, *parts).c_str());
  if (archive_write_header(out, entry) != ARCHIVE_OK) return false;
  if (type == AE_IFREG && hardlink == nullptr && archive_entry_size(entry) > 0 && !copy_data(in, out)) return false;
  return archive_write_finish_entry(out) == ARCHIVE_OK;
}

// A whole small file's bytes; nothing when it cannot be read or is too large
// to be a record.
std::optional<std::string> small_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > max_record_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return bytes.str();
}

class LinuxBundleTools final : public BundleTools {
 public:
  bool unpack(const fs::path& package, const fs::path& folder) override {
    std::unique_ptr<archive, ArchiveFree> in(archive_read_new());
    std::unique_ptr<archive, DiskFree> out(archive_write_disk_new());
    if (!in || !out) return false;
    archive_read_support_format_zip(in.get());
    // Entries are given absolute paths inside `folder` once checked, so the
    // library's own refusal of absolute paths cannot be asked for; its refusal
    // of ".." stays as a second guard.
    archive_write_disk_set_options(out.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) return false;
    bool ok = true;
    while (ok) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(in.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      ok = r == ARCHIVE_OK && unpack_entry(in.get(), out.get(), entry, folder);
    }
    // Closing applies the folders' modes and times, deferred until their content is in.
    ok = archive_write_close(out.get()) == ARCHIVE_OK && ok;
    return ok && links_stay_inside(folder);
  }

  std::optional<std::string> plutil_extract(const fs::path& bundle, std::string_view key) override {
    const auto text = small_file(bundle / "Contents" / "Info.plist");
    if (!text) return std::nullopt;
    return plist_value(*text, key);
  }

  std::optional<std::string> identity_value(const fs::path& bundle, std::string_view key) override {
    const auto text = small_file(bundle / identity_file);
    if (!text) return std::nullopt;
    const auto object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string(text::trimmed(it->get_ref<const std::string&>()));
  }

  std::optional<std::string> verify_signature(const fs::path&) override { return std::nullopt; }
  std::optional<std::string> codesign_team(const fs::path&) override { return std::nullopt; }
  void drop_quarantine(const fs::path&) override {}

  void touch(const fs::path& bundle) override { ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0); }

  std::expected<void, IoError> swap_bundles(const fs::path& new_bundle, const fs::path& installed) override {
    if (::renameat2(AT_FDCWD, new_bundle.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
      return std::unexpected(posix::last_error());
    }
    return {};
  }
};

}  // namespace

std::string identity_text(std::string_view identifier, std::string_view version) {
  nlohmann::ordered_json object;
  object[std::string(identity_key::identifier)] = std::string(identifier);
  object[std::string(identity_key::version)] = std::string(version);
  return object.dump(2) + "\n";
}

std::optional<fs::path> install_folder_of(const fs::path& program) {
  if (!program.is_absolute()) return std::nullopt;
  for (const auto& part : program) {
    if (part == "." || part == "..") return std::nullopt;
  }
  const fs::path bin = program.parent_path();
  if (program.filename().empty() || bin.filename() != "bin") return std::nullopt;
  const fs::path folder = bin.parent_path();
  if (folder == bin || folder.filename().empty()) return std::nullopt;
  struct stat st {};
  if (::lstat((folder / identity_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return folder;
}

BundleTools& system_bundle_tools() {
  static LinuxBundleTools tools;
  return tools;
}

}  // namespace brindlet_update
