/*
 * Builds a PresentError of kind Import from a reason text.
 */
#pragma once

#include "brindlet_player_present/present_error.hpp"

namespace brindlet_player_present {

inline PresentError import_error(const char* reason) { return {PresentError::Kind::Import, reason}; }

}  // namespace brindlet_player_present
