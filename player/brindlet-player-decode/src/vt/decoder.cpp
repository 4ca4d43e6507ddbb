// The decoder on libavcodec: one decoder context opened from the codec
// configuration record of the format step, one packet in and at most one
// picture out per unit, the picture copied into memory for presentation.
#include "brindlet_player_decode/vt.hpp"

#include "brindlet_player_decode/av1.hpp"

#include <brindlet_media/annexb.hpp>
#include <brindlet_media/clock.hpp>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace brindlet_player_decode {
namespace {

namespace annexb = brindlet_media::annexb;
using Kind = DecodeError::Kind;

// libavcodec reads up to this many bytes past a packet's end; they must be zero.
constexpr std::size_t kPadding = AV_INPUT_BUFFER_PADDING_SIZE;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A failed libavcodec call: "{step}: {text} ({code})", of the kind its code says.
DecodeError av_failure(std::string_view step, int code) {
  Kind kind = Kind::Other;
  if (code == AVERROR_INVALIDDATA) kind = Kind::BadBitstream;
  if (code == AVERROR_PATCHWELCOME || code == AVERROR(ENOSYS) || code == AVERROR_DECODER_NOT_FOUND)
    kind = Kind::Unsupported;
  return {kind, fmt::format("{}: {} ({})", step, av_text(code), code)};
}

// The libavcodec layouts that hold a picture layout: the "J" formats are the
// full-range twins that the h264 decoder reports.
bool layout_matches(int got, bool yuv444, bool ten_bit) {
  if (ten_bit) return got == (yuv444 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV420P10);
  if (yuv444) return got == AV_PIX_FMT_YUV444P || got == AV_PIX_FMT_YUVJ444P;
  return got == AV_PIX_FMT_YUV420P || got == AV_PIX_FMT_YUVJ420P;
}

AVPixelFormat layout_needed(bool yuv444, bool ten_bit) {
  if (ten_bit) return yuv444 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV420P10;
  return yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

std::string pix_fmt_name(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : fmt::format("{}", format);
}

// The decoders' own chatter (libdav1d's banner) is not the Player's output;
// their errors still reach standard error.
void quiet_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

// Whether the unit holds a coded picture (a slice, or an AV1 frame or frame
// header before the walk ends).
bool has_picture(Codec codec, std::span<const std::uint8_t> unit) {
  if (codec == Codec::av1) {
    ObuIter walk(unit);
    for (;;) {
      auto obu = walk.next();
      if (!obu || !*obu) return false;
      if ((*obu)->obu_type == kObuFrame || (*obu)->obu_type == kObuFrameHeader) return true;
    }
  }
  const auto syntax = codec == Codec::h264 ? annexb::NalSyntax::h264 : annexb::NalSyntax::hevc;
  annexb::Nals nals(unit);
  while (auto nal = nals.next()) {
    const unsigned type = annexb::nal_type(syntax, *nal);
    if (codec == Codec::h264 ? type >= 1 && type <= 5 : type <= 9 || (type >= 16 && type <= 23)) return true;
  }
  return false;
}

// Grows `scratch` to hold `n` bytes and the padding after them; new bytes are
// zero, and it never shrinks.
void grow(std::vector<std::uint8_t>& scratch, std::size_t n) {
  const std::size_t want = std::bit_ceil(n + kPadding);
  if (scratch.size() < want) scratch.resize(want);
}

void put_length(std::uint8_t* at, std::size_t n) {
  at[0] = static_cast<std::uint8_t>(n >> 24);
  at[1] = static_cast<std::uint8_t>(n >> 16);
  at[2] = static_cast<std::uint8_t>(n >> 8);
  at[3] = static_cast<std::uint8_t>(n);
}

// The sample of an H.264 or HEVC unit: the parameter sets the decoder is to see
// in band first, then the unit's own NAL units length-prefixed, its parameter
// sets left out (the decoder has them from the record or from the prefix).
std::expected<std::size_t, DecodeError> annexb_sample(Codec codec, std::span<const std::uint8_t> unit,
                                                      const std::vector<std::vector<std::uint8_t>>& prefix,
                                                      std::vector<std::uint8_t>& scratch) {
  const auto syntax = codec == Codec::h264 ? annexb::NalSyntax::h264 : annexb::NalSyntax::hevc;
  std::size_t needed = 0;
  for (const auto& set : prefix) needed += set.size() + 4;
  annexb::Nals nals(unit);
  while (auto nal = nals.next()) needed += nal->size() + 4;
  grow(scratch, needed);
  std::size_t at = 0;
  for (const auto& set : prefix) {
    put_length(scratch.data() + at, set.size());
    std::memcpy(scratch.data() + at + 4, set.data(), set.size());
    at += set.size() + 4;
  }
  const auto leave_out = codec == Codec::h264 ? annexb::kH264ParameterSets : annexb::kHevcParameterSets;
  auto written = annexb::to_length_prefixed(unit, syntax, leave_out, std::span(scratch).subspan(at, needed - at));
  if (!written) return std::unexpected(DecodeError{Kind::Other, written.error().text()});
  return at + *written;
}

// The sample of an AV1 temporal unit: its OBUs as received, without temporal
// delimiters and padding.
std::expected<std::size_t, DecodeError> av1_sample(std::span<const std::uint8_t> unit,
                                                   std::vector<std::uint8_t>& scratch) {
  constexpr std::uint8_t kPaddingObu = 15;
  grow(scratch, unit.size());
  std::size_t at = 0;
  ObuIter walk(unit);
  for (;;) {
    auto obu = walk.next();
    if (!obu) return std::unexpected(DecodeError{Kind::BadBitstream, obu.error().text()});
    if (!*obu) return at;
    const Obu& o = **obu;
    if (o.obu_type == kObuTemporalDelimiter || o.obu_type == kPaddingObu) continue;
    std::memcpy(scratch.data() + at, o.bytes.data(), o.bytes.size());
    at += o.bytes.size();
  }
}

// 8-bit samples into 16-bit ones. The picture is read next by presentation on
// another thread, not by the decoder: with SSE2 the stores go past the cache
// (streaming stores), leaving it to the decoder's reference pictures.
void widen(const std::uint8_t* __restrict src, std::uint16_t* __restrict dst, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  for (; x < n && (reinterpret_cast<std::uintptr_t>(dst + x) & 15u) != 0; ++x) dst[x] = src[x];
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi8(v, zero));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x + 8), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; x < n; ++x) dst[x] = src[x];
}

// The picture's planes as 16-bit samples, into `picture` (whose buffers are
// reused when they are large enough).
void copy_picture(const AVFrame& frame, bool yuv444, bool ten_bit, MemoryPicture& picture) {
  picture.width = static_cast<std::uint32_t>(frame.width);
  picture.height = static_cast<std::uint32_t>(frame.height);
  picture.yuv444 = yuv444;
  picture.bit_depth = ten_bit ? 10 : 8;
  const std::size_t w = picture.width, h = picture.height;
  const std::size_t cw = yuv444 ? w : (w + 1) / 2, ch = yuv444 ? h : (h + 1) / 2;
  auto plane = [&](int index, std::size_t pw, std::size_t ph, std::vector<std::uint16_t>& out) {
    out.resize(pw * ph);
    for (std::size_t row = 0; row < ph; ++row) {
      const std::uint8_t* src = frame.data[index] + static_cast<std::ptrdiff_t>(row) * frame.linesize[index];
      std::uint16_t* dst = out.data() + row * pw;
      if (ten_bit) {
        std::memcpy(dst, src, pw * 2);
      } else {
        widen(src, dst, pw);
      }
    }
  };
  plane(0, w, h, picture.y);
  plane(1, cw, ch, picture.cb);
  plane(2, cw, ch, picture.cr);
#if defined(__SSE2__)
  _mm_sfence();  // the streaming stores are done before the picture is handed on
#endif
}

// BT.2020 primaries, D65 white, 1000 and 0.005 cd/m²: what a PQ or HLG picture
// carries when neither the stream nor the track says.
constexpr HdrMetadata kDefaultHdr{{{35400, 14600}, {8500, 39850}, {6550, 2300}, {15635, 16450}, 10000000, 50}, {0, 0}};

}  // namespace

bool random_access(Codec codec, std::span<const std::uint8_t> unit) {
  if (codec == Codec::av1) return true;
  const auto syntax = codec == Codec::h264 ? annexb::NalSyntax::h264 : annexb::NalSyntax::hevc;
  annexb::Nals nals(unit);
  while (auto nal = nals.next()) {
    const unsigned type = annexb::nal_type(syntax, *nal);
    if (codec == Codec::h264 ? type == 5 : type >= 16 && type <= 23) return true;
  }
  return false;
}

struct VtDecoder::Context {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Context() {
    avcodec_free_context(&codec);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  // A context opened from the record of `format`.
  static std::expected<std::unique_ptr<Context>, DecodeError> open(Codec codec, const NewFormat& format) {
    quiet_library_logs();
    const std::string_view name = codec_name(codec);
    const AVCodec* decoder = codec == Codec::av1 ? avcodec_find_decoder_by_name("libdav1d")
                             : avcodec_find_decoder(codec == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (decoder == nullptr)
      return std::unexpected(DecodeError{Kind::Unsupported,
                                         fmt::format("libavcodec has no decoder for this {} stream ({})", name,
                                                     av_text(AVERROR_DECODER_NOT_FOUND))});
    auto c = std::make_unique<Context>();
    c->codec = avcodec_alloc_context3(decoder);
    c->packet = av_packet_alloc();
    c->frame = av_frame_alloc();
    auto* extradata = static_cast<std::uint8_t*>(av_mallocz(format.extradata.size() + kPadding));
    if (c->codec == nullptr || c->packet == nullptr || c->frame == nullptr || extradata == nullptr)
      throw std::bad_alloc();
    std::memcpy(extradata, format.extradata.data(), format.extradata.size());
    c->codec->extradata = extradata;
    c->codec->extradata_size = static_cast<int>(format.extradata.size());
    // One unit in, its picture out: no frame threads, no output delay.
    c->codec->thread_count = 1;
    c->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Damaged data is an error, as a hardware decoder reports it, not a
    // concealed picture.
    c->codec->err_recognition |= AV_EF_EXPLODE;
    if (const int rc = avcodec_open2(c->codec, decoder, nullptr); rc < 0)
      return std::unexpected(DecodeError{
          Kind::BadBitstream, fmt::format("libavcodec rejected the {} parameter sets ({})", name, av_text(rc))});
    return c;
  }
};

VtDecoder::VtDecoder(Codec codec) : codec_(codec) {}

std::shared_ptr<MemoryPicture> VtDecoder::free_picture() {
  // A picture that nobody else holds any more is written again: its buffers
  // are already of the stream's size. Its last holder's reads come before it
  // let go; the fence orders them before the writes that follow here.
  for (auto& held : pictures_) {
    if (held.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return held;
    }
  }
  auto fresh = std::make_shared<MemoryPicture>();
  if (pictures_.size() < kRecycledPictures) pictures_.push_back(fresh);
  return fresh;
}
VtDecoder::~VtDecoder() = default;
VtDecoder::VtDecoder(VtDecoder&&) noexcept = default;
VtDecoder& VtDecoder::operator=(VtDecoder&&) noexcept = default;

void VtDecoder::reset() {
  context_.reset();
  anchored_ = false;
  param_sets_.clear();
  format_.reset();
  hdr_.reset();
  coded_width_ = coded_height_ = 0;
}

std::expected<std::optional<DecodedFrame>, DecodeError> VtDecoder::decode(const DecodeInput& input) {
  const std::uint64_t start_us = brindlet_media::now_us();

  // Format and session: new parameter sets keep the context when the layout and
  // the coded size stay (the sample then brings the sets in band), else open a
  // new one. A refusal or a failed open leaves the format as it was.
  auto step = vt::format_step(codec_, input.data, param_sets_);
  if (!step) return std::unexpected(step.error());
  std::vector<std::vector<std::uint8_t>> prefix;
  if (*step) {
    NewFormat& next = **step;
    next.info.pixel_format = pixel_format::of(next.info.yuv444, next.info.ten_bit,
                                              vt::full_range(codec_, next.info.color, input.track_color.range));
    const bool keep = context_ && format_ && format_->pixel_format == next.info.pixel_format &&
                      coded_width_ == next.coded_width && coded_height_ == next.coded_height;
    if (keep) {
      prefix = std::move(next.in_band);
    } else {
      context_.reset();
      auto opened = Context::open(codec_, next);
      if (!opened) return std::unexpected(opened.error());
      context_ = std::move(*opened);
      ++contexts_opened_;
      anchored_ = false;
    }
    format_ = next.info;
    param_sets_ = std::move(next.param_sets);
    coded_width_ = next.coded_width;
    coded_height_ = next.coded_height;
  }
  if (!context_ || !format_) return std::unexpected(DecodeError{Kind::NeedsKeyframe, "no parameter sets yet"});

  hdr::step(codec_, input.data, hdr_);
  if (!has_picture(codec_, input.data)) return std::nullopt;
  // A context holds no reference picture until it has decoded a random access
  // point: a picture before that (its key frame lost, or a new size's key
  // frame not yet come) would be drawn onto references that do not exist.
  // libavcodec's HEVC decoder makes them up grey and returns the picture as
  // whole; its H.264 decoder holds the picture back and says nothing, which
  // left the caller believing the stream decodes. Either way the caller is to
  // keep its last good picture and ask for a key frame.
  const bool anchor = random_access(codec_, input.data);
  if (!anchored_ && !anchor)
    return std::unexpected(DecodeError{Kind::NeedsKeyframe, "no key frame since the decoder started at this size"});

  auto size = codec_ == Codec::av1 ? av1_sample(input.data, scratch_)
                                   : annexb_sample(codec_, input.data, prefix, scratch_);
  if (!size) return std::unexpected(size.error());
  std::memset(scratch_.data() + *size, 0, kPadding);

  AVPacket& packet = *context_->packet;
  packet.data = scratch_.data();
  packet.size = static_cast<int>(*size);
  const int sent = avcodec_send_packet(context_->codec, &packet);
  av_packet_unref(&packet);
  if (sent < 0) return std::unexpected(av_failure("avcodec_send_packet", sent));
  anchored_ = anchored_ || anchor;
  AVFrame& frame = *context_->frame;
  const int received = avcodec_receive_frame(context_->codec, &frame);
  const std::uint64_t end_us = brindlet_media::now_us();
  if (received == AVERROR(EAGAIN)) return std::nullopt;
  if (received < 0) return std::unexpected(av_failure("avcodec_receive_frame", received));

  // A picture the decoder itself marks as not whole (drawn onto a reference it
  // does not hold, or concealed over damage) is never shown.
  if ((frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0) {
    av_frame_unref(&frame);
    return std::unexpected(DecodeError{Kind::NeedsKeyframe, "the picture was decoded without its references"});
  }
  const FormatInfo& f = *format_;
  if (!layout_matches(frame.format, f.yuv444, f.ten_bit)) {
    const int got = frame.format;
    av_frame_unref(&frame);
    return std::unexpected(DecodeError{Kind::Unsupported,
                                       fmt::format("the decoder produced pixel format {}, the stream needs {}",
                                                   pix_fmt_name(got), pix_fmt_name(layout_needed(f.yuv444, f.ten_bit)))});
  }
  DecodedFrame out;
  auto picture = free_picture();
  copy_picture(frame, f.yuv444, f.ten_bit, *picture);
  out.image.memory = std::move(picture);
  out.buffer_width = static_cast<std::uint32_t>(frame.width);
  out.buffer_height = static_cast<std::uint32_t>(frame.height);
  av_frame_unref(&frame);

  const EffectiveColor color = StreamColor::merge(codec_, f.color, input.track_color);
  out.host_capture_us = input.host_capture_us;
  out.received_us = input.received_us;
  out.decode_start_us = start_us;
  out.decode_end_us = end_us;
  if (color.transfer == 16 || color.transfer == 18) out.hdr = hdr_ ? *hdr_ : input.track_hdr.value_or(kDefaultHdr);
  out.display_width = f.display_width;
  out.display_height = f.display_height;
  out.frame_seq = input.frame_seq;
  out.yuv444 = f.yuv444;
  out.ten_bit = f.ten_bit;
  out.range = color.range;
  out.primaries = color.primaries;
  out.transfer = color.transfer;
  out.matrix = color.matrix;
  out.chroma_location = color.chroma_location;
  out.codec = codec_;
  return out;
}

}  // namespace brindlet_player_decode
