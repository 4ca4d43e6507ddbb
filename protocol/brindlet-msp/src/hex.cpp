#include "brindlet_msp/hex.hpp"

#include "brindlet_msp/key_exchange.hpp"

namespace brindlet_msp::hex {

std::string encode(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // A pair that opens with "+" reads as one that opens with "0"; everything
  // else is the strict reader's rule.
  if (text.find('+') == std::string_view::npos) return relay::decode_hex(text);
  std::string unsigned_text(text);
  for (std::size_t i = 0; i < unsigned_text.size(); i += 2) {
    if (unsigned_text[i] == '+') unsigned_text[i] = '0';
  }
  return relay::decode_hex(unsigned_text);
}

}  // namespace brindlet_msp::hex
