/*
 * Converts between bytes and hex text, and reads the list of trusted keys, one per line.
 * `parse_trusted_keys` cuts each line at `#`, splits the rest into fields and passes the second
 * through `hex_decode`. The first bad line ends the read with its number, so a caller gets either
 * the list or one error.
 */
#include "brindlet_update/manifest.hpp"

#include "text.hpp"

#include <algorithm>

namespace brindlet_update {

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

// Refusing an odd length first also keeps `text[i + 1]` inside the text. Empty text gives an empty
// vector, so callers check for the length they need.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = text[i] == '+' ? 0 : text::hex_digit(text[i]);
    const int lo = text::hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::expected<std::vector<TrustedKey>, std::string> parse_trusted_keys(std::string_view text,
                                                                       std::string_view channel) {
  std::vector<TrustedKey> keys;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline == std::string_view::npos ? newline : newline - start);
    // A start past the end stops the loop after a last line without a newline; text that ends in a
    // newline gets one more, empty round.
    start = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";

    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trimmed(line);
    if (line.empty()) continue;
    const auto fields = text::words(line);
    if (fields.size() < 2) return std::unexpected(where + "<id> <hex key> [channel]");
    if (fields.size() > 3 || (fields.size() == 3 && fields[2] != "preview" && fields[2] != "release")) {
      return std::unexpected(where + "<id> <hex key> [preview|release]");
    }
    const auto key = hex_decode(fields[1]);
    if (!key || key->size() != 32) return std::unexpected(where + "the key is 32 bytes of hex");
    if (!std::ranges::all_of(fields[0], is_id_char)) {
      return std::unexpected(where + "an id is letters, digits, '-', '_', '.'");
    }
    // Stands after the checks, so a malformed line is refused even when it names another channel.
    // A key without a channel is kept whichever channel is asked for.
    if (fields.size() == 3 && fields[2] != channel) continue;
    TrustedKey trusted{.id = std::string(fields[0])};
    std::ranges::copy(*key, trusted.key.begin());
    keys.push_back(std::move(trusted));
  }
  return keys;
}

}  // namespace brindlet_update
