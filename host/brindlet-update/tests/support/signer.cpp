/*
 * Makes an Ed25519 key pair with OpenSSL, signs manifests with it and packs the result into an
 * envelope. The text given to sign_hex and to envelope must be the same byte for byte, or the
 * signature does not match. envelope itself checks nothing, so a test can pair a manifest with a
 * stranger's signature.
 */
#include "support/signer.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

namespace update_test {

// Defined here to keep OpenSSL out of the header. The destructor and the moves are defaulted below
// it because unique_ptr needs the complete type to delete.
struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->pkey == nullptr) throw std::runtime_error("ed25519 key generation failed");
}
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;

brindlet_update::TrustedKey Signer::trusted(std::string id) const {
  brindlet_update::TrustedKey out{.id = std::move(id)};
  // Goes in as the room available and comes back as the bytes written.
  std::size_t len = out.key.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, out.key.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key not readable");
  }
  return out;
}

std::string Signer::public_hex() const { return brindlet_update::hex_encode(trusted("k").key); }

std::string Signer::sign_hex(std::string_view manifest) const {
  std::string message(brindlet_update::signed_context);
  message.append(manifest);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> signature(64);
  std::size_t len = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Freed before the check so that the throw does not leak it; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("ed25519 signing failed");
  return brindlet_update::hex_encode(signature);
}

void Signer::write_private_pem(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), 0600);
  const bool ok = PEM_write_PrivateKey(f, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even when the write failed, and
  // it also reports buffered bytes that did not reach the disk.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::string envelope(std::string_view key_id, std::string_view manifest, std::string_view signature_hex) {
  nlohmann::ordered_json e;
  e["key"] = key_id;
  e["manifest"] = manifest;
  e["signature"] = signature_hex;
  return e.dump();
}

}  // namespace update_test
