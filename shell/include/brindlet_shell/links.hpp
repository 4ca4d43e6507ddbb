// The product's own links: the one rule that decides whether a text is a
// `brindlet:` link, and the normal form in which the shell passes it on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_shell::links {

/// Longest link accepted, in bytes, after the surrounding white space is gone.
inline constexpr std::size_t max_link_bytes = 4096;

/// The link `text` stands for, or none. Unicode white space at both ends is
/// removed; what remains must be valid UTF-8 of at most `max_link_bytes` bytes
/// without control characters (below U+0020, U+007F to U+009F), begin with the
/// scheme "brindlet" in any ASCII letter case followed by ":", and have at least
/// one character other than "/" after that ":". The result is "brindlet:" in
/// lower case followed by the rest unchanged. Pure; callers log a link only as
/// its length.
[[nodiscard]] std::optional<std::string> link_of(std::string_view text);

}  // namespace brindlet_shell::links
