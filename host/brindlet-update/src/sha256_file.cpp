#include "brindlet_update/files.hpp"
#include "brindlet_update/manifest.hpp"

#include "posix_file.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brindlet_update {

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path) {
  posix::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(posix::last_error());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError{0, "SHA-256 is not available"});
  }
  std::vector<std::uint8_t> piece(256 * 1024);
  while (true) {
    const ssize_t n = ::read(file.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::last_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), piece.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t out[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  return hex_encode({out, length});
}

}  // namespace brindlet_update
