// Small POSIX file helpers of the update folder's writers: a descriptor that
// closes itself, whole writes and syncs that retry on interruption.
#pragma once

#include "brindlet_update/files.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace brindlet_update::posix {

/// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  /// Closes now, so that a failure of the close is seen.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

/// The calling thread's last error as an `IoError`.
IoError last_error();

/// Writes all of `bytes` at `offset` (or at the current position when
/// `offset` is negative), retrying on interruption; a write of 0 bytes fails
/// with "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset = -1);

/// Flushes the file to stable storage, retrying on interruption.
std::expected<void, IoError> sync(int fd);

/// Syncs the folder that holds `path`, so that a rename into it is kept.
std::expected<void, IoError> sync_folder_of(const std::filesystem::path& path);

}  // namespace brindlet_update::posix
