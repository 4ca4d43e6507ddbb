// The shell's launch-file reader over any bytes: never a crash; a door it
// accepts passes its own checks again when written back unchanged, and a
// refusal always says why.
#include "brindlet_shell/door.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::door;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto door = parse(bytes);
  if (!door) {
    if (door.error().kind != DoorProblem::Kind::Unusable || door.error().reason.empty()) std::abort();
    return 0;
  }
  if (door->v != 1 || door->instance.empty() || door->instance.size() > 128 || door->secret.empty()) std::abort();
  if (!is_loopback_url(door->url) || door->cert_sha256.size() != 64) std::abort();
  nlohmann::json again{{"v", door->v},           {"url", door->url},           {"cert_sha256", door->cert_sha256},
                       {"secret", door->secret}, {"instance", door->instance}};
  if (door->pid) again["pid"] = *door->pid;
  if (door->native) again["native"] = *door->native;
  if (door->native_cert_sha256) again["native_cert_sha256"] = *door->native_cert_sha256;
  const auto reread = parse(again.dump());
  if (!reread || *reread != *door) std::abort();
  // The proof is made from any accepted door without a crash.
  std::array<std::uint8_t, 16> nonce{};
  (void)shell_auth_with(*door, nonce);
  return 0;
}
