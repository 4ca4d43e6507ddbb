/*
 * Keeps one OpenSSL digest context for the object's life: the constructor starts it, feed adds
 * bytes in order, and hex finishes it, so restart must come before another message.
 */
#include "sha256.hpp"

#include "brindlet_update/manifest.hpp"

namespace brindlet_update {

Sha256::Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { restart(); }
void Sha256::restart() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
void Sha256::feed(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}
std::string Sha256::hex() {
  std::uint8_t out[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), out, &length);
  return hex_encode({out, length});
}

}  // namespace brindlet_update
