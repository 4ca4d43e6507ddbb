// UTF-8 well-formedness, shared by the readers of outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlet_update::utf8 {

/// The length of the well-formed UTF-8 sequence at the start of `s` (no
/// overlong forms, no surrogates, nothing above U+10FFFF), or 0; `code_point`
/// receives its value.
std::size_t sequence(std::string_view s, std::uint32_t& code_point);

/// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append(std::string& out, std::uint32_t cp);

/// `s` with every byte that does not begin a well-formed sequence replaced by
/// U+FFFD.
std::string lossy(std::string_view s);

}  // namespace brindlet_update::utf8
