/*
 * Keeps the host's files on disk whole and private, and reads them back with limits. A write goes
 * to a hidden temporary beside the target, is synced, and then takes the target's name in one
 * rename, so a reader finds the old content or the new. Temporaries left by an interrupted write
 * are cleared by the next write to the same target or by the folder sweep. Reads answer with
 * nothing when a file cannot be used, and a data file refused for its state is first moved aside
 * and logged.
 */
#include "brindlet_app_host/files.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_host/data_files.hpp"
#include "brindlet_model/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

namespace brindlet_app_host::files {

namespace fs = std::filesystem;

namespace {

// A write that takes no bytes sets no errno, so this failure needs a category of its own.
class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write zero"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// Reads errno, so it must be called straight after the failing call, before another call can
// change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor once, on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  std::error_code close() {
    int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again; by then it
    // could belong to another file.
    fd_ = -1;
    // An interrupted close is taken as done, because the descriptor may already be released and a
    // retry could hit a reused number.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code sync_fd(int fd) {
  // fsync of the file (and below, of its folder) is this platform's full sync.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

const std::error_category& write_zero_category() noexcept {
  // Error categories are compared by address, so there must be a single instance.
  static const WriteZeroCategory category;
  return category;
}

// The code must not be 0, since an error_code of 0 tests as success.
std::error_code write_zero_error() noexcept { return {1, write_zero_category()}; }

bool is_valid_utf8(std::string_view bytes) noexcept { return brindlet_model::utf8::valid(bytes); }

fs::path temporary_path(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "file";
  // Stays in the target's folder, because rename cannot cross file systems: "data/a.json" gives
  // "data/.a.json.tmp".
  return target.parent_path() / ("." + name + ".tmp");
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view bytes) {
  const fs::path tmp = temporary_path(target);
  // unlink removes a symbolic link itself, never what it points to.
  (void)::unlink(tmp.c_str());

  // O_EXCL makes the open fail if the name has reappeared since the unlink, and the mode lets only
  // the owner read the file from the start.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());

  std::size_t done = 0;
  while (done < bytes.size()) {
    // One write may take fewer bytes than asked, hence the loop; the piece is capped because macOS
    // refuses a single write above INT_MAX.
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    ssize_t n = ::write(fd.get(), bytes.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(write_zero_error());
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file. A failure up to and including the rename leaves the old target as it was.
  if (auto ec = sync_fd(fd.get())) return std::unexpected(ec);
  if (auto ec = fd.close()) return std::unexpected(ec);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());

  // The rename itself must reach the disk too: sync the folder that holds it.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened is not an error: the rename has already taken place.
  if (dir.get() >= 0) {
    auto ec = sync_fd(dir.get());
    // Some file systems cannot sync a folder; the content is in place either way.
    if (ec && ec != std::errc::invalid_argument) return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::string> ensure_private_dir(const fs::path& folder) {
  auto fail = [&](std::error_code ec) {
    return std::unexpected(folder.string() + ": " + ec.message());
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec);
  // create_directories leaves the mode of an existing folder alone, so it is set here each time.
  // Parents created on the way do not get this mode.
  while (::chmod(folder.c_str(), 0700) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  return {};
}

// Matches the names temporary_path makes. Run it while no write into the folder is under way,
// since that write's temporary matches as well.
void sweep_temporaries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  int dfd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() < 4 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    struct stat st {};
    // Looks at the entry itself and not at a link's target, so a symbolic link with a matching
    // name is left in place.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  // Too large, unreadable and not UTF-8 all give the same empty answer, and the file stays where
  // it is.
  auto text = brindlet_host::data_files::read(path, small_file_limit, std::nullopt);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_data_file(const fs::path& path, const fs::path& folder, std::uintmax_t limit,
                                          std::string_view log_target) {
  namespace df = brindlet_host::data_files;
  auto bytes = df::read(path, limit, folder);
  if (bytes) return std::move(*bytes);
  const auto& refusal = bytes.error();
  using Kind = df::Refusal::Kind;
  // In these cases there is no bad content to keep, so nothing is moved or logged. The other
  // refusals put the file aside, which frees its name for a new one.
  if (refusal.kind == Kind::absent || refusal.kind == Kind::folder || refusal.kind == Kind::failed) {
    return std::nullopt;
  }
  const auto aside = df::put_aside(path);
  log::warn(log_target, fmt::format("{}: {}; {}", path.string(), refusal.text,
                                    aside.outcome == df::PutAside::Outcome::moved
                                        ? "put aside as " + aside.name.string()
                                        : std::string("could not be put aside")));
  return std::nullopt;
}

std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key) {
  std::string key_element = "<key>";
  key_element.append(key);
  key_element.append("</key>");
  std::size_t at = plist.find(key_element);
  if (at == std::string_view::npos) return std::nullopt;
  at += key_element.size();
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  // A plain text search, not a plist parser: it takes the first string element after the key, so
  // the key's value must be a string. Entities such as &amp; come back as written.
  std::size_t start = plist.find(open, at);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  std::size_t end = plist.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  // Unicode white space goes at both ends; bytes that do not decode are kept.
  return std::string(brindlet_model::utf8::trim_space(plist.substr(start, end - start)));
}

}  // namespace brindlet_app_host::files
