// Texts as the debug forms of log lines show them: in double quotes, with
// quotes, backslashes, line feeds, carriage returns, tabs and NUL escaped
// ("\"", "\\", "\n", "\r", "\t", "\0") and other control characters written
// as "\u{1b}". Host and Player log the same way.
#pragma once

#include <string>
#include <string_view>

namespace brindlet_msp {

/// `text` quoted and escaped as above; bytes of 0x80 and up pass unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace brindlet_msp
