// The writing side of a package download: the received bytes are written to
// the partial file and fed to the SHA-256 on a thread of their own, so that
// receiving (and decrypting) the next bytes overlaps with writing and hashing
// the last ones.
#pragma once

#include "brindlet_update/files.hpp"

#include "sha256.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brindlet_update {

/// Writes consecutive bytes of a file at their offsets and hashes them in that
/// order, on its own thread. At most `pieces_in_flight` pieces of
/// `piece_size` bytes (2 MiB) wait at a time, enough to ride out the jitter of
/// the disk and the network without holding the package in memory; `write`
/// waits for room.
class PackageWriter {
 public:
  static constexpr std::size_t piece_size = 256 * 1024;
  static constexpr std::size_t pieces_in_flight = 8;

  /// `fd` stays open and owned by the caller until `finish` or the end of the
  /// writer; `sha` holds what the file already held.
  PackageWriter(int fd, Sha256 sha);
  /// Waits for the thread; whatever was queued is still written.
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  /// Copies `bytes` for writing at `offset` (which follows the bytes given
  /// before). A failure of an earlier write comes back here.
  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  /// Writes everything given and stops: the first failure, else the digest.
  std::expected<std::string, IoError> finish();

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  void run();
  // Queues the piece being filled, waiting for room; false once a write failed.
  bool hand_on();

  int fd_;
  Sha256 sha_;
  Piece filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool closing_ = false;
  std::optional<IoError> failure_;
  std::thread thread_;
};

}  // namespace brindlet_update
