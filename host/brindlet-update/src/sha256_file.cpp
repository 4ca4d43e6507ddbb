/*
 * Hashes a file through Sha256 in pieces of 256 KiB, so memory use does not grow with the file.
 */
#include "brindlet_update/files.hpp"

#include "posix_file.hpp"
#include "sha256.hpp"

#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brindlet_update {

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path) {
  posix::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(posix::last_error());
  Sha256 digest;
  std::vector<std::uint8_t> piece(256 * 1024);
  while (true) {
    const ssize_t n = ::read(file.get(), piece.data(), piece.size());
    if (n < 0) {
      // A signal broke the read off before it gave any data, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(posix::last_error());
    }
    if (n == 0) break;
    digest.feed({piece.data(), static_cast<std::size_t>(n)});
  }
  return digest.hex();
}

}  // namespace brindlet_update
