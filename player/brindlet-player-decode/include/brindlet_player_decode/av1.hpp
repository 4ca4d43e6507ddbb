#pragma once
// AV1 in the stream: the walk over the OBUs (open bitstream units) of a temporal
// unit, and the sequence header OBU with its colour configuration, which the
// decoder needs for its format description (picture size, colour, the av1C
// record).

#include <brindlet_player_decode/bits.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace brindlet_player_decode {

/// One OBU found in a byte slice. Both spans point into the walked slice.
struct Obu {
  /// The whole OBU: header byte(s), size field and payload.
  std::span<const std::uint8_t> bytes;
  /// The payload alone.
  std::span<const std::uint8_t> payload;
  /// Offset of the header byte in the walked slice.
  std::size_t offset = 0;
  std::uint8_t obu_type = 0;     // 4 bits
  std::uint8_t temporal_id = 0;  // 3 bits; 0 without the extension byte
  std::uint8_t spatial_id = 0;   // 2 bits; 0 without the extension byte
};

/// An OBU that cannot be walked: a set forbidden bit, a missing extension byte,
/// a bad or missing size, or a payload that leaves the slice.
struct ObuMalformed {
  /// Offset of the OBU's header byte in the walked slice.
  std::size_t offset = 0;
  bool operator==(const ObuMalformed&) const = default;
  /// "malformed AV1 OBU at byte {offset}".
  std::string text() const;
};

/// The walk over the OBUs of a slice. It reads only inside the slice and ends at
/// the first malformed OBU: after that error `next` gives the end.
class ObuIter {
 public:
  explicit ObuIter(std::span<const std::uint8_t> data) : data_(data) {}

  /// The next OBU; none at the end of the slice (or once the walk has finished);
  /// a malformed OBU ends the walk.
  std::expected<std::optional<Obu>, ObuMalformed> next();

  /// Offset of the next OBU in the slice.
  std::size_t offset() const { return pos_; }
  bool finished() const { return finished_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool finished_ = false;
};

/// OBU types the decoder looks for.
inline constexpr std::uint8_t kObuSequenceHeader = 1;
inline constexpr std::uint8_t kObuTemporalDelimiter = 2;
inline constexpr std::uint8_t kObuFrameHeader = 3;
inline constexpr std::uint8_t kObuMetadata = 5;
inline constexpr std::uint8_t kObuFrame = 6;

/// The colour configuration of a sequence header (color_config()).
struct Av1ColorConfig {
  std::uint8_t bit_depth = 8;  // 8, 10 or 12
  bool mono_chrome = false;
  bool color_description_present_flag = false;
  std::uint8_t color_primaries = 2;           // 2 (unspecified) when not described
  std::uint8_t transfer_characteristics = 2;  // likewise
  std::uint8_t matrix_coefficients = 2;       // likewise
  std::uint8_t color_range = 0;               // 0 limited, 1 full
  std::uint8_t subsampling_x = 1;
  std::uint8_t subsampling_y = 1;
  std::uint8_t chroma_sample_position = 0;  // 0 to 3; 0 when not coded
  bool separate_uv_delta_q = false;
  bool operator==(const Av1ColorConfig&) const = default;
};

/// What the decoder keeps of a sequence header OBU.
struct Av1SequenceHeader {
  /// The whole sequence header OBU (header and payload), as the av1C record wants
  /// it; filled by the caller that walked to the OBU, empty from
  /// `av1::parse_sequence_header` alone.
  std::span<const std::uint8_t> obu;
  std::uint8_t seq_profile = 0;  // 0 to 2
  bool still_picture = false;
  bool reduced_still_picture_header = false;
  /// Of the first operating point.
  std::uint8_t seq_level_idx = 0;  // 5 bits
  std::uint8_t seq_tier = 0;       // 0 when the level is 7 or below
  std::uint32_t max_frame_width = 1;
  std::uint32_t max_frame_height = 1;
  Av1ColorConfig color;
};

namespace av1 {

/// Reads the colour configuration at the reader's position, for `seq_profile`
/// (0 to 2).
BitResult<Av1ColorConfig> color_config(BitReader& reader, std::uint8_t seq_profile);

/// Reads a sequence header OBU's payload (no emulation prevention in AV1). Stops
/// at the first failure: a truncated payload, or a profile above 2 (out of range
/// "seq_profile").
BitResult<Av1SequenceHeader> parse_sequence_header(std::span<const std::uint8_t> payload);

/// The first sequence header in a temporal unit, with `obu` set: none when the
/// walk ends (or meets a malformed OBU) before one.
std::optional<BitResult<Av1SequenceHeader>> find_sequence_header(std::span<const std::uint8_t> unit);

}  // namespace av1
}  // namespace brindlet_player_decode
