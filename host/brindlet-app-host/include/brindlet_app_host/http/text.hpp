// Small text helpers shared by the page server and the HTTP client: both read
// heads that arrive as raw bytes from the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::http {

/// `bytes` as UTF-8, each invalid sequence (a maximal ill-formed subpart)
/// replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

/// True for the code points with the Unicode White_Space property (tab, line
/// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

/// Valid UTF-8 `text` split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_space(std::string_view text);

/// Valid UTF-8 `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

/// Every byte other than the ASCII letters and digits and "-", ".", "_", "~"
/// written as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

/// True when `text` holds a carriage return or a line feed.
bool has_line_break(std::string_view text);

/// ASCII lower case of `text`; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace brindlet_app_host::http
