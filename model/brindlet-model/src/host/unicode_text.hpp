// Small UTF-8 text helpers for the Join field and the setting texts: Unicode white
// space at either end, counting scalar values, finding control characters. Invalid
// UTF-8 bytes (overlong forms and surrogates included) are taken as single non-space
// characters, never skipped or read past.
#pragma once

#include <cstddef>
#include <string_view>

namespace brindlet_model::unicode_text {

/// The byte length of the white-space character (Unicode White_Space) starting at
/// `pos`, or 0 when the character there is not white space.
[[nodiscard]] std::size_t space_at(std::string_view text, std::size_t pos) noexcept;

/// The byte length of the white-space character ending just before `end`, or 0.
[[nodiscard]] std::size_t space_before(std::string_view text, std::size_t end) noexcept;

/// `text` without Unicode white space at both ends.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

/// The number of Unicode scalar values (an invalid byte counts as one).
[[nodiscard]] std::size_t count_chars(std::string_view text) noexcept;

/// Whether `text` holds a control character: U+0000 to U+001F or U+007F to U+009F.
[[nodiscard]] bool has_control(std::string_view text) noexcept;

}  // namespace brindlet_model::unicode_text
