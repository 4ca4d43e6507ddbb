/*
 * Wraps the POSIX calls for writing, syncing and closing so that failures come back as `IoError`
 * values. The descriptor type owns what it holds and gives it up by leaving -1 behind, which keeps
 * a number from being closed twice. Syncing a folder opens it through that type, so early returns
 * close it too.
 */
#include "posix_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace brindlet_update {

IoError IoError::of(int number) { return IoError{number, std::system_category().message(number)}; }

namespace posix {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken; without the check above,
    // assigning to itself would close it.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, IoError> Fd::close() {
  // Linux releases the descriptor even when close reports an error, so it is
  // never closed twice.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

// Must be called before anything else can change `errno`.
IoError last_error() { return IoError::of(errno); }

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = offset < 0 ? ::write(fd, bytes.data(), bytes.size())
                                 : ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this a write that makes no progress would be repeated forever; the number is 0
    // because no system error stands behind it.
    if (n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // If 4 of 10 bytes at offset 100 are written, the other 6 go to 104. A negative offset stays
    // as it is, since `write` moves the file position itself.
    if (offset >= 0) offset += n;
  }
  return {};
}

std::expected<void, IoError> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> sync_folder_of(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  const auto synced = sync(folder.get());
  // Some file systems cannot sync a folder; the rename stands all the same.
  if (!synced && synced.error().number != EINVAL) return synced;
  return folder.close();
}

}  // namespace posix
}  // namespace brindlet_update
