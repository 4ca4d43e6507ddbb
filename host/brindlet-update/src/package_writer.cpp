/*
 * Passes the bytes of a download through a bounded queue to a worker thread that writes and hashes
 * them. The caller's side gathers bytes into pieces and queues the full ones; the worker takes
 * them in queue order, writes each at its offset and then feeds it to the digest. The mutex guards
 * the queue, the emptied buffers, the closing flag and the failure, while the piece being filled
 * belongs to the caller's side alone. The digest is read only after the worker has been joined.
 */
#include "package_writer.hpp"

#include "posix_file.hpp"

#include <fcntl.h>

namespace brindlet_update {

namespace {

// Dirty pages are sent towards the disk every few MiB, so that the final
// sync does not find the whole package still in memory.
constexpr std::uint64_t write_back_every = 8u << 20;

}  // namespace

PackageWriter::PackageWriter(int fd, Sha256 sha) : fd_(fd), sha_(std::move(sha)) {
  filling_.bytes.reserve(piece_size);
  thread_ = std::thread([this] { run(); });
}

PackageWriter::~PackageWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, IoError> PackageWriter::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // A piece holds one unbroken range, so a jump in the offset queues the current piece before it
  // is full.
  if (!filling_.bytes.empty() && filling_.offset + filling_.bytes.size() != offset && !hand_on()) {
    return std::unexpected(*failure_);
  }
  if (filling_.bytes.empty()) filling_.offset = offset;
  while (!bytes.empty()) {
    const std::size_t room = piece_size - filling_.bytes.size();
    const std::size_t n = std::min(room, bytes.size());
    filling_.bytes.insert(filling_.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    const std::uint64_t next = filling_.offset + filling_.bytes.size();
    if (filling_.bytes.size() == piece_size) {
      if (!hand_on()) return std::unexpected(*failure_);
      // One call can fill several pieces: 300 KiB given at offset 0 queue 256 KiB at 0 and leave
      // 44 KiB to be filled at 262144.
      filling_.offset = next;
    }
  }
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

bool PackageWriter::hand_on() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || queue_.size() < pieces_in_flight; });
  if (failure_) return false;
  queue_.push_back(std::move(filling_));
  filling_ = Piece{};
  if (!spare_.empty()) {
    filling_.bytes = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_.bytes.reserve(piece_size);
  }
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::expected<std::string, IoError> PackageWriter::finish() {
  if (!filling_.bytes.empty() && !hand_on()) return std::unexpected(*failure_);
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (failure_) return std::unexpected(*failure_);
  return sha_.hex();
}

void PackageWriter::run() {
  std::uint64_t written_back = 0;
  std::uint64_t written = 0;
  while (true) {
    Piece piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // An empty queue here means closing, so queued pieces are still written after closing
      // begins; after a failure they are dropped instead.
      if (queue_.empty() || failure_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    auto done = posix::write_all(fd_, piece.bytes, static_cast<std::int64_t>(piece.offset));
    if (done) {
      sha_.feed(piece.bytes);
      const std::uint64_t end = piece.offset + piece.bytes.size();
      written = std::max(written, end);
      // From offset 0, the 32nd full piece reaches 8 MiB and starts the first write-back, which
      // only hastens the disk and promises no durability.
      if (written - written_back >= write_back_every) {
        ::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(written - written_back),
                          SYNC_FILE_RANGE_WRITE);
        written_back = written;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (!done) failure_ = done.error();
      piece.bytes.clear();
      spare_.push_back(std::move(piece.bytes));
    }
    changed_.notify_all();
  }
}

}  // namespace brindlet_update
