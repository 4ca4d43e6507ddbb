#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {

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
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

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

// The copy file's sequence number, u64 little-endian.
std::uint64_t sequence_of(const std::uint8_t* p) {
  std::uint64_t sequence = 0;
  for (int k = 7; k >= 0; --k) sequence = sequence << 8 | p[k];
  return sequence;
}

}  // namespace

std::expected<bool, std::string> ScratchStore::changed() {
  Fd file;
  file.fd = ::open((folder_ / "copy").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(system_text(errno));
  }
  std::uint8_t header[10];
  auto got = read_up_to(file.fd, header, sizeof header);
  if (!got) return std::unexpected(system_text(got.error()));
  if (*got < sizeof header) return std::unexpected(std::string("The scratch clipboard file is shorter than its header."));
  const std::uint64_t sequence = sequence_of(header);
  if (seen_ && *seen_ == sequence) return false;
  seen_ = sequence;
  waiting_.reset();
  if (header[8] != 0) return true;
  const std::uint8_t format = header[9];
  if (!is_format(format)) return std::unexpected(std::string("Scratch clipboard format is invalid."));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_text(errno));
  const std::uint64_t size = st.st_size > 10 ? static_cast<std::uint64_t>(st.st_size) - 10 : 0;
  if (size > max_item) return std::unexpected(std::string("Scratch clipboard size is invalid."));
  // One byte more than the file holds, to notice a file that grew meanwhile; then
  // at most one byte over the limit.
  std::vector<std::uint8_t> bytes(size + 1);
  auto payload = read_up_to(file.fd, bytes.data(), bytes.size());
  if (!payload) return std::unexpected(system_text(payload.error()));
  std::size_t total = *payload;
  if (total == bytes.size() && total <= max_item) {
    bytes.resize(max_item + 1);
    auto more = read_up_to(file.fd, bytes.data() + total, bytes.size() - total);
    if (!more) return std::unexpected(system_text(more.error()));
    total += *more;
  }
  if (total > max_item) return std::unexpected(std::string("Scratch clipboard size is invalid."));
  bytes.resize(total);
  const auto f = static_cast<ClipFormat>(format);
  if (f == ClipFormat::Rich) {
    if (auto parts = unpack_rich(bytes); !parts) {
      return std::unexpected("Invalid scratch rich text: " + std::string(reject_name(parts.error())));
    }
  }
  // An empty item does not exist: a copy of nothing is a change with nothing to share.
  if (!bytes.empty()) waiting_ = ClipItem{f, std::move(bytes)};
  return true;
}

std::expected<std::optional<ClipItem>, std::string> ScratchStore::read() {
  std::optional<ClipItem> out = std::move(waiting_);
  waiting_.reset();
  return out;
}

std::expected<void, std::string> ScratchStore::write(ClipItem item) {
  // Made with its parents; every folder made here is private to the user.
  std::filesystem::path made;
  for (const auto& part : folder_) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  }
  const std::filesystem::path pending = folder_ / "received.pending";
  ::unlink(pending.c_str());  // a leftover (or a link planted there) is removed, never followed
  Fd file;
  file.fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd < 0) return std::unexpected(system_text(errno));
  if (::fchmod(file.fd, 0600) != 0) return std::unexpected(system_text(errno));  // whatever the umask
  const std::uint8_t format = static_cast<std::uint8_t>(item.format);
  if (auto w = write_all(file.fd, &format, 1); !w) return w;
  if (auto w = write_all(file.fd, item.data.data(), item.data.size()); !w) return w;
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return std::unexpected(system_text(errno));
  }
  file.fd = -1;
  if (::rename(pending.c_str(), (folder_ / "received").c_str()) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::unique_ptr<ClipboardStore> open_store() {
  const char* folder = std::getenv("BRINDLET_CLIPBOARD_SCRATCH");
  if (!folder || !*folder) return std::make_unique<MemoryStore>();
  const std::filesystem::path path(folder);
  // A copy file left from before is not a change: its sequence counts as seen.
  std::optional<std::uint64_t> seen;
  Fd file;
  file.fd = ::open((path / "copy").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd >= 0) {
    std::uint8_t head[8];
    if (auto got = read_up_to(file.fd, head, sizeof head); got && *got == sizeof head) {
      seen = sequence_of(head);
    }
  }
  return std::make_unique<ScratchStore>(path, seen);
}

}  // namespace brindlet_media::clipboard
