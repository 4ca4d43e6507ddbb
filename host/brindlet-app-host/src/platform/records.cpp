/*
 * Converts permissions and their states to and from the words used for them. Permission words come
 * from the model's table, indexed by the enum's value, so the enumerators must count up from 0 in
 * the table's order.
 */
#include "brindlet_app_host/platform/records.hpp"

#include <cstddef>

namespace brindlet_app_host::platform {

namespace {
constexpr const auto& permission_words = brindlet_model::EnumWords<Permission>::words;
}  // namespace

// The model's words are string literals, so each view ends in a NUL.
const char* permission_name(Permission p) noexcept {
  // A value outside the table gets the first word, so the result is never null.
  auto i = static_cast<std::size_t>(p);
  return i < permission_words.size() ? permission_words[i].data() : permission_words[0].data();
}

const char* permission_state_name(PermissionState s) noexcept {
  switch (s) {
    case PermissionState::allowed: return "allowed";
    case PermissionState::asked_on_use: return "asked_on_use";
    case PermissionState::grantable: return "grantable";
    case PermissionState::denied: return "denied";
    case PermissionState::reopen_needed: return "reopen_needed";
  }
  // Reached just for a value outside the enum; leaving out a default lets the compiler warn about
  // a new state.
  return "grantable";
}

std::optional<Permission> permission_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < permission_words.size(); ++i)
    if (name == permission_words[i]) return static_cast<Permission>(i);
  return std::nullopt;
}

}  // namespace brindlet_app_host::platform
