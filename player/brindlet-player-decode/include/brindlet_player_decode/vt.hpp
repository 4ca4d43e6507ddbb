#pragma once
// The decoder's contract: its errors, the format a stream's parameter sets give,
// and the format step that finds those parameter sets inside each unit, checks
// that this decoder can show the stream, and builds the codec configuration
// record (avcC, hvcC, or av1C with its sequence header) the decoder is opened
// with.

#include <brindlet_player_decode/codec.hpp>
#include <brindlet_player_decode/stream_color.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player_decode {

/// Why a unit was not decoded. The caller chooses its recovery by the kind.
struct DecodeError {
  enum class Kind : std::uint8_t { NeedsKeyframe, BadBitstream, Unsupported, DeviceLost, Other };
  Kind kind = Kind::Other;
  std::string message;

  bool operator==(const DecodeError&) const = default;
  /// The kind's template with the message in it: "decoder needs a keyframe: {}",
  /// "bad bitstream: {}", "unsupported stream: {}", "decoder device lost: {}" or
  /// "{}".
  std::string text() const;
};

/// The layouts of the decoded pictures, by chroma, depth and range, named by
/// their FourCC codes.
namespace pixel_format {
inline constexpr std::uint32_t k420v = 0x34323076;  // 4:2:0, 8 bits, limited
inline constexpr std::uint32_t k420f = 0x34323066;  // 4:2:0, 8 bits, full
inline constexpr std::uint32_t kx420 = 0x78343230;  // 4:2:0, 10 bits, limited
inline constexpr std::uint32_t kxf20 = 0x78663230;  // 4:2:0, 10 bits, full
inline constexpr std::uint32_t k444v = 0x34343476;  // 4:4:4, 8 bits, limited
inline constexpr std::uint32_t k444f = 0x34343466;  // 4:4:4, 8 bits, full
inline constexpr std::uint32_t kx444 = 0x78343434;  // 4:4:4, 10 bits, limited
inline constexpr std::uint32_t kxf44 = 0x78663434;  // 4:4:4, 10 bits, full

/// The layout for a chroma format, depth and range.
std::uint32_t of(bool yuv444, bool ten_bit, bool full_range);
/// Its four characters, "420v" and the like.
std::string name(std::uint32_t format);
}  // namespace pixel_format

/// What the current parameter sets say about the pictures.
struct FormatInfo {
  StreamColor color;
  /// The picture layout asked of the decoder (`pixel_format::of`); 0 until the
  /// session step has chosen it.
  std::uint32_t pixel_format = 0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  bool yuv444 = false;  // else 4:2:0
  Codec codec = Codec::h264;
  bool ten_bit = false;  // else 8 bits
  bool operator==(const FormatInfo&) const = default;
};

/// New parameter sets found in a unit.
struct NewFormat {
  FormatInfo info;
  /// The bytes they are compared by: each parameter set (VPS, SPS, PPS in that
  /// order) as a 4-byte big-endian length and the NAL unit as received; for AV1
  /// the sequence header OBU as received.
  std::vector<std::uint8_t> param_sets;
  /// The codec configuration record the decoder is opened with: avcC (with the
  /// SPS rewritten for immediate output), hvcC, or av1C followed by the
  /// sequence header OBU.
  std::vector<std::uint8_t> extradata;
};

namespace vt {

/// The format step of one unit: none when the unit brings no complete set of
/// parameter sets or the same bytes as `current` (the decoder's param_sets);
/// a new format; or the error that refuses the unit (a parameter set that does
/// not parse, or a stream this decoder cannot show).
std::expected<std::optional<NewFormat>, DecodeError> format_step(Codec codec, std::span<const std::uint8_t> unit,
                                                                std::span<const std::uint8_t> current);

/// Whether pictures are full range: the track's range (its lowest bit) for AV1
/// or when the stream's range is unknown, else the stream's.
bool full_range(Codec codec, const StreamColor& stream, std::uint8_t track_range);

}  // namespace vt
}  // namespace brindlet_player_decode
