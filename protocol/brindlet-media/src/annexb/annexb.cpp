// Walking the NAL units of an Annex B access unit.
#include "brindlet_media/annexb.hpp"

#include <fmt/format.h>

#include <cstring>

namespace brindlet_media::annexb {

std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t size = data.size();
  const std::uint8_t* d = data.data();
  std::size_t p = from;
  // A start code ends in 01 with two zeros before it. Looking at the byte at
  // p + 2: a zero may be the middle or the start of a code (step one byte); a 01
  // after two zeros is the code; anything else rules out codes starting at p,
  // p + 1 and p + 2 (step three).
  while (p + 2 < size) {
    const std::uint8_t c = d[p + 2];
    if (c > 1) {
      p += 3;
    } else if (c == 0) {
      p += 1;
    } else if (d[p] == 0 && d[p + 1] == 0) {
      return p;
    } else {
      p += 3;
    }
  }
  return size;
}

Nals::Nals(std::span<const std::uint8_t> unit) : unit_(unit) {
  const std::size_t first = find_start_code(unit, 0);
  search_ = first == unit.size() ? first : first + 3;
}

std::optional<std::span<const std::uint8_t>> Nals::next() {
  const std::size_t size = unit_.size();
  while (search_ < size) {
    const std::size_t start = search_;
    const std::size_t code = find_start_code(unit_, start);
    search_ = code == size ? size : code + 3;
    std::size_t end = code;
    while (end > start && unit_[end - 1] == 0) --end;
    if (end > start) return unit_.subspan(start, end - start);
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
  Nals nals(unit);
  std::size_t written = 0;
  bool fits = true;
  while (auto nal = nals.next()) {
    if ((leave_out >> nal_type(syntax, *nal)) & 1u) continue;
    const std::size_t n = nal->size();
    // Once a unit does not fit, the rest is only counted, for the text.
    if (fits && written + 4 + n <= out.size()) {
      std::uint8_t* w = out.data() + written;
      w[0] = static_cast<std::uint8_t>(n >> 24);
      w[1] = static_cast<std::uint8_t>(n >> 16);
      w[2] = static_cast<std::uint8_t>(n >> 8);
      w[3] = static_cast<std::uint8_t>(n);
      std::memcpy(w + 4, nal->data(), n);
    } else {
      fits = false;
    }
    written += 4 + n;
  }
  if (!fits) return std::unexpected(TooSmall{written, out.size()});
  return written;
}

}  // namespace brindlet_media::annexb
