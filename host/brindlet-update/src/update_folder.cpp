// Reading, writing and clearing the update folder's files.
#include "brindlet_update/files.hpp"

#include "json_reader.hpp"
#include "posix_file.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_update {

namespace fs = std::filesystem;

namespace {

// A whole record file: nothing when it is missing, not a regular file, larger
// than a record can be, or unreadable.
std::optional<std::string> read_record(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then turns it away.
  posix::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > max_record_bytes) {
    return std::nullopt;
  }
  std::string text;
  char piece[16384];
  while (true) {
    const ssize_t n = ::read(file.get(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(piece, static_cast<std::size_t>(n));
    if (text.size() > max_record_bytes) return std::nullopt;  // grew while read
  }
  return text;
}

// A package name as staged.json may give it: one name inside the folder,
// never a way out of it.
bool plain_name(std::string_view name) {
  // Without the slash test an absolute name would replace the folder when the two are joined, and
  // "../x" would climb out of it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<void, IoError> write_last(const fs::path& folder, const Last& last) {
  return write_atomically(folder / "last.json", last_text(last));
}

std::optional<Last> read_last(const fs::path& folder) {
  const auto text = read_record(folder / "last.json");
  if (!text) return std::nullopt;
  return parse_last(*text);
}

// The file is removed even when it cannot be parsed, so a damaged record does not come back at the
// next start.
std::optional<Last> take_last(const fs::path& folder) {
  auto last = read_last(folder);
  std::error_code ignored;
  fs::remove(folder / "last.json", ignored);
  return last;
}

std::expected<void, IoError> write_plan(const fs::path& folder, const Plan& plan) {
  const auto text = plan_text(plan);
  if (!text) return std::unexpected(text.error());
  return write_atomically(folder / "plan.json", *text);
}

std::optional<Plan> read_plan(const fs::path& folder) {
  const auto text = read_record(folder / "plan.json");
  if (!text) return std::nullopt;
  return parse_plan(*text);
}

// The version is stored as one JSON string, quotes included. The replace handler puts U+FFFD for
// invalid UTF-8, where the default handler would throw.
std::expected<void, IoError> write_skip(const fs::path& folder, std::string_view version) {
  return write_atomically(folder / "skip.json",
                          nlohmann::json(version).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> read_skip(const fs::path& folder) {
  const auto text = read_record(folder / "skip.json");
  if (!text) return std::nullopt;
  const auto value = json::parse(*text);
  if (!value || value->kind != json::Value::Kind::string) return std::nullopt;
  return value->text;
}

// Packages are told from the records by a leading digit, so last.json, plan.json, skip.json and
// staged.json stay. Without `keep` every regular file so named goes; a package whose name starts
// otherwise would never be cleared.
void prune_packages(const fs::path& folder, std::optional<std::string_view> keep) {
  std::error_code ec;
  // Paths are gathered first and removed after the walk, because it is unspecified whether a
  // directory iterator notices changes made during it. If the walk fails, those found so far are
  // still removed.
  std::vector<fs::path> packages;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    if (keep && name == *keep) continue;
    std::error_code kind;
    if (fs::is_regular_file(it->path(), kind)) packages.push_back(it->path());
  }
  for (const auto& package : packages) {
    std::error_code ignored;
    fs::remove(package, ignored);
  }
}

// A record counts only while the package it names is there as a regular file. The name is checked
// before it is joined to the folder.
std::optional<Staged> read_staged(const fs::path& folder) {
  const auto text = read_record(folder / "staged.json");
  if (!text) return std::nullopt;
  auto staged = parse_staged(*text);
  if (!staged || !plain_name(staged->file)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(folder / staged->file, ec)) return std::nullopt;
  return staged;
}

// The record goes before the packages, so a break between the two leaves files that no record
// names, not a record without its package.
void remove_staged(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / "staged.json", ignored);
  prune_packages(folder, std::nullopt);
}

}  // namespace brindlet_update
