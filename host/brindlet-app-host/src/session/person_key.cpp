#include "brindlet_app_host/session/person_key.hpp"

namespace brindlet_app_host::session {

namespace {

void mix(std::uint64_t& hash, std::string_view text) noexcept {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::uint64_t fnv1a64(std::string_view prefix, std::string_view id) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  mix(hash, prefix);
  mix(hash, id);
  return hash;
}

std::optional<std::uint64_t> person_key(const std::optional<std::string>& account,
                                        const std::optional<std::string>& identity,
                                        const std::optional<std::string>& guest_id) {
  if (present(account)) return fnv1a64("cloud:", *account);
  if (present(identity)) {
    std::string lower = *identity;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return fnv1a64("cert:", lower);
  }
  if (present(guest_id)) return fnv1a64("guest:", *guest_id);
  return std::nullopt;
}

}  // namespace brindlet_app_host::session
