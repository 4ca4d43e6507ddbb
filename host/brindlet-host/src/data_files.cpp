#include "brindlet_host/data_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brindlet_host::data_files {

namespace fs = std::filesystem;

namespace {

using Kind = Refusal::Kind;

std::unexpected<Refusal> refuse(Kind kind, std::string text) { return std::unexpected(Refusal{kind, std::move(text)}); }

std::unexpected<Refusal> system_failure(int error) {
  return refuse(Kind::failed, std::error_code(error, std::generic_category()).message());
}

// The type check on a file's status: none when it is a regular file of at most
// `limit` bytes.
std::optional<Refusal> check(const struct stat& st, std::uintmax_t limit) {
  if (S_ISDIR(st.st_mode)) return Refusal{Kind::folder, "a folder"};
  if (S_ISFIFO(st.st_mode)) return Refusal{Kind::not_regular, "a FIFO"};
  if (S_ISCHR(st.st_mode)) return Refusal{Kind::not_regular, "a character device"};
  if (S_ISBLK(st.st_mode)) return Refusal{Kind::not_regular, "a block device"};
  if (S_ISSOCK(st.st_mode)) return Refusal{Kind::not_regular, "a socket"};
  if (!S_ISREG(st.st_mode)) return Refusal{Kind::not_regular, "not a regular file"};
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return Refusal{Kind::too_large, "larger than " + std::to_string(limit) + " bytes"};
  }
  return std::nullopt;
}

// The path with every link on the way resolved; none when that fails.
std::optional<fs::path> resolved(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  std::string f = folder.native();
  if (!f.ends_with('/')) f.push_back('/');
  return p.starts_with(f);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves `from` to `to` without ever replacing anything at `to`; false when the
// move did not happen, with `taken` set when that is because `to` exists.
bool move_without_replacing(const fs::path& from, const fs::path& to, bool& taken) {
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

constexpr int put_aside_names = 1000;

}  // namespace

std::expected<std::string, Refusal> read(const fs::path& path, std::uintmax_t limit,
                                         const std::optional<fs::path>& within) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refuse(Kind::absent, "absent");
    return system_failure(errno);
  }
  fs::path target = path;
  if (S_ISLNK(st.st_mode)) {
    // A link is followed to its end, and only into the allowed folder: the
    // host never makes one, so whatever it names was put there by someone else.
    const auto real = resolved(path);
    if (!real) return refuse(Kind::outside, "a link that leads nowhere");
    if (within) {
      const auto folder = resolved(*within);
      if (!folder || !inside(*real, *folder)) return refuse(Kind::outside, "a link out of the data folder");
    }
    target = *real;
    if (::stat(target.c_str(), &st) != 0) return system_failure(errno);
  }
  // Checked before the open, so that a device is never opened at all...
  if (auto refused = check(st, limit)) return std::unexpected(std::move(*refused));
  int raw = -1;
  do {
    // ...and opened without waiting and without following a link planted
    // since, then checked again on what was opened.
    raw = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) return refuse(Kind::outside, "a link");
    return system_failure(errno);
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
  if (auto refused = check(st, limit)) return std::unexpected(std::move(*refused));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return refuse(Kind::too_large, "larger than " + std::to_string(limit) + " bytes");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

PutAside put_aside(const fs::path& path) {
  const fs::path first = fs::path(path.native() + ".unreadable");
  for (int n = 1; n <= put_aside_names; ++n) {
    const fs::path name = n == 1 ? first : fs::path(first.native() + "." + std::to_string(n));
    bool taken = false;
    if (move_without_replacing(path, name, taken)) return PutAside{PutAside::Outcome::moved, name};
    if (!taken) return PutAside{PutAside::Outcome::failed, name};
  }
  return PutAside{PutAside::Outcome::no_free_name, first};
}

}  // namespace brindlet_host::data_files
