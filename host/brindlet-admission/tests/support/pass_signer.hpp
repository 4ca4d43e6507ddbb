// Passes for tests, signed the way the service signs them but by a tool that
// is not ours: `openssl pkeyutl -sign -rawin` with an Ed25519 key that
// `openssl genpkey` made. The gate's verification is then checked against an
// independent signer, not against itself.
#pragma once

#include "brindlet_admission/pass.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_admission::testing {

class PassSigner {
 public:
  /// A fresh key named `name` in a folder of its own.
  explicit PassSigner(std::string name = "k1");
  ~PassSigner();
  PassSigner(const PassSigner&) = delete;
  PassSigner& operator=(const PassSigner&) = delete;

  /// The key as the gate's pass-key table holds it.
  const PassKey& key() const { return key_; }

  /// The 64-byte signature of `message` by the openssl tool.
  std::string sign(std::string_view message) const;

  /// "pp1." + base64url(payload) + "." + base64url(signature over the first two).
  std::string pass_text(std::string_view payload_json) const;
  std::string pass(const nlohmann::json& claims) const { return pass_text(claims.dump()); }

 private:
  std::filesystem::path folder_;
  PassKey key_;
};

/// Valid claims of a friend's pass for `computer`, issued at `iat`, living 60 s.
nlohmann::json friend_claims(std::string_view id, std::string_view person, std::string_view computer,
                             std::int64_t iat, std::string_view key = "k1");
/// The same for an own device, optionally still waiting until `waiting_until`.
nlohmann::json own_device_claims(std::string_view id, std::string_view device, std::string_view computer,
                                 std::int64_t iat, std::optional<std::int64_t> waiting_until = std::nullopt,
                                 std::string_view key = "k1");
/// The same for a squad watcher of `share`.
nlohmann::json squad_claims(std::string_view id, std::string_view person, std::string_view squad,
                            std::string_view share, std::string_view computer, std::int64_t iat,
                            std::string_view key = "k1");

}  // namespace brindlet_admission::testing
