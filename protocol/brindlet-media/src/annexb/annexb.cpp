// Walking the NAL units of an Annex B access unit.
#include "brindlet_media/annexb.hpp"

#include <fmt/format.h>

#include <cstring>

namespace brindlet_media::annexb {

namespace {

// 32 bytes as one vector: an AVX2 register where the processor has one, else
// pairs of SSE2 (or NEON) registers.
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));
using Words32 = std::uint64_t __attribute__((vector_size(32)));

constexpr std::size_t kBlock = 128;

// On x86-64 the search is built twice, for AVX2 and for the baseline, and the
// loader picks one for the processor; elsewhere the baseline alone.
#if defined(__x86_64__) && defined(__linux__)
#define BRINDLET_SEARCH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BRINDLET_SEARCH_CLONES
#endif

struct Scan {
  std::size_t code;  // position of the start code found, or the end of the data
  std::size_t end;   // the end of the bytes before it, trailing zeros cut
  bool copied;       // the bytes from `from` to `end` went to the destination
};

// Finds the first start code at or after `from` and, when `out` is given and they
// fit in `room` bytes, copies the bytes from `from` up to it (less trailing zeros)
// there on the way, so that a conversion reads the unit once.
//
// A start code needs two zero bytes in a row, which entropy-coded data (escaped
// against start codes) almost never has: blocks without such a pair are passed
// over (and copied) whole, 128 bytes at a time. In a block with one, the walk
// looks at the byte at p + 2: a zero may be the middle or the start of a code
// (step one byte); a 01 after two zeros is the code; anything else rules out
// codes starting at p, p + 1 and p + 2 (step three).
BRINDLET_SEARCH_CLONES Scan scan(const std::uint8_t* d, std::size_t size, std::size_t from, std::uint8_t* out,
                              std::size_t room) {
  if (from > size) from = size;
  std::size_t p = from;
  std::size_t code = size;
  std::size_t copied = from;  // bytes before this position are in `out`
  bool copying = out != nullptr;
  const Bytes32 zero = {};
  while (code == size && p + 2 < size) {
    while (p + kBlock + 1 <= size) {
      Bytes32 a, a1, b, b1, c, c1, e, e1;
      std::memcpy(&a, d + p, 32);
      std::memcpy(&a1, d + p + 1, 32);
      std::memcpy(&b, d + p + 32, 32);
      std::memcpy(&b1, d + p + 33, 32);
      std::memcpy(&c, d + p + 64, 32);
      std::memcpy(&c1, d + p + 65, 32);
      std::memcpy(&e, d + p + 96, 32);
      std::memcpy(&e1, d + p + 97, 32);
      // Two bytes in a row are both zero where the larger of the two is zero; the
      // smallest of those maxima over the block is zero where any pair is.
      const Bytes32 ma = a > a1 ? a : a1, mb = b > b1 ? b : b1, mc = c > c1 ? c : c1, me = e > e1 ? e : e1;
      const Bytes32 mab = ma < mb ? ma : mb, mce = mc < me ? mc : me;
      const Words32 words = reinterpret_cast<Words32>((mab < mce ? mab : mce) == zero);
      if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
      if (copying) {
        if (p + kBlock - from > room) {
          copying = false;
        } else {
          if (copied < p) std::memcpy(out + (copied - from), d + copied, p - copied);
          std::memcpy(out + (p - from), &a, 32);
          std::memcpy(out + (p - from) + 32, &b, 32);
          std::memcpy(out + (p - from) + 64, &c, 32);
          std::memcpy(out + (p - from) + 96, &e, 32);
          copied = p + kBlock;
        }
      }
      p += kBlock;
    }
    const std::size_t limit = p + kBlock < size ? p + kBlock : size;
    while (p < limit && p + 2 < size) {
      const std::uint8_t c = d[p + 2];
      if (c > 1) {
        p += 3;
      } else if (c == 0) {
        p += 1;
      } else if (d[p] == 0 && d[p + 1] == 0) {
        code = p;
        break;
      } else {
        p += 3;
      }
    }
  }
  // A block copied whole never holds a trailing zero (a zero there is followed by
  // a non-zero byte, or the pair would have stopped the block), so the bytes cut
  // here were never copied.
  std::size_t end = code;
  while (end > from && d[end - 1] == 0) --end;
  if (copying && end - from <= room) {
    if (copied < end) std::memcpy(out + (copied - from), d + copied, end - copied);
    return {code, end, true};
  }
  return {code, end, false};
}

#undef BRINDLET_SEARCH_CLONES

}  // namespace

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  return scan(data.data(), data.size(), from, nullptr, 0).code;
}

Nals::Nals(std::span<const std::uint8_t> unit) : unit_(unit) {
  const std::size_t first = find_start_code(unit, 0);
  search_ = first == unit.size() ? first : first + 3;
}

std::optional<std::span<const std::uint8_t>> Nals::next() {
  const std::size_t size = unit_.size();
  while (search_ < size) {
    const std::size_t start = search_;
    const Scan found = scan(unit_.data(), size, start, nullptr, 0);
    search_ = found.code == size ? size : found.code + 3;
    if (found.end > start) return unit_.subspan(start, found.end - start);
  }
  return std::nullopt;
}

unsigned nal_type(NalSyntax syntax, std::span<const std::uint8_t> nal) {
  return syntax == NalSyntax::h264 ? nal[0] & 0x1Fu : (nal[0] >> 1) & 0x3Fu;
}

std::string TooSmall::text() const {
  return fmt::format("output buffer too small: needed {} bytes, had {}", needed, had);
}

std::expected<std::size_t, TooSmall> to_length_prefixed(std::span<const std::uint8_t> unit, NalSyntax syntax,
                                                        NalTypes leave_out, std::span<std::uint8_t> out) {
  // The walk of `Nals`, with each kept NAL unit copied while its end is searched.
  const std::uint8_t* d = unit.data();
  const std::size_t size = unit.size();
  const std::size_t first = find_start_code(unit, 0);
  std::size_t s = first == size ? size : first + 3;
  std::size_t written = 0;
  bool fits = true;
  while (s < size) {
    const bool kept = ((leave_out >> nal_type(syntax, unit.subspan(s, 1))) & 1u) == 0;
    const bool room = kept && fits && written + 4 <= out.size();
    const Scan found = scan(d, size, s, room ? out.data() + written + 4 : nullptr,
                            room ? out.size() - written - 4 : 0);
    const std::size_t n = found.end - s;
    s = found.code == size ? size : found.code + 3;
    if (n == 0 || !kept) continue;  // an empty or all-zero stretch, or a type left out
    if (fits && found.copied) {
      std::uint8_t* w = out.data() + written;
      w[0] = static_cast<std::uint8_t>(n >> 24);
      w[1] = static_cast<std::uint8_t>(n >> 16);
      w[2] = static_cast<std::uint8_t>(n >> 8);
      w[3] = static_cast<std::uint8_t>(n);
    } else {
      fits = false;  // from here on the units are only counted, for the text
    }
    written += 4 + n;
  }
  if (!fits) return std::unexpected(TooSmall{written, out.size()});
  return written;
}

}  // namespace brindlet_media::annexb
