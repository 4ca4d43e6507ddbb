// Reading a recorded Annex B file, bounded in size.
#include <brindlet_enc_vt/annexb.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_enc_vt {
namespace {

std::string system_text(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.native(), std::strerror(error));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::filesystem::path& path) {
  // Non-blocking open so that a FIFO named by mistake cannot hang the worker; the
  // regular-file check below refuses it (and devices such as /dev/zero).
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(system_text(path, errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_text(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.native()));
  auto too_large = [&] { return std::unexpected(fmt::format("{}: file is larger than 512 MiB", path.native())); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return too_large();

  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The file may have grown since fstat: keep reading, within the cap.
      if (data.size() > kMaxFileBytes) return too_large();
      data.resize(std::min<std::size_t>(kMaxFileBytes + 1, data.size() + (64u << 10)));
    }
    const ssize_t n = ::read(file.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxFileBytes) return too_large();
  data.resize(have);
  return data;
}

}  // namespace

std::expected<FileIndex, std::string> build_index(const std::filesystem::path& path, std::uint32_t fps) {
  auto codec = codec_of_path(path);
  if (!codec) return std::unexpected(codec.error());
  auto data = read_bounded(path);
  if (!data) return std::unexpected(data.error());
  return index_bytes(path, *codec, std::move(*data), fps);
}

}  // namespace brindlet_enc_vt
