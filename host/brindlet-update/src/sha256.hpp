// A running SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace brindlet_update {

/// One running SHA-256.
class Sha256 {
 public:
  Sha256();
  void restart();
  void feed(std::span<const std::uint8_t> bytes);
  /// The digest as 64 lowercase hex digits; the state is used up.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace brindlet_update
