// Hexadecimal text as the Player reads and writes it. `encode` is the one
// writer of the project (`encode_hex`). `decode` is the Player's lenient reader
// of the host's key answer; the host's own reader (`relay::decode_hex`) stays
// strict.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_msp::hex {

// Each byte as two lowercase digits, in order.
std::string encode(std::span<const std::uint8_t> bytes);

// Each pair of characters read as a base-16 number of one byte, either letter
// case; a pair may begin with "+" ("+f" reads 15). Nothing for an odd length,
// a byte above 127 anywhere, or a pair that does not read.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace brindlet_msp::hex
