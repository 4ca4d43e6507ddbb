// The libavcodec encoder behind the host's video encoder.
#include "av/libav_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace brindlet_enc_vt::av {

// Runs one libavcodec encoder from opening to release. `open` configures the context and allocates
// the frames and the packet, `send` feeds pictures in, and `receive` fetches what the library has
// finished. The session alone owns these four pointers; a move leaves nulls behind, so they are
// freed only once. `set_rate` changes the limits between frames for H.264, while for HEVC its
// false answer means that the rate stayed as it was.
std::string libav_error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

EncoderError classify(int error, const char* label) {
  using E = EncoderError;
  std::string text = fmt::format("{} ({})", label, libav_error_text(error));
  // These codes stand for a refused configuration or an absent encoder, while end of file below
  // means that the context has been drained and takes no more frames.
  if (error == AVERROR(EINVAL) || error == AVERROR(ENOSYS) || error == AVERROR_ENCODER_NOT_FOUND ||
      error == AVERROR_PATCHWELCOME) {
    return E{E::Unsupported{std::move(text)}};
  }
  if (error == AVERROR_EOF) return E{E::SessionInvalid{}};
  return E{E::Other{std::move(text)}};
}

int encoder_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // The core count is 0 when unknown, which the clamp lifts to 1; 2 cores give 2 threads and 16
  // give 4.
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

namespace {

// The libraries' own chatter (x264's statistics at close, x265's banner) is not
// the host's log; errors still reach standard error.
void quiet_library_logs() {
  static std::once_flag once;
  // The log level is global to the process, so it is set once and only towards quieter: a stricter
  // level already chosen stays.
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

// Runs when the last reference to the buffer made in `send` goes. Deleting the heap-held
// `shared_ptr` gives up the picture's share; the plane bytes are not freed directly.
void release_picture(void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }

}  // namespace

std::expected<LibavSession, std::string> LibavSession::open(const EncoderConfig& config, std::uint32_t kbps) {
  quiet_library_logs();
  LibavSession s;
  s.hevc_ = config.codec == VideoCodec::hevc;
  s.ten_bit_ = s.hevc_ && config.ten_bit;
  const AVCodec* codec = avcodec_find_encoder_by_name(s.hevc_ ? "libx265" : "libx264");
  if (codec == nullptr) return std::unexpected(libav_error_text(AVERROR_ENCODER_NOT_FOUND));
  s.ctx_ = avcodec_alloc_context3(codec);
  s.frame_ = av_frame_alloc();
  s.packet_ = av_packet_alloc();
  // Returning early is enough to clean up, here and further down: the destructor of `s` frees
  // whatever was allocated.
  if (s.ctx_ == nullptr || s.frame_ == nullptr || s.packet_ == nullptr) {
    return std::unexpected(libav_error_text(AVERROR(ENOMEM)));
  }
  const int num = static_cast<int>(std::max<std::uint32_t>(config.fps_num, 1));
  const int den = static_cast<int>(std::max<std::uint32_t>(config.fps_den, 1));
  AVCodecContext* c = s.ctx_;
  c->width = static_cast<int>(config.width);
  c->height = static_cast<int>(config.height);
  // One tick lasts one frame, so `send` can count pts in ones: 60/1 fps gives a time base of 1/60.
  c->time_base = AVRational{den, num};
  c->framerate = AVRational{num, den};
  // libx264 takes NV12 as it comes, which lets `send` pass the planes without copying. libx265
  // wants separate U and V planes, hence the planar formats.
  c->pix_fmt = s.hevc_ ? (s.ten_bit_ ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P) : AV_PIX_FMT_NV12;
  c->max_b_frames = 0;
  c->color_primaries = static_cast<AVColorPrimaries>(config.colour[1]);
  c->color_trc = static_cast<AVColorTransferCharacteristic>(config.colour[2]);
  c->colorspace = static_cast<AVColorSpace>(config.colour[3]);
  c->color_range = AVCOL_RANGE_MPEG;
  const std::int64_t bits = std::int64_t{kbps} * 1000;
  c->bit_rate = bits;
  c->rc_max_rate = bits;
  // The buffer holds half a second at the full rate: 20000 kbps gives 10000000 bits. The cap
  // matters above 4294967 kbps, where half the rate no longer fits an int.
  c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bits / 2, INT32_MAX));
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  if (s.hevc_) {
    // One frame thread keeps the output in step with the input; the picture itself
    // is still coded by a pool of worker threads.
    c->thread_count = 1;
    c->gop_size = -1;
    const std::string params = fmt::format(
        "keyint=-1:scenecut=0:open-gop=0:repeat-headers=1:info=0:log-level=error:frame-threads=1:pools={}",
        encoder_threads());
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
  } else {
    c->thread_count = encoder_threads();
    c->gop_size = 1 << 30;  // no periodic key frames
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
  }
  // The private options above have to be set before this call, because the encoder reads them
  // while it opens.
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) return std::unexpected(libav_error_text(err));
  if (s.hevc_) {
    s.planar_ = av_frame_alloc();
    if (s.planar_ == nullptr) return std::unexpected(libav_error_text(AVERROR(ENOMEM)));
    s.planar_->format = c->pix_fmt;
    s.planar_->width = c->width;
    s.planar_->height = c->height;
    // Alignment 0 lets the library choose the row padding, so a row may be longer than the width
    // and `send` has to step by `linesize`.
    if (int err = av_frame_get_buffer(s.planar_, 0); err < 0) return std::unexpected(libav_error_text(err));
  }
  return s;
}

LibavSession::LibavSession(LibavSession&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      frame_(std::exchange(other.frame_, nullptr)),
      planar_(std::exchange(other.planar_, nullptr)),
      packet_(std::exchange(other.packet_, nullptr)),
      pts_(other.pts_),
      hevc_(other.hevc_),
      ten_bit_(other.ten_bit_) {}

LibavSession& LibavSession::operator=(LibavSession&& other) noexcept {
  if (this != &other) {
    // The old pointers must be freed before they are overwritten, or they would leak. The check
    // above keeps a self-move from freeing what it should keep.
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    frame_ = std::exchange(other.frame_, nullptr);
    planar_ = std::exchange(other.planar_, nullptr);
    packet_ = std::exchange(other.packet_, nullptr);
    pts_ = other.pts_;
    hevc_ = other.hevc_;
    ten_bit_ = other.ten_bit_;
  }
  return *this;
}

LibavSession::~LibavSession() { release(); }

void LibavSession::release() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_frame_free(&planar_);
  av_packet_free(&packet_);
}

bool LibavSession::set_rate(std::uint32_t kbps) {
  if (hevc_) return false;
  // libx264 compares these with its own settings before every frame and
  // reconfigures itself when they differ.
  const std::int64_t bits = std::int64_t{kbps} * 1000;
  // The three values move together, as in `open`, so that the buffer still holds half a second at
  // the new rate.
  ctx_->bit_rate = bits;
  ctx_->rc_max_rate = bits;
  ctx_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bits / 2, INT32_MAX));
  return true;
}

int LibavSession::send(const PictureRef& p, bool key) {
  const int w = ctx_->width, h = ctx_->height;
  AVFrame* f = nullptr;
  if (!hevc_) {
    f = frame_;
    f->format = AV_PIX_FMT_NV12;
    f->width = w;
    f->height = h;
    f->data[0] = const_cast<std::uint8_t*>(p.luma.data());
    f->data[1] = const_cast<std::uint8_t*>(p.chroma.data());
    f->linesize[0] = w;
    f->linesize[1] = w;
    // The copy lives on the heap because the library may hold the planes after this call returns;
    // the buffer's free callback deletes it.
    auto* share = new std::shared_ptr<const void>(p.keep);
    f->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(p.luma.data()), p.luma.size(), release_picture, share,
                                 AV_BUFFER_FLAG_READONLY);
    // Without a buffer the callback will never run, so the share is deleted by hand.
    if (f->buf[0] == nullptr) {
      delete share;
      return AVERROR(ENOMEM);
    }
  } else {
    f = planar_;
    // The library may still refer to the previous picture's planes; in that case this gives the
    // frame fresh buffers instead of overwriting them.
    if (int err = av_frame_make_writable(f); err < 0) return err;
    const std::size_t cw = static_cast<std::size_t>(w) / 2, ch = static_cast<std::size_t>(h) / 2;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* src = p.luma.data() + std::size_t(y) * w;
      std::uint8_t* dst = f->data[0] + std::size_t(y) * f->linesize[0];
      if (!ten_bit_) {
        std::memcpy(dst, src, std::size_t(w));
      } else {
        auto* d = reinterpret_cast<std::uint16_t*>(dst);
        // Shifting by two scales 8-bit samples to 10 bits: 16 becomes 64 and 235 becomes 940.
        for (int x = 0; x < w; ++x) d[x] = static_cast<std::uint16_t>(src[x] << 2);
      }
    }
    for (std::size_t y = 0; y < ch; ++y) {
      const std::uint8_t* src = p.chroma.data() + y * std::size_t(w);
      std::uint8_t* u = f->data[1] + y * f->linesize[1];
      std::uint8_t* v = f->data[2] + y * f->linesize[2];
      if (!ten_bit_) {
        for (std::size_t x = 0; x < cw; ++x) {
          // NV12 interleaves chroma as U, V, U, V, so even bytes go to one plane and odd bytes to
          // the other.
          u[x] = src[2 * x];
          v[x] = src[2 * x + 1];
        }
      } else {
        auto* u16 = reinterpret_cast<std::uint16_t*>(u);
        auto* v16 = reinterpret_cast<std::uint16_t*>(v);
        for (std::size_t x = 0; x < cw; ++x) {
          u16[x] = static_cast<std::uint16_t>(src[2 * x] << 2);
          v16[x] = static_cast<std::uint16_t>(src[2 * x + 1] << 2);
        }
      }
    }
  }
  f->pts = pts_++;
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int err = avcodec_send_frame(ctx_, f);
  if (!hevc_) av_frame_unref(f);  // the library keeps its own reference while it needs the planes
  return err;
}

int LibavSession::receive(AVPacket*& packet) {
  // Drops the previous packet's data, which is why a caller must finish with a packet before
  // asking for the next.
  av_packet_unref(packet_);
  const int err = avcodec_receive_packet(ctx_, packet_);
  packet = packet_;
  return err;
}

}  // namespace brindlet_enc_vt::av
