#pragma once
// The video encoder interface of the host and the records around it.
//
// A video chain creates one encoder per running video pipeline and drives it
// frame by frame from its worker thread: `encode` submits one NV12 picture,
// `receive` hands back the encoded access unit (Annex B, in a slot of the
// encoder's own output pool), `reconfigure` follows bitrate changes. The encoder
// probe and the inventory create short-lived encoders to measure and to test what
// this computer's encoder accepts.
//
// The implementation on this system is FFmpeg's libavcodec with libx264 (H.264)
// and libx265 (HEVC), tuned for the lowest latency: no look-ahead, no B-frames,
// key frames only when asked for. AV1 is refused.

#include <brindlet_media/pool.hpp>
#include <brindlet_pipeline/pattern.hpp>
#include <brindlet_pipeline/stage_error.hpp>
#include <brindlet_pipeline/tiers.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_enc_vt {

/// The encoder's failure, shared with the pipeline's stage errors (which give its
/// texts and severities): Busy, Timeout, DeviceLost, SessionInvalid, PoolEmpty,
/// Unsupported(text), Reconfigure(text), Other(text).
using EncoderError = brindlet_pipeline::EncoderError;

/// Display text of an encoder error, e.g. "unsupported encoder configuration: libavcodec encoder: av1".
using brindlet_pipeline::encoder_error_text;

/// The codecs, numbered as everywhere in the host: 1 h264, 2 hevc, 3 av1.
using VideoCodec = brindlet_pipeline::TierCodec;

/// The pattern's picture payload: NV12, rows packed (see `Nv12Picture`).
using Picture = brindlet_pipeline::Nv12Picture;
/// A lease on a pattern picture's pool slot.
using PictureLease = brindlet_media::Lease<Picture>;

/// A picture as the encoder reads it: NV12 planes (rows packed, stride = width)
/// and a share that keeps them valid while the encoder holds them.
struct PictureRef {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// The pixel layout: 4 NV12 (the only one this encoder takes), 5 P010.
  std::uint8_t layout = 4;
  std::span<const std::uint8_t> luma;    ///< height rows of width bytes
  std::span<const std::uint8_t> chroma;  ///< height / 2 rows of width / 2 (Cb, Cr) pairs
  /// Holds a share of the picture's pool slot; null for a picture that outlives
  /// the encoder anyway.
  std::shared_ptr<const void> keep;
};

/// The picture in a pool slot, for any payload with `width`, `height`, `luma` and
/// `chroma` (and optionally `layout`): capture surfaces and pattern pictures. The
/// reference holds its own share of the slot; the caller keeps its lease.
template <class T>
PictureRef picture_of(const brindlet_media::Lease<T>& lease) {
  PictureRef ref;
  if (!lease) return ref;
  const T& p = lease.get();
  ref.width = p.width;
  ref.height = p.height;
  if constexpr (requires { p.layout; }) ref.layout = static_cast<std::uint8_t>(p.layout);
  ref.luma = p.luma;
  ref.chroma = p.chroma;
  ref.keep = std::make_shared<const brindlet_media::Lease<T>>(lease.clone());
  return ref;
}

/// The encoder's output buffers: byte buffers, grown (in powers of two) when an
/// access unit does not fit, never shrunk.
using OutputPool = brindlet_media::Pool<std::vector<std::uint8_t>>;
/// A share of one output buffer.
using OutputLease = brindlet_media::Lease<std::vector<std::uint8_t>>;

/// What an encoder is created from.
struct EncoderConfig {
  /// A first byte the encoder does not read (0), then colour primaries, transfer and
  /// matrix as ITU-T H.273 code points: 1, 1, 1 for BT.709, 9, 16, 9 for HDR.
  std::array<std::uint8_t, 4> colour{0, 1, 1, 1};
  std::uint32_t width = 0;   ///< picture size in pixels (even)
  std::uint32_t height = 0;
  /// Frame rate as a fraction; wherever either is a divisor, 0 counts as 1.
  std::uint32_t fps_num = 60;
  std::uint32_t fps_den = 1;
  std::uint32_t bitrate_kbps = 0;  ///< target bitrate
  bool yuv444 = false;             ///< 4:4:4 chroma wanted (refused: the input is NV12)
  VideoCodec codec = VideoCodec::h264;
  bool ten_bit = false;  ///< 10-bit (HEVC Main10) wanted

  // Fields the video chain owns and fills; the encoder does not read them.
  std::optional<std::uint16_t> chain_rate;  ///< present when HDR is possible
  std::uint8_t chain_byte = 0;
  float chain_scale = 1.0f;
  /// The input pixel layout: 4 NV12, 5 P010, 6 AYUV.
  std::uint8_t input_format = 4;
  std::array<std::uint8_t, 4> chain_flags{1, 1, 1, 1};
};

/// A range of frame numbers a viewer asked to have refreshed (first, last).
struct InvalidateRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const InvalidateRange&) const = default;
};

/// The per-frame argument of `encode`.
struct EncodeOptions {
  std::uint64_t capture_us = 0;  ///< capture time on the `brindlet_media::now_us` clock
  std::uint32_t frame = 0;       ///< frame number, carried to the result
  /// A reference-invalidation request; this encoder answers it with a key frame.
  std::optional<InvalidateRange> invalidate;
  bool key = false;     ///< a key frame is requested
  bool repeat = false;  ///< the picture repeats the previous one (not read here)
};

/// One encoded access unit.
struct EncodedFrame {
  /// The output slot holding the access unit from byte 0; dropping the frame
  /// releases the slot.
  OutputLease lease;
  std::uint32_t length = 0;  ///< valid bytes (parameter sets plus picture data)
  std::uint32_t frame = 0;   ///< frame number given to `encode`
  std::uint64_t capture_us = 0;
  std::uint64_t submit_us = 0;  ///< when `encode` submitted the frame
  std::uint64_t output_us = 0;  ///< when the encoder produced the unit
  std::uint16_t reserved = 0;   ///< always 0
  bool key = false;             ///< an IDR (H.264) or IRAP (HEVC) access unit
  bool has_parameter_sets = false;  ///< key, with parameter sets written in front
  /// 1: this unit ends the picture. 0: another unit of the same picture follows.
  std::uint8_t completion = 1;
  /// The unit belongs to a picture submitted before the newest one: it arrived
  /// late, after a `receive` that timed out. It is still a picture of its own
  /// (later pictures may refer to it); the caller publishes it and goes on to
  /// collect the newer picture in the same turn instead of staying a frame behind.
  bool late = false;

  /// The access unit's bytes (empty for an empty lease).
  std::span<const std::uint8_t> bytes() const {
    if (!lease) return {};
    return {lease.get().data(), length};
  }
};

/// The argument of `reconfigure`.
struct EncoderChange {
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fps;  ///< (num, den)
  std::optional<std::uint8_t> temporal_layers;
};

/// A seconds-and-nanoseconds wait.
using Timeout = std::chrono::nanoseconds;

/// A video encoder. One owning thread calls every operation (the chain's worker or
/// the probe thread); results may be produced on an encoder thread of its own.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  /// Submits one picture (see `picture_of`). A key frame is made when
  /// `options.key` is set or an invalidation is present. Exactly one result (a
  /// frame or an error) follows in the result queue for each accepted picture,
  /// unless pushed out by a ninth. The encoder keeps the picture's share until the
  /// library is done with it. Fails without queuing a result: Unsupported for a
  /// picture that is not NV12 of the configured size, Busy when 16 pictures are
  /// still waiting for the encoding thread.
  virtual std::expected<void, EncoderError> encode(const PictureRef& picture, const EncodeOptions& options) = 0;

  /// The oldest queued result, waiting at most `timeout` for one: an encoded frame
  /// (after the frame-size controller has seen it), a queued error, or Timeout.
  virtual std::expected<EncodedFrame, EncoderError> receive(Timeout timeout) = 0;

  /// A new bitrate and/or frame rate. Temporal layers above 1 fail with Reconfigure
  /// and change nothing. The frame-size controller's state is kept.
  virtual std::expected<void, EncoderError> reconfigure(const EncoderChange& change) = 0;

  /// A hint from the chain; this encoder ignores it.
  virtual void notify(std::uint64_t value) = 0;

  /// True while the frame-size controller keeps a high quantiser floor for a while.
  virtual bool struggling() const = 0;

  /// The parameter sets (Annex B, with start codes) of the first key unit that
  /// carried them; null before that.
  virtual std::shared_ptr<const std::vector<std::uint8_t>> headers() const = 0;
};

/// Number of output slots of an encoder.
inline constexpr std::size_t kOutputSlots = 8;
/// Most results the queue keeps; a ninth pushes the oldest out.
inline constexpr std::size_t kQueueDepth = 8;

/// The capacity of each output slot: eight average frames and at least 512 KiB,
/// max(8 x floor(bitrate_kbps x 125 / max(fps_num, 1)) x max(fps_den, 1), 524288).
std::size_t output_capacity(const EncoderConfig& config);

/// The name of the library encoder behind a codec on this system: "libx264",
/// "libx265"; "av1" has none (empty).
std::string_view library_encoder_name(VideoCodec codec);

/// Creates this system's encoder for `config`. AV1 fails first with Unsupported
/// "libavcodec encoder: av1"; then 4:4:4 with Unsupported "<name> encodes no 4:4:4
/// (4:2:0 from NV12 only)"; an odd or too small size with Unsupported "picture
/// size <w>x<h>"; an encoder the library cannot open with Unsupported "libavcodec
/// could not create a <codec> encoder (<libav's error>)". Runs on the caller's
/// thread; the encoder's own encoding thread starts here.
std::expected<std::unique_ptr<VideoEncoder>, EncoderError> create_encoder(const EncoderConfig& config);

}  // namespace brindlet_enc_vt
