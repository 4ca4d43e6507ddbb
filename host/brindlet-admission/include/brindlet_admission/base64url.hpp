// The text form of every key, nonce, identifier, secret and tag the gate reads or
// writes: RFC 4648's URL-safe alphabet, never padded, read strictly, so that a
// value has exactly one text and a text compared byte for byte names one value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_admission {

/// The bytes in base64url without padding: 4 characters per 3 bytes, plus 2 for a
/// last single byte or 3 for a last pair (32 bytes give 43 characters).
std::string base64url_encode(std::span<const std::uint8_t> bytes);

/// The bytes of an unpadded base64url text, or nothing when the text is not one:
/// a length leaving 1 when divided by 4, any character outside the alphabet ("=",
/// "+", "/" and white space included), or a last character whose unused low bits
/// are not zero. An empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace brindlet_admission
