// Building a video tier's chain: the source by its text, the picture sources, the
// test stream and file replay chains, and the encoder.
#include <charconv>
#include <cstring>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "brindlet_pipeline/cursor_publisher.hpp"
#include "brindlet_pipeline/replay.hpp"
#include "brindlet_pipeline/shared_capture.hpp"
#include "brindlet_pipeline/test_stream.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "media/stage_timing.hpp"

namespace brindlet_pipeline {
namespace {

using brindlet_capture_mac::CaptureError;
using PicturePool = brindlet_media::Pool<Nv12Picture>;

// Accepts the text only if from_chars consumes it whole: "12" gives 12, while "12x", "-1", the
// empty text and the overflowing "4294967296" give nullopt. The end check is what rejects trailing
// characters, since from_chars itself stops at them without an error.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Adapts a PatternSource to the PictureSource interface by wrapping its lease as an encoder
// picture and mapping its error kinds onto CaptureError. The timing argument stays untouched
// because no conversion takes place.
class PatternPictures final : public PictureSource {
 public:
  explicit PatternPictures(PatternSource pattern) : pattern_(std::move(pattern)) {}
  std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout, StageTiming&) override {
    auto f = pattern_.next_frame(timeout);
    if (f) return SourcePicture{brindlet_enc_vt::picture_of(f->lease), f->capture_us};
    switch (f.error().kind) {
      case PatternError::Kind::timeout: return std::unexpected(CaptureError{CaptureError::Timeout{}});
      case PatternError::Kind::pool_empty: return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
      // Leaves the switch so that the pattern's own error text can travel on in the Unsupported
      // error below.
      case PatternError::Kind::unsupported: break;
    }
    return std::unexpected(CaptureError{CaptureError::Unsupported{f.error().text}});
  }

 private:
  PatternSource pattern_;
};

// Hands each captured picture on as a share of the capture pool's slot. Only a
// picture of another size than the chain's (a shared capture runs at the largest
// tier's size) is scaled, into a pool of the chain's own made on first need.
class CapturedPictures final : public PictureSource {
 public:
  CapturedPictures(std::unique_ptr<brindlet_capture_mac::CaptureSource> source, std::uint32_t width,
                   std::uint32_t height, std::size_t slots)
      : source_(std::move(source)), width_(width), height_(height), slots_(slots) {}
  // A chain that never scaled still has a null scaler_, which sws_freeContext accepts.
  ~CapturedPictures() override { sws_freeContext(scaler_); }
  // scaler_ is an owned raw pointer, so a copy would free the same context twice.
  CapturedPictures(const CapturedPictures&) = delete;
  CapturedPictures& operator=(const CapturedPictures&) = delete;

  std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout,
                                                          StageTiming& convert) override {
    auto frame = source_->next_frame(timeout);
    if (!frame) return std::unexpected(std::move(frame.error()));
    const auto& in = frame->picture.get();
    // Matching pictures skip the conversion, its timing and the layout check below, so whatever
    // layout the capture delivers at this size goes on to the encoder.
    if (in.width == width_ && in.height == height_) {
      return SourcePicture{brindlet_enc_vt::picture_of(frame->picture), frame->capture_us};
    }
    // Taken after next_frame returns, so the wait for a picture does not count as conversion time.
    const auto began = brindlet_media::now_us();
    // The scaler reads both planes with a stride equal to the width, so they must hold a full,
    // tightly packed picture. For 1920x1080 that is 2073600 luma bytes and 1920 * 540 = 1036800
    // chroma bytes; shorter planes would make sws_scale read past their end.
    if (in.layout != brindlet_capture_mac::kLayoutNv12 || in.width < 2 || in.height < 2 ||
        in.luma.size() < std::size_t{in.width} * in.height || in.chroma.size() < std::size_t{in.width} * (in.height / 2)) {
      return std::unexpected(CaptureError{CaptureError::Unsupported{
          fmt::format("captured picture {}x{} in layout {}", in.width, in.height, in.layout)}});
    }
    // The pool is made once and kept, because the target size is fixed at construction. It holds
    // slots_ pictures, which bounds how many scaled pictures can be in use at the same time.
    if (!pool_) pool_ = PicturePool::create(std::vector<Nv12Picture>(slots_, blank(width_, height_)));
    auto lease = pool_->take();
    // Having no lease and having a lease that gives no writable picture are handled alike: both
    // are reported as PoolEmpty.
    Nv12Picture* out = lease ? lease->get_mut() : nullptr;
    if (out == nullptr) return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    if (!scale(in, *out)) {
      return std::unexpected(CaptureError{CaptureError::Unsupported{
          fmt::format("cannot scale {}x{} to {}x{}", in.width, in.height, out->width, out->height)}});
    }
    const auto now = brindlet_media::now_us();
    // Reached only after a successful scale, so failed attempts leave the timing as it was.
    convert.ran = true;
    // The run counter sticks at 65535 instead of wrapping to 0.
    if (convert.runs < UINT16_MAX) ++convert.runs;
    // The elapsed time is clamped before the cast, which would otherwise cut a longer 64-bit span
    // down to its low 32 bits.
    convert.busy_us += static_cast<std::uint32_t>(std::min<std::uint64_t>(now - began, UINT32_MAX));
    // The scaled picture keeps the capture time of its source frame, so an age computed from it
    // includes the scaling.
    return SourcePicture{brindlet_enc_vt::picture_of(*lease), frame->capture_us};
  }

 private:
  // Builds a picture with zero luma and chroma at its neutral midpoint 0x80. Chroma has half the
  // rows but the full width in bytes, since U and V are interleaved: 1280x720 needs 921600 luma
  // and 460800 chroma bytes.
  static Nv12Picture blank(std::uint32_t width, std::uint32_t height) {
    Nv12Picture p;
    p.width = width;
    p.height = height;
    p.luma.assign(std::size_t{width} * height, 0);
    p.chroma.assign(std::size_t{width} * (height / 2), 0x80);
    return p;
  }

  // Reuses the scaler while the input size stays the same. The output size is not part of that
  // test because the pictures in this chain's pool all share one size.
  bool scale(const brindlet_capture_mac::Surface& in, Nv12Picture& out) {
    if (scaler_ == nullptr || scaled_from_ != std::pair(in.width, in.height)) {
      sws_freeContext(scaler_);
      scaler_ = sws_getContext(static_cast<int>(in.width), static_cast<int>(in.height), AV_PIX_FMT_NV12,
                               static_cast<int>(out.width), static_cast<int>(out.height), AV_PIX_FMT_NV12,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
      // Recorded even if creation failed; the null scaler_ alone makes the next call try again.
      scaled_from_ = {in.width, in.height};
      if (scaler_ == nullptr) return false;
    }
    // NV12 has two planes, so the other two entries stay null with stride 0. The strides equal the
    // widths, which relies on the packing checked in next_picture.
    const std::uint8_t* src[4] = {in.luma.data(), in.chroma.data(), nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(in.width), static_cast<int>(in.width), 0, 0};
    std::uint8_t* dst[4] = {out.luma.data(), out.chroma.data(), nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(out.width), static_cast<int>(out.width), 0, 0};
    // sws_scale returns the number of output rows written, so anything but the full height,
    // negative error codes included, counts as failure.
    return sws_scale(scaler_, src, src_stride, 0, static_cast<int>(in.height), dst, dst_stride) ==
           static_cast<int>(out.height);
  }

  std::unique_ptr<brindlet_capture_mac::CaptureSource> source_;
  std::uint32_t width_, height_;
  std::size_t slots_;
  // Null until the first picture of another size arrives.
  std::shared_ptr<PicturePool> pool_;
  SwsContext* scaler_ = nullptr;
  // The input size that scaler_ was made for.
  std::pair<std::uint32_t, std::uint32_t> scaled_from_{0, 0};
};

// Hands one ready-made unit of a synthetic or replayed stream to every
// subscriber; these sources encode nothing, so the unit goes out as it is.
template <typename Unit>
TickResult publish_unit(FanOut& fan, TickTimings& timings, Unit& unit, decltype(RingItem::capture_us) capture_us) {
  RingItem item;
  item.capture_us = capture_us;
  item.publish_us = brindlet_media::now_us();
  item.frame = unit.frame;
  item.key = unit.key ? 1 : 0;
  // Only the lease is moved out of the unit; its flags, length and key mark are still read below.
  item.unit = std::move(unit.lease);
  fan.publish(item, unit.unit_flags, unit.length);
  fan.end_published_tick();
  // Packetize time and byte count are read after the tick has been ended, so that they cover the
  // whole publish.
  at(timings, PipelineStage::Packetize) = fan.packetize();
  return Published{false, unit.key, fan.bytes(), capture_us};
}

// The synthetic test stream as a chain.
class TestStreamChain final : public Chain {
 public:
  TestStreamChain(Runner& runner, WorkerToken& token, std::uint32_t generation, std::uint32_t fps, std::uint32_t kbps)
      : runner_(runner), token_(token), fan_(runner, token, generation), stream_(fps, kbps) {}

  // Waits for the stream's clock, then produces one unit and publishes it. The inner scopes end
  // each StageTimer before the next step, so waiting is booked as Capture and producing as Encode.
  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    fan_.begin_tick();
    {
      StageTimer t(runner_, token_, PipelineStage::Capture, at(timings, PipelineStage::Capture));
      stream_.clock().wait();
    }
    // Stamped after the wait, so the capture time marks when the unit was due and not when the
    // tick began.
    const auto capture_us = brindlet_media::now_us();
    std::optional<TestUnit> unit;
    {
      StageTimer t(runner_, token_, PipelineStage::Encode, at(timings, PipelineStage::Encode));
      unit = stream_.produce(request, capture_us);
    }
    // Without a unit the tick ends here as an encoder PoolEmpty error, and nothing is published.
    if (!unit) return StageError{StageError::Encode{{EncoderError::PoolEmpty{}}}};
    return publish_unit(fan_, timings, *unit, capture_us);
  }

 private:
  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  TestStream stream_;
};

// An Annex B file played in a loop.
class ReplayChain final : public Chain {
 public:
  ReplayChain(Runner& runner, WorkerToken& token, std::uint32_t generation, Replay replay)
      : runner_(runner), token_(token), fan_(runner, token, generation), replay_(std::move(replay)) {}

  // Follows the same order as the test stream's tick, but the capture time comes with the unit
  // from the replay instead of being stamped here.
  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    fan_.begin_tick();
    {
      StageTimer t(runner_, token_, PipelineStage::Capture, at(timings, PipelineStage::Capture));
      replay_.clock().wait();
    }
    std::optional<ReplayUnit> unit;
    {
      StageTimer t(runner_, token_, PipelineStage::Encode, at(timings, PipelineStage::Encode));
      unit = replay_.produce(request);
    }
    if (!unit) return StageError{StageError::Encode{{EncoderError::PoolEmpty{}}}};
    return publish_unit(fan_, timings, *unit, unit->capture_us);
  }

 private:
  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  Replay replay_;
};

std::string not_available(std::string_view source) {
  return fmt::format("source {} is not available on Linux (synthetic, annexb:<file>, vt, display[:ID] or window:ID)",
                     source);
}

// Turns a tier's settings into a running chain. Synthetic and file sources get chains of their own
// without an encoder; the rest pair a picture source with an encoder in a VideoChain.
class VideoKind final : public ChainKind {
 public:
  explicit VideoKind(ChainHandle handle) : handle_(std::move(handle)) {}

  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    // The settings must hold a VideoTierConfig, or any_cast throws std::bad_any_cast.
    const auto& tier = std::any_cast<const VideoTierConfig&>(settings);
    const auto spec = parse_source(tier.source);
    // Source text that does not parse will not parse on another attempt either, so this is Fatal,
    // while a replay file that fails to open below is reported as Rebuild.
    if (!spec) return std::unexpected(StageError{StageError::Build{Severity::Fatal, not_available(tier.source)}});
    if (std::holds_alternative<SourceSpec::Synthetic>(spec->value)) {
      return std::make_unique<TestStreamChain>(ctx.runner, ctx.token, ctx.generation, tier.fps, tier.bitrate_kbps);
    }
    if (auto* file = std::get_if<SourceSpec::AnnexB>(&spec->value)) {
      auto replay = Replay::open(file->path, tier.fps);
      if (!replay) return std::unexpected(StageError{StageError::Build{Severity::Rebuild, replay.error()}});
      return std::make_unique<ReplayChain>(ctx.runner, ctx.token, ctx.generation, std::move(*replay));
    }

    // Rounds down to an even size of at least 2, because NV12 stores chroma at half resolution:
    // 1365 becomes 1364, and 0 or 1 becomes 2.
    const auto w = std::max<std::uint32_t>(tier.width, 2) & ~1u;
    const auto h = std::max<std::uint32_t>(tier.height, 2) & ~1u;
    // The source comes first, so a capture that cannot be opened returns its error before an
    // encoder is created.
    auto source = open_pictures(*spec, w, h, tier);
    if (!source) return std::unexpected(std::move(source.error()));
    // Called between opening the source and creating the encoder, the two steps that this build is
    // made of.
    ctx.still_building();
    auto encoder = handle_.create_encoder(encoder_config(tier));
    if (!encoder) return std::unexpected(StageError{StageError::Encode{std::move(encoder.error())}});
    // The trace callback is optional, and it runs only once the encoder exists.
    if (handle_.join_trace) handle_.join_trace("encoder_open");
    return std::make_unique<VideoChain>(ctx.runner, ctx.token, ctx.generation, tier, std::move(*source),
                                        std::move(*encoder));
  }
  std::string_view settings_reason() const override { return "video settings"; }

 private:
  // The test pattern draws straight into pictures the encoder takes; displays and
  // windows go through the shared capture when there is a hub; every other source
  // is opened here, and reports the cursor when the handle carries a cursor state.
  std::expected<std::unique_ptr<PictureSource>, StageError> open_pictures(const SourceSpec& spec, std::uint32_t w,
                                                                          std::uint32_t h, const VideoTierConfig& tier) {
    const bool drag = std::holds_alternative<SourceSpec::VtDrag>(spec.value);
    if (drag || std::holds_alternative<SourceSpec::Vt>(spec.value)) {
      auto pattern = PatternSource::create(w, h, tier.fps, drag);
      if (!pattern) {
        return std::unexpected(StageError{StageError::Capture{{CaptureError::Unsupported{pattern.error().text}}}});
      }
      return pattern_pictures(std::move(*pattern));
    }
    const bool shareable = std::holds_alternative<SourceSpec::Display>(spec.value) ||
                           std::holds_alternative<SourceSpec::Window>(spec.value) ||
                           std::holds_alternative<SourceSpec::Desktop>(spec.value);
    // Without a hub these sources fall through to a capture of their own. The hub is not told w
    // and h, so its pictures can have another size, which captured_pictures then scales.
    if (handle_.hub && shareable) {
      auto shared = handle_.hub->attach(spec, tier.fps, tier.hdr);
      if (!shared) return std::unexpected(std::move(shared.error()));
      return captured_pictures(std::move(*shared), w, h);
    }
    auto opened = handle_.open_capture(spec, w, h, tier.fps, tier.hdr);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::unique_ptr<brindlet_capture_mac::CaptureSource> source = std::move(*opened);
    // The publisher takes ownership of the capture and stands in for it. The shared path has
    // already returned, so its source is not wrapped here.
    if (handle_.cursor) source = std::make_unique<CursorPublisher>(std::move(source), handle_.cursor);
    return captured_pictures(std::move(source), w, h);
  }

  ChainHandle handle_;
};

}  // namespace

// Tries the exact, case-sensitive words first and then the prefixes that carry a value. A bad
// value does not fall back to a default: "display:3" selects display 3, while "display:abc" and
// "display:" give nullopt.
std::optional<SourceSpec> parse_source(std::string_view text) {
  if (text == "synthetic") return SourceSpec{SourceSpec::Synthetic{}};
  if (text == "vt") return SourceSpec{SourceSpec::Vt{}};
  if (text == "vt_drag") return SourceSpec{SourceSpec::VtDrag{}};
  // An empty ID marks that the text named no particular display.
  if (text == "display") return SourceSpec{SourceSpec::Display{std::nullopt}};
  // The prefix is 7 characters long, so the size test turns away a bare "annexb:" with no path
  // after it.
  if (text.starts_with("annexb:") && text.size() > 7) {
    return SourceSpec{SourceSpec::AnnexB{std::filesystem::path(std::string(text.substr(7)))}};
  }
  if (text.starts_with("display:")) {
    if (auto n = number(text.substr(8))) return SourceSpec{SourceSpec::Display{*n}};
  }
  if (text.starts_with("window:")) {
    if (auto n = number(text.substr(7))) return SourceSpec{SourceSpec::Window{*n}};
  }
  return std::nullopt;
}

std::unique_ptr<PictureSource> pattern_pictures(PatternSource pattern) {
  return std::make_unique<PatternPictures>(std::move(pattern));
}

std::unique_ptr<PictureSource> captured_pictures(std::unique_ptr<brindlet_capture_mac::CaptureSource> source,
                                                 std::uint32_t width, std::uint32_t height, std::size_t slots) {
  return std::make_unique<CapturedPictures>(std::move(source), width, height, slots);
}

std::shared_ptr<ChainKind> video_chain_kind(ChainHandle handle) { return std::make_shared<VideoKind>(std::move(handle)); }

}  // namespace brindlet_pipeline
