// restart.json as a host that handed out a view link leaves it for the host
// that replaces it: hosting open to everyone and the living link kept whole
// (its id, the SHA-256 of its secret text, an hour to live, four viewers, any
// reach). A test writes it into the data folder before the program starts.
#pragma once

#include "brindlet_app_host/restart.hpp"

#include <openssl/sha.h>

#include <optional>
#include <string>

namespace brindlet_app_host::test_support {

/// The record's bytes, or none when the clocks cannot be read.
inline std::optional<std::string> restart_record_with_link(const std::string& id, const std::string& secret) {
  const auto clocks = restart::clocks_now();
  if (!clocks) return std::nullopt;
  restart::KeptLink kept;
  kept.id = id;
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), kept.secret_hash.data());
  kept.expires_at = clocks->wall_ms + 3'600'000;
  kept.max_viewers = 4;
  kept.reach = restart::ReachMode::Anywhere;
  kept.address = "http://127.0.0.1:48300/v/" + id + ".0000000000000000#" + secret;
  return restart::render_record(restart::Scope::Everyone, std::string(32, 'e'), *clocks, kept);
}

}  // namespace brindlet_app_host::test_support
