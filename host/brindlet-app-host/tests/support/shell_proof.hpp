// The shell's proof, made from a running host's launch file as the shell makes
// it, for tests that join the real host as its owner.
#pragma once

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_msp/hello.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace brindlet_app_host::test_support {

/// Over the instance, `nonce` and the WebTransport certificate's hash, keyed by
/// the file's secret.
inline brindlet_msp::AuthShell shell_auth_with_nonce(const nlohmann::json& launch, const std::string& nonce) {
  const auto secret = brindlet_admission::base64url_decode(launch.at("secret").get<std::string>());
  std::array<std::uint8_t, 32> key{};
  if (secret && secret->size() == key.size()) std::copy(secret->begin(), secret->end(), key.begin());
  const auto instance = launch.at("instance").get<std::string>();
  const auto tag = brindlet_admission::shell::tag(key, instance, nonce, launch.at("cert_sha256").get<std::string>());
  return brindlet_msp::AuthShell{instance, nonce, brindlet_admission::base64url_encode(tag)};
}

/// The same with a 16-byte nonce of its own (`seed` keeps the nonces of one test
/// apart).
inline brindlet_msp::AuthShell shell_auth(const nlohmann::json& launch, std::uint8_t seed = 0) {
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1 + seed * 31);
  return shell_auth_with_nonce(launch, brindlet_admission::base64url_encode(raw));
}

}  // namespace brindlet_app_host::test_support
