// The program builder behind `shader::build_program`, open to the tests so a
// broken source can show how failures are reported.
#pragma once

#include <brindlet_player_present/present_error.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brindlet_player_present::shader {

/// Compiles the two stage texts and links them as `build_program` does;
/// `label` names the pair in the logs.
std::expected<unsigned, PresentError> link_sources(const std::string& vertex, const std::string& fragment,
                                                   std::string_view label);

}  // namespace brindlet_player_present::shader
