/*
 * Gives the diagnostic texts of a role and a refusal, with the refusal's code and message escaped
 * so that a quote inside them does not read as their end.
 */
#include "brindlet_pipeline/track_info.hpp"

#include <fmt/format.h>

#include "brindlet_pipeline/stage.hpp"

namespace brindlet_pipeline {

std::string_view role_name(Role role) noexcept {
  switch (role) {
    case Role::owner: return "Owner";
    case Role::player: return "Player";
    case Role::viewer: return "Viewer";
  }
  return "Unknown";
}

std::string Refusal::debug_text() const {
  return fmt::format("Refusal {{ code: {}, message: {} }}", brindlet_pipeline::quoted(code),
                     brindlet_pipeline::quoted(message));
}

}  // namespace brindlet_pipeline
