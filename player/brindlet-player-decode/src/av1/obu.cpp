// Walking the OBUs of a temporal unit.
#include "brindlet_player_decode/av1.hpp"

#include <fmt/format.h>

namespace brindlet_player_decode {

std::string ObuMalformed::text() const { return fmt::format("malformed AV1 OBU at byte {}", offset); }

std::expected<std::optional<Obu>, ObuMalformed> ObuIter::next() {
  if (finished_ || pos_ >= data_.size()) {
    finished_ = true;
    return std::nullopt;
  }
  const std::size_t start = pos_;
  const std::size_t len = data_.size();
  // Every failure ends the walk: what follows a broken OBU cannot be framed.
  auto malformed = [&] {
    finished_ = true;
    return std::unexpected(ObuMalformed{start});
  };

  const std::uint8_t header = data_[start];
  if ((header & 0x80u) != 0) return malformed();
  Obu obu;
  obu.offset = start;
  obu.obu_type = static_cast<std::uint8_t>((header >> 3) & 0x0Fu);
  const bool extension = (header & 0x04u) != 0;
  const bool has_size_field = (header & 0x02u) != 0;
  std::size_t at = start + 1;
  if (extension) {
    if (at >= len) return malformed();
    obu.temporal_id = static_cast<std::uint8_t>(data_[at] >> 5);
    obu.spatial_id = static_cast<std::uint8_t>((data_[at] >> 3) & 0x03u);
    ++at;
  }

  std::size_t size = len - at;  // no size field: the payload runs to the end
  if (has_size_field) {
    // leb128: at most 8 bytes of 7 bits, least significant group first; 56 bits
    // cannot overflow the 64-bit sum.
    std::uint64_t value = 0;
    bool done = false;
    for (unsigned i = 0; i < 8; ++i) {
      if (at >= len) return malformed();
      const std::uint8_t b = data_[at++];
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80u) == 0) {
        done = true;
        break;
      }
    }
    if (!done || value > len - at) return malformed();
    size = static_cast<std::size_t>(value);
  }

  obu.bytes = data_.subspan(start, at + size - start);
  obu.payload = data_.subspan(at, size);
  pos_ = at + size;
  return obu;
}

}  // namespace brindlet_player_decode
