#pragma once
// The decoder's contract: its errors, the format a stream's parameter sets give,
// and the format step that finds those parameter sets inside each unit, checks
// that this decoder can show the stream, and builds the codec configuration
// record (avcC, hvcC, or av1C with its sequence header) the decoder is opened
// with.

#include <brindlet_player_decode/codec.hpp>
#include <brindlet_player_decode/hdr.hpp>
#include <brindlet_player_decode/stream_color.hpp>

#include <cstdint>
#include <expected>
#include <memory>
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
  /// The picture size before cropping, in luma samples.
  std::uint32_t coded_width = 0;
  std::uint32_t coded_height = 0;
  /// The parameter set NAL units as the decoder is to see them in band (the
  /// H.264 SPS rewritten), in VPS, SPS, PPS order; empty for AV1, whose
  /// sequence header stays in every sample.
  std::vector<std::vector<std::uint8_t>> in_band;
  /// The bytes they are compared by: each parameter set (VPS, SPS, PPS in that
  /// order) as a 4-byte big-endian length and the NAL unit as received; for AV1
  /// the sequence header OBU as received.
  std::vector<std::uint8_t> param_sets;
  /// The codec configuration record the decoder is opened with: avcC (with the
  /// SPS rewritten for immediate output), hvcC, or av1C followed by the
  /// sequence header OBU.
  std::vector<std::uint8_t> extradata;
};

/// A picture in memory, as presentation uploads it: three planes of 16-bit
/// samples (Y, Cb, Cr, row after row without padding) at the stream's depth;
/// 4:2:0 chroma planes are ceil(width / 2) × ceil(height / 2).
struct MemoryPicture {
  std::vector<std::uint16_t> y;
  std::vector<std::uint16_t> cb;
  std::vector<std::uint16_t> cr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool yuv444 = false;
  std::uint8_t bit_depth = 8;
};

/// The decoded picture. Platform decoders hand out their own image buffers;
/// libavcodec's pictures are copied into memory and shared from there, and the
/// last frame to let go frees them.
struct DecodedImage {
  std::shared_ptr<const MemoryPicture> memory;
};

/// What the caller passes with each unit.
struct DecodeInput {
  std::optional<std::uint64_t> host_capture_us;  // passed through
  std::optional<HdrMetadata> track_hdr;           // used when the stream carries none
  std::span<const std::uint8_t> data;             // Annex B for H.264 and HEVC; a temporal unit for AV1
  std::uint64_t received_us = 0;                  // passed through
  TrackColor track_color;
  std::uint32_t frame_seq = 0;  // passed through
};

/// Whether the unit holds a picture that refers to no earlier one: an IDR slice
/// (H.264) or an IRAP picture (HEVC); every AV1 unit, as libdav1d refuses a
/// frame whose references it does not hold. A decoder context takes no picture
/// before its first such unit.
bool random_access(Codec codec, std::span<const std::uint8_t> unit);

/// One decoded picture.
struct DecodedFrame {
  DecodedImage image;
  std::optional<std::uint64_t> host_capture_us;
  std::uint64_t received_us = 0;
  std::uint64_t decode_start_us = 0;
  std::uint64_t decode_end_us = 0;
  /// Only for PQ (16) and HLG (18) pictures.
  std::optional<HdrMetadata> hdr;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::uint32_t buffer_width = 0;
  std::uint32_t buffer_height = 0;
  std::uint32_t frame_seq = 0;
  bool yuv444 = false;
  bool ten_bit = false;
  std::uint8_t range = 0;  // 0 limited, 1 full
  std::uint8_t primaries = 2;
  std::uint8_t transfer = 2;
  std::uint8_t matrix = 2;
  std::uint8_t chroma_location = 0;
  Codec codec = Codec::h264;
};

/// Decodes one unit at a time into at most one picture, on the calling thread,
/// with libavcodec (h264, hevc, libdav1d). It takes its parameter sets from the
/// units, keeps one decoder context while the picture layout and size stay, and
/// opens a new one when they change. Errors leave it usable.
///
/// It never hands out a picture that was not decoded whole: a context takes no
/// picture before its first random access point (an H.264 IDR, an HEVC IRAP
/// picture), and a picture libavcodec marks as corrupt or concealed is
/// dropped; both are `NeedsKeyframe`.
class VtDecoder {
 public:
  explicit VtDecoder(Codec codec);
  ~VtDecoder();
  VtDecoder(VtDecoder&&) noexcept;
  VtDecoder& operator=(VtDecoder&&) noexcept;

  /// A picture, nothing (no coded picture in the unit, or none out yet), or why
  /// the unit was not decoded.
  std::expected<std::optional<DecodedFrame>, DecodeError> decode(const DecodeInput& input);
  /// Back to no format: the next unit must bring parameter sets again.
  void reset();

  Codec codec() const { return codec_; }
  const std::optional<FormatInfo>& format() const { return format_; }
  const std::optional<HdrMetadata>& hdr() const { return hdr_; }
  /// Decoder contexts opened so far.
  std::uint64_t contexts_opened() const { return contexts_opened_; }

 private:
  struct Context;

  /// A picture to write the next decoded one into.
  std::shared_ptr<MemoryPicture> free_picture();

  /// Pictures whose buffers are written again once presentation lets go of them.
  static constexpr std::size_t kRecycledPictures = 4;

  Codec codec_;
  std::vector<std::uint8_t> param_sets_;
  std::vector<std::uint8_t> scratch_;
  std::optional<HdrMetadata> hdr_;
  std::optional<FormatInfo> format_;
  std::uint32_t coded_width_ = 0;
  std::uint32_t coded_height_ = 0;
  std::unique_ptr<Context> context_;
  /// The context has taken a random access point: its pictures have their references.
  bool anchored_ = false;
  std::vector<std::shared_ptr<MemoryPicture>> pictures_;
  std::uint64_t contexts_opened_ = 0;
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
