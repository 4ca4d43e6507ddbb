// Ed25519 signing keys made at test time, and envelopes signed with them the
// way the release signing step signs: the context line, then the manifest.
#pragma once

#include "brindlet_update/manifest.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace update_test {

class Signer {
 public:
  /// A fresh key pair.
  Signer();
  ~Signer();
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;

  /// The public half, as a trusted key of this id.
  brindlet_update::TrustedKey trusted(std::string id) const;
  /// The public half as 64 lowercase hex digits.
  std::string public_hex() const;
  /// The signature of `signed_context` + `manifest`, as 128 hex digits.
  std::string sign_hex(std::string_view manifest) const;
  /// Writes the private key as unencrypted PKCS#8 PEM (mode 0600), for a
  /// signing step run as a program; throws on failure.
  void write_private_pem(const std::string& path) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

/// {"key":…,"manifest":…,"signature":…} with the manifest carried as a JSON string.
std::string envelope(std::string_view key_id, std::string_view manifest, std::string_view signature_hex);

}  // namespace update_test
