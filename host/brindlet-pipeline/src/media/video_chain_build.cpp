// Building a video tier's chain: the source by its text, the picture sources, the
// test stream and file replay chains, and the encoder.
#include <charconv>
#include <cstring>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

#include "brindlet_pipeline/replay.hpp"
#include "brindlet_pipeline/shared_capture.hpp"
#include "brindlet_pipeline/test_stream.hpp"
#include "brindlet_pipeline/video_chain.hpp"

namespace brindlet_pipeline {
namespace {

using brindlet_capture_mac::CaptureError;
using PicturePool = brindlet_media::Pool<Nv12Picture>;

StageTiming& at(TickTimings& t, PipelineStage s) { return t[static_cast<std::size_t>(s)]; }

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

class PatternPictures final : public PictureSource {
 public:
  explicit PatternPictures(PatternSource pattern) : pattern_(std::move(pattern)) {}
  std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout, StageTiming&) override {
    auto f = pattern_.next_frame(timeout);
    if (f) return SourcePicture{std::move(f->lease), f->capture_us};
    switch (f.error().kind) {
      case PatternError::Kind::timeout: return std::unexpected(CaptureError{CaptureError::Timeout{}});
      case PatternError::Kind::pool_empty: return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
      case PatternError::Kind::unsupported: break;
    }
    return std::unexpected(CaptureError{CaptureError::Unsupported{f.error().text}});
  }

 private:
  PatternSource pattern_;
};

// Copies each captured NV12 surface into a pooled encoder picture.
class CapturedPictures final : public PictureSource {
 public:
  CapturedPictures(std::unique_ptr<brindlet_capture_mac::CaptureSource> source, std::size_t slots)
      : source_(std::move(source)) {
    const auto [w, h] = source_->size();
    std::vector<Nv12Picture> pictures(slots);
    for (auto& p : pictures) {
      p.width = w;
      p.height = h;
      p.luma.assign(std::size_t{w} * h, 0);
      p.chroma.assign(std::size_t{w} * (h / 2), 0x80);
    }
    pool_ = PicturePool::create(std::move(pictures));
  }

  std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout,
                                                          StageTiming& convert) override {
    auto frame = source_->next_frame(timeout);
    if (!frame) return std::unexpected(std::move(frame.error()));
    const auto began = brindlet_media::now_us();
    auto lease = pool_->take();
    Nv12Picture* out = lease ? lease->get_mut() : nullptr;
    if (out == nullptr) return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    const auto& in = frame->picture.get();
    if (in.width != out->width || in.height != out->height || in.layout != brindlet_capture_mac::kLayoutNv12) {
      return std::unexpected(CaptureError{CaptureError::Unsupported{
          fmt::format("captured picture {}x{} layout {} for an encoder of {}x{} NV12", in.width, in.height,
                      in.layout, out->width, out->height)}});
    }
    std::memcpy(out->luma.data(), in.luma.data(), std::min(out->luma.size(), in.luma.size()));
    std::memcpy(out->chroma.data(), in.chroma.data(), std::min(out->chroma.size(), in.chroma.size()));
    const auto now = brindlet_media::now_us();
    convert.ran = true;
    convert.busy_us += static_cast<std::uint32_t>(std::min<std::uint64_t>(now - began, UINT32_MAX));
    return SourcePicture{std::move(*lease), frame->capture_us};
  }

 private:
  std::unique_ptr<brindlet_capture_mac::CaptureSource> source_;
  std::shared_ptr<PicturePool> pool_;
};

// The synthetic test stream as a chain.
class TestStreamChain final : public Chain {
 public:
  TestStreamChain(Runner& runner, WorkerToken& token, std::uint32_t generation, std::uint32_t fps, std::uint32_t kbps)
      : runner_(runner), token_(token), fan_(runner, token, generation), stream_(fps, kbps) {}

  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    fan_.begin_tick();
    {
      StageTimer t(runner_, token_, PipelineStage::Capture, at(timings, PipelineStage::Capture));
      stream_.clock().wait();
    }
    const auto capture_us = brindlet_media::now_us();
    std::optional<TestUnit> unit;
    {
      StageTimer t(runner_, token_, PipelineStage::Encode, at(timings, PipelineStage::Encode));
      unit = stream_.produce(request, capture_us);
    }
    if (!unit) return StageError{StageError::Encode{{EncoderError::PoolEmpty{}}}};
    RingItem item;
    item.capture_us = capture_us;
    item.publish_us = brindlet_media::now_us();
    item.frame = unit->frame;
    item.key = unit->key ? 1 : 0;
    item.unit = std::move(unit->lease);
    fan_.publish(item, unit->unit_flags, unit->length);
    fan_.end_published_tick();
    at(timings, PipelineStage::Packetize) = fan_.packetize();
    return Published{false, unit->key, fan_.bytes()};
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
    RingItem item;
    item.capture_us = unit->capture_us;
    item.publish_us = brindlet_media::now_us();
    item.frame = unit->frame;
    item.key = unit->key ? 1 : 0;
    item.unit = std::move(unit->lease);
    fan_.publish(item, unit->unit_flags, unit->length);
    fan_.end_published_tick();
    at(timings, PipelineStage::Packetize) = fan_.packetize();
    return Published{false, unit->key, fan_.bytes()};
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

class VideoKind final : public ChainKind {
 public:
  explicit VideoKind(ChainHandle handle) : handle_(std::move(handle)) {}

  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    const auto& tier = std::any_cast<const VideoTierConfig&>(settings);
    const auto spec = parse_source(tier.source);
    if (!spec) return std::unexpected(StageError{StageError::Build{Severity::Fatal, not_available(tier.source)}});
    if (std::holds_alternative<SourceSpec::Synthetic>(spec->value)) {
      return std::make_unique<TestStreamChain>(ctx.runner, ctx.token, ctx.generation, tier.fps, tier.bitrate_kbps);
    }
    if (auto* file = std::get_if<SourceSpec::AnnexB>(&spec->value)) {
      auto replay = Replay::open(file->path, tier.fps);
      if (!replay) return std::unexpected(StageError{StageError::Build{Severity::Rebuild, replay.error()}});
      return std::make_unique<ReplayChain>(ctx.runner, ctx.token, ctx.generation, std::move(*replay));
    }

    const auto w = std::max<std::uint32_t>(tier.width, 2) & ~1u;
    const auto h = std::max<std::uint32_t>(tier.height, 2) & ~1u;
    std::unique_ptr<PictureSource> source;
    const bool shareable = std::holds_alternative<SourceSpec::Display>(spec->value) ||
                           std::holds_alternative<SourceSpec::Window>(spec->value) ||
                           std::holds_alternative<SourceSpec::Desktop>(spec->value);
    if (handle_.hub && shareable) {
      auto shared = handle_.hub->attach(*spec, tier.fps, tier.hdr);
      if (!shared) return std::unexpected(std::move(shared.error()));
      source = captured_pictures(std::move(*shared));
    } else {
      auto opened = handle_.open_pictures(*spec, w, h, tier.fps, tier.hdr);
      if (!opened) return std::unexpected(std::move(opened.error()));
      source = std::move(*opened);
    }
    ctx.still_building();
    auto encoder = handle_.create_encoder(encoder_config(tier));
    if (!encoder) return std::unexpected(StageError{StageError::Encode{std::move(encoder.error())}});
    return std::make_unique<VideoChain>(ctx.runner, ctx.token, ctx.generation, tier, std::move(source),
                                        std::move(*encoder));
  }
  std::string_view settings_reason() const override { return "video settings"; }

 private:
  ChainHandle handle_;
};

}  // namespace

std::optional<SourceSpec> parse_source(std::string_view text) {
  if (text == "synthetic") return SourceSpec{SourceSpec::Synthetic{}};
  if (text == "vt") return SourceSpec{SourceSpec::Vt{}};
  if (text == "vt_drag") return SourceSpec{SourceSpec::VtDrag{}};
  if (text == "display") return SourceSpec{SourceSpec::Display{std::nullopt}};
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
                                                 std::size_t slots) {
  return std::make_unique<CapturedPictures>(std::move(source), slots);
}

PictureOpener default_picture_opener(brindlet_capture_mac::OpenOptions options) {
  auto capture = capture_layer_opener(std::move(options));
  return [capture](const SourceSpec& spec, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                   bool hdr) -> std::expected<std::unique_ptr<PictureSource>, StageError> {
    const bool drag = std::holds_alternative<SourceSpec::VtDrag>(spec.value);
    if (drag || std::holds_alternative<SourceSpec::Vt>(spec.value)) {
      auto pattern = PatternSource::create(w, h, fps, drag);
      if (!pattern) {
        return std::unexpected(StageError{StageError::Capture{{CaptureError::Unsupported{pattern.error().text}}}});
      }
      return pattern_pictures(std::move(*pattern));
    }
    auto opened = capture(spec, w, h, fps, hdr);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return captured_pictures(std::move(*opened));
  };
}

std::shared_ptr<ChainKind> video_chain_kind(ChainHandle handle) { return std::make_shared<VideoKind>(std::move(handle)); }

}  // namespace brindlet_pipeline
