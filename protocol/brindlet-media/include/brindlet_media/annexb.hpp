#pragma once
// Annex B access units: NAL units separated by the start code 00 00 01.
//
// One walk for host and Player: the host cuts recorded streams into access units
// with it, and the Player finds the parameter sets of a unit with it and turns
// the unit into length-prefixed NAL units for the decoder. The walk borrows the
// unit's bytes and copies nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace brindlet_media::annexb {

/// The position i of the first start code 00 00 01 at or after `from` (its NAL
/// unit begins at i + 3), or `data.size()` when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from);

/// The NAL units of one access unit, in order. A four-byte start code is a zero
/// byte followed by a three-byte one; that zero ends up at the tail of the NAL
/// unit before it and is trimmed with the other trailing zeros. Bytes before the
/// first start code belong to no NAL unit; empty and all-zero stretches between
/// start codes are skipped.
class Nals {
 public:
  explicit Nals(std::span<const std::uint8_t> unit);

  /// The next NAL unit (a range of the unit's bytes, never empty, not ending in a
  /// zero byte), or none at the end.
  std::optional<std::span<const std::uint8_t>> next();

 private:
  std::span<const std::uint8_t> unit_;
  std::size_t search_ = 0;
};

/// How a NAL unit's header names its type.
enum class NalSyntax : std::uint8_t {
  h264,  // the low five bits of the first byte
  hevc,  // bits 1 to 6 of the first byte
};

/// The type of a non-empty NAL unit.
unsigned nal_type(NalSyntax syntax, std::span<const std::uint8_t> nal);

/// A set of NAL unit types (0 to 63), one bit per type.
using NalTypes = std::uint64_t;

constexpr NalTypes types(std::initializer_list<unsigned> list) {
  NalTypes set = 0;
  for (unsigned t : list) set |= NalTypes{1} << (t & 63u);
  return set;
}

/// What the decoder leaves out of a unit: the parameter sets and delimiters it
/// reads itself (H.264 types 7 to 9, HEVC 32 to 35).
inline constexpr NalTypes kH264ParameterSets = types({7, 8, 9});
inline constexpr NalTypes kHevcParameterSets = types({32, 33, 34, 35});

/// The destination of a conversion was too small.
struct TooSmall {
  std::size_t needed = 0;  // bytes the whole converted unit needs
  std::size_t had = 0;     // bytes the destination holds
  bool operator==(const TooSmall&) const = default;
  /// "output buffer too small: needed {} bytes, had {}".
  std::string text() const;
};

/// Writes the NAL units of `unit` whose type is not in `leave_out` into `out`,
/// each as a 4-byte big-endian length followed by its bytes, and returns the
/// number of bytes written. Nothing past `out`'s end is touched; when the units do
/// not fit, `out` holds a partial conversion.
std::expected<std::size_t, TooSmall> to_length_prefixed(std::span<const std::uint8_t> unit, NalSyntax syntax,
                                                        NalTypes leave_out, std::span<std::uint8_t> out);

}  // namespace brindlet_media::annexb
