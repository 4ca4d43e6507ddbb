#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

const char* permission_name(Permission p) noexcept {
  switch (p) {
    case Permission::screen_recording: return "screen_recording";
    case Permission::accessibility: return "accessibility";
    case Permission::system_audio: return "system_audio";
    case Permission::microphone: return "microphone";
  }
  return "screen_recording";
}

const char* permission_state_name(PermissionState s) noexcept {
  switch (s) {
    case PermissionState::allowed: return "allowed";
    case PermissionState::asked_on_use: return "asked_on_use";
    case PermissionState::grantable: return "grantable";
    case PermissionState::denied: return "denied";
    case PermissionState::reopen_needed: return "reopen_needed";
  }
  return "grantable";
}

std::optional<Permission> permission_from_name(std::string_view name) noexcept {
  for (auto p : {Permission::screen_recording, Permission::accessibility, Permission::system_audio,
                 Permission::microphone})
    if (name == permission_name(p)) return p;
  return std::nullopt;
}

}  // namespace brindlet_app_host::platform
