/*
 * Exchanges the clipboard through files in a folder: copies are picked up from "copy", and
 * received items are left in "received". changed() compares the serial in the header of "copy"
 * with the last one seen and, if it differs, checks the payload and keeps it in item_, which
 * read() then hands out once. write() goes the other way and does not touch that state.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brindlet_pipeline/clipboard.hpp"

namespace brindlet_pipeline {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// A descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `n` bytes, retrying short reads; the count read or the errno.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // End of file: the caller sees it as a count smaller than `n`.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// One write may take only part of the data, so this continues from where it stopped until nothing
// is left.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::expected<ClipChange, std::string> ScratchStore::changed() {
  Fd file;
  // O_NOFOLLOW makes a symbolic link at this name an error, while a missing file just means no
  // change.
  file.fd = ::open((folder_ / "copy").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) {
    if (errno == ENOENT) return ClipChange::unchanged;
    return std::unexpected(system_text(errno));
  }
  std::uint8_t header[10];
  auto got = read_up_to(file.fd, header, sizeof header);
  if (!got) return std::unexpected(system_text(got.error()));
  if (*got < sizeof header) return std::unexpected(std::string("The scratch clipboard file is shorter than its header."));
  std::uint64_t serial = 0;
  // The serial is little-endian: header bytes 1, 2 and then six zeros give 2 * 256 + 1 = 513.
  for (int k = 7; k >= 0; --k) serial = serial << 8 | header[k];
  if (serial_ && *serial_ == serial) return ClipChange::unchanged;
  // Stored before the checks below, so a bad file is reported once and then counts as unchanged
  // until its serial differs.
  serial_ = serial;
  item_.reset();
  if (header[8] != 0) return ClipChange::changed;
  const std::uint8_t format = header[9];
  if (format < 1 || format > 5) return std::unexpected(std::string("Scratch clipboard format is invalid."));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_text(errno));
  // The file size includes the ten header bytes; a file of exactly 10 bytes has an empty payload.
  const std::uint64_t size = st.st_size > 10 ? static_cast<std::uint64_t>(st.st_size) - 10 : 0;
  if (size > clip_item_limit) return std::unexpected(std::string("Scratch clipboard size is invalid."));
  // One byte more than the file holds, to notice a file that grew meanwhile; then
  // at most one byte over the limit.
  std::vector<std::uint8_t> bytes(size + 1);
  auto payload = read_up_to(file.fd, bytes.data(), bytes.size());
  if (!payload) return std::unexpected(system_text(payload.error()));
  std::size_t total = *payload;
  if (total == bytes.size() && total <= clip_item_limit) {
    bytes.resize(clip_item_limit + 1);
    auto more = read_up_to(file.fd, bytes.data() + total, bytes.size() - total);
    if (!more) return std::unexpected(system_text(more.error()));
    total += *more;
  }
  if (total > clip_item_limit) return std::unexpected(std::string("Scratch clipboard size is invalid."));
  // Cuts off the spare bytes that were only there to detect growth.
  bytes.resize(total);
  const auto f = static_cast<ClipFormat>(format);
  if (f == ClipFormat::rich) {
    // Unpacked only to check it; the item keeps the packed bytes.
    if (auto parts = unpack_rich(bytes); !parts) {
      return std::unexpected("Invalid scratch rich text: " + std::string(clip_error_name(parts.error())));
    }
  }
  item_ = ClipItem{f, std::move(bytes)};
  return ClipChange::changed;
}

std::optional<ClipItem> ScratchStore::read() {
  std::optional<ClipItem> out = std::move(item_);
  item_.reset();
  return out;
}

// Writes one format byte and then the content under a temporary name. The rename comes last, so a
// reader of "received" finds either the previous item or the complete new one.
std::expected<void, std::string> ScratchStore::write(const ClipItem& item) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  const std::filesystem::path pending = folder_ / "received.pending";
  ::unlink(pending.c_str());  // a leftover (or a link planted there) is removed, never followed
  Fd file;
  // O_EXCL fails if the name has come back since the unlink.
  file.fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd < 0) return std::unexpected(system_text(errno));
  if (::fchmod(file.fd, 0600) != 0) return std::unexpected(system_text(errno));  // whatever the umask
  const std::uint8_t format = static_cast<std::uint8_t>(item.format);
  if (auto w = write_all(file.fd, &format, 1); !w) return w;
  if (auto w = write_all(file.fd, item.bytes.data(), item.bytes.size()); !w) return w;
  if (::rename(pending.c_str(), (folder_ / "received").c_str()) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace brindlet_pipeline
