/*
 * Packs a clipboard text and a second representation of the same item into one byte block, and
 * takes such a block apart again. The block is one format byte, the text length as four bytes with
 * the lowest first, the text, then the other bytes up to the end. Unpacking checks the format, the
 * length and the text's UTF-8 before it copies anything out.
 */
#include <cstring>

#include "brindlet_pipeline/clipboard.hpp"

namespace brindlet_pipeline {

std::string_view clip_error_name(ClipErrorKind kind) noexcept {
  switch (kind) {
    case ClipErrorKind::Malformed: return "Malformed";
    case ClipErrorKind::Format: return "Format";
    case ClipErrorKind::Size: return "Size";
    case ClipErrorKind::Rate: return "Rate";
    case ClipErrorKind::Stale: return "Stale";
    case ClipErrorKind::Order: return "Order";
  }
  // Reached only by a value outside the cases above.
  return "Malformed";
}

namespace {

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 1;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 2;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n more bytes after it; i < s.size() keeps the subtraction from wrapping.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    // Smallest code point for each continuation count, so overlong forms fail: C0 80 decodes to 0,
    // below 0x80.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> pack_rich(std::string_view text, ClipFormat other, std::span<const std::uint8_t> other_bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + text.size() + other_bytes.size());
  out.push_back(static_cast<std::uint8_t>(other));
  const auto n = static_cast<std::uint32_t>(text.size());
  // A text of 300 bytes gives 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), other_bytes.begin(), other_bytes.end());
  return out;
}

std::expected<RichParts, ClipErrorKind> unpack_rich(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 5) return std::unexpected(ClipErrorKind::Malformed);
  if (bytes[0] != 2 && bytes[0] != 3) return std::unexpected(ClipErrorKind::Format);
  const std::uint32_t n = std::uint32_t{bytes[1]} | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]} << 16 |
                          std::uint32_t{bytes[4]} << 24;
  // The size check above keeps this subtraction from wrapping; n equal to the remainder passes and
  // leaves other_bytes empty.
  if (n > bytes.size() - 5) return std::unexpected(ClipErrorKind::Malformed);
  const auto text = bytes.subspan(5, n);
  if (!valid_utf8(text)) return std::unexpected(ClipErrorKind::Malformed);
  RichParts parts;
  parts.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  parts.other = static_cast<ClipFormat>(bytes[0]);
  const auto rest = bytes.subspan(5 + n);
  parts.other_bytes.assign(rest.begin(), rest.end());
  return parts;
}

}  // namespace brindlet_pipeline
