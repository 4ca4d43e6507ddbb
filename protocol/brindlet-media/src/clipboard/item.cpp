/*
 * Checks, packs and unpacks the rich form of a clipboard item, and names the reasons for refusing
 * one. A rich item is one byte for the inner format, four bytes for the text length (lowest
 * first), the text as UTF-8, then the document. Packing and unpacking apply the same size and
 * UTF-8 rules.
 */
#include <cstring>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {

std::string_view reject_name(ClipReject reason) noexcept {
  switch (reason) {
    case ClipReject::Malformed: return "Malformed";
    case ClipReject::Format: return "Format";
    case ClipReject::Size: return "Size";
    case ClipReject::Rate: return "Rate";
    case ClipReject::Stale: return "Stale";
    case ClipReject::Order: return "Order";
  }
  return "Malformed";
}

bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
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
    // All `n` continuation bytes must lie inside the data: a three-byte sequence (n = 2) with two
    // bytes left is cut off.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    // Indexed by `n`, the smallest code point that needs that many continuation bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong; surrogates are refused too.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::expected<RichParts, ClipReject> unpack_rich(std::span<const std::uint8_t> bytes) {
  // Five bytes of header and at least one of the document.
  if (bytes.size() < 6 || bytes.size() > max_item) return std::unexpected(ClipReject::Malformed);
  if (bytes[0] != 2 && bytes[0] != 3) return std::unexpected(ClipReject::Format);
  const std::uint64_t n = std::uint64_t{bytes[1]} | std::uint64_t{bytes[2]} << 8 | std::uint64_t{bytes[3]} << 16 |
                          std::uint64_t{bytes[4]} << 24;
  // In 64 bits the sum cannot wrap. Of 10 bytes, n = 4 leaves one for the document; n = 5 leaves
  // none and is refused.
  if (n + 5 >= bytes.size()) return std::unexpected(ClipReject::Malformed);
  const auto text = bytes.subspan(5, static_cast<std::size_t>(n));
  if (!valid_utf8(text)) return std::unexpected(ClipReject::Malformed);
  return RichParts{static_cast<ClipFormat>(bytes[0]),
                   std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                   bytes.subspan(5 + static_cast<std::size_t>(n))};
}

std::expected<ClipItem, ClipReject> ClipItem::pack_rich(ClipFormat inner, std::string_view text,
                                                        std::span<const std::uint8_t> rest) {
  // Each part is bounded first, so the sum below cannot overflow.
  if (rest.empty() || text.size() > max_item || rest.size() > max_item || text.size() + rest.size() + 5 > max_item) {
    return std::unexpected(ClipReject::Size);
  }
  if (!valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return std::unexpected(ClipReject::Malformed);
  }
  ClipItem item{ClipFormat::Rich, std::vector<std::uint8_t>(5 + text.size() + rest.size())};
  std::uint8_t* p = item.data.data();
  // `inner` is not checked here; `unpack_rich` takes only 2 and 3, so callers must pass one of
  // those.
  p[0] = static_cast<std::uint8_t>(inner);
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int k = 0; k < 4; ++k) p[1 + k] = static_cast<std::uint8_t>(n >> (8 * k));
  if (!text.empty()) std::memcpy(p + 5, text.data(), text.size());
  std::memcpy(p + 5 + text.size(), rest.data(), rest.size());
  return item;
}

}  // namespace brindlet_media::clipboard
