/*
 * Derives a person's 64-bit FNV-1a key from the first identifier present: account, then identity,
 * then guest id. The prefix is hashed first, so equal text under two kinds is not the same input.
 */
#include "brindlet_app_host/session/person_key.hpp"

namespace brindlet_app_host::session {

namespace {

void mix(std::uint64_t& hash, std::string_view text) noexcept {
  for (const char c : text) {
    // Where char is signed, a byte above 127 would otherwise sign-extend and flip the hash's upper
    // bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
}

void mix_lower(std::uint64_t& hash, std::string_view text) noexcept {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
}

bool present(std::optional<std::string_view> text) { return text && !text->empty(); }

}  // namespace

std::uint64_t fnv1a64(std::string_view prefix, std::string_view id) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  mix(hash, prefix);
  mix(hash, id);
  return hash;
}

std::optional<std::uint64_t> person_key(std::optional<std::string_view> account,
                                        std::optional<std::string_view> identity,
                                        std::optional<std::string_view> guest_id) noexcept {
  if (present(account)) return fnv1a64("cloud:", *account);
  // An empty string counts as absent. Only the identity ignores ASCII case, so "AB" and "ab" share
  // a key here but differ as accounts.
  if (present(identity)) {
    std::uint64_t hash = fnv1a64("cert:", "");
    mix_lower(hash, *identity);
    return hash;
  }
  if (present(guest_id)) return fnv1a64("guest:", *guest_id);
  return std::nullopt;
}

}  // namespace brindlet_app_host::session
