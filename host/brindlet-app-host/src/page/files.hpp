// Reading one file of the page folder without ever leaving it, in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace brindlet_app_host::page {

/// Why a page file could not be opened or read.
enum class FileFailure {
  /// Missing, not a regular file, unreadable, or reached only by leaving the
  /// folder: the answer is "not here".
  not_here,
  /// The system ran short of descriptors or memory: the file may be there.
  shortage,
};

/// An open regular file of the page folder and its size when it was opened.
/// Closed when the last holder lets go.
class PageFile {
 public:
  PageFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  /// The size the answer announces; bytes the file gains later are not sent.
  std::uint64_t size() const { return size_; }

  /// Reads up to `into.size()` bytes at `offset`; 0 at the end of the file.
  /// Blocking: runs on the blocking pool.
  std::expected<std::size_t, FileFailure> read_at(std::uint64_t offset, std::span<char> into) const;

 private:
  int fd_;
  std::uint64_t size_;
};

/// Opens the regular file at `relative` inside `folder` without following any
/// step out of it (through ".." or a symbolic link pointing out). Blocking: runs
/// on the blocking pool.
std::expected<std::shared_ptr<const PageFile>, FileFailure> open_page_file(
    const std::filesystem::path& folder, const std::string& relative);

}  // namespace brindlet_app_host::page
