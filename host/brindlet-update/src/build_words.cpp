/*
 * Hands out the words fixed at build time as views, and chooses the trusted-key text: the built-in
 * one, unless an environment variable names a file to read instead.
 */
#include "brindlet_update/manifest.hpp"
#include "brindlet_update/task.hpp"

#include "brindlet_update_build_keys.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace brindlet_update {

std::string_view program_version() { return BRINDLET_UPDATE_VERSION; }

std::string_view build_channel() { return BRINDLET_UPDATE_CHANNEL; }

std::string_view platform_word() { return BRINDLET_UPDATE_PLATFORM; }

std::string_view default_update_base() { return BRINDLET_UPDATE_BASE; }

std::string_view builtin_key_text() { return build::key_text; }

std::expected<std::string, std::string> trusted_key_text() {
  const char* path = std::getenv("BRINDLET_UPDATE_KEYS");
  // An empty variable counts as unset. A named file replaces the built-in keys, and failing to
  // read it is an error, not a return to them.
  if (path == nullptr || *path == '\0') return std::string(builtin_key_text());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("BRINDLET_UPDATE_KEYS: " + std::string(path) + ": " + std::strerror(errno));
  }
  // A key list is a few lines; anything near this size is not one.
  constexpr std::size_t limit = 1 << 20;
  // One byte beyond the limit tells a full file from an oversized one: 1,048,576 bytes pass,
  // 1,048,577 do not.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::unexpected("BRINDLET_UPDATE_KEYS: " + std::string(path) + ": read failed");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) {
    return std::unexpected("BRINDLET_UPDATE_KEYS: " + std::string(path) + ": larger than 1 MiB");
  }
  return text;
}

}  // namespace brindlet_update
