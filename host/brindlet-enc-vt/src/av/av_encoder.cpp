// The encoder's operations and its encoding thread.
#include "av/av_encoder.hpp"

#include "av/unit_writer.hpp"

#include <brindlet_media/clock.hpp>
#include <brindlet_pipeline/thread_name.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace brindlet_enc_vt::av {

std::expected<std::unique_ptr<AvEncoder>, EncoderError> AvEncoder::create(const EncoderConfig& config) {
  using E = EncoderError;
  if (config.codec != VideoCodec::h264 && config.codec != VideoCodec::hevc) {
    return std::unexpected(E{E::Unsupported{"libavcodec encoder: av1"}});
  }
  const std::string name(library_encoder_name(config.codec));
  if (config.yuv444) return std::unexpected(E{E::Unsupported{name + " encodes no 4:4:4 (4:2:0 from NV12 only)"}});
  if (config.width < 2 || config.height < 2 || config.width % 2 != 0 || config.height % 2 != 0) {
    return std::unexpected(E{E::Unsupported{fmt::format("picture size {}x{}", config.width, config.height)}});
  }
  auto session = LibavSession::open(config, std::max<std::uint32_t>(config.bitrate_kbps, 1));
  if (!session) {
    return std::unexpected(E{E::Unsupported{
        fmt::format("libavcodec could not create a {} encoder ({})", brindlet_pipeline::codec_text(config.codec), session.error())}});
  }
  return std::unique_ptr<AvEncoder>(new AvEncoder(config, std::move(*session)));
}

AvEncoder::AvEncoder(const EncoderConfig& config, LibavSession session)
    : config_(config),
      annexb_codec_(config.codec == VideoCodec::hevc ? Codec::hevc : Codec::h264),
      requested_kbps_(std::max<std::uint32_t>(config.bitrate_kbps, 1)),
      queue_(std::make_shared<ResultQueue>(output_capacity(config))),
      session_(std::move(session)) {
  thread_ = std::thread([this] { run(); });
}

AvEncoder::~AvEncoder() {
  {
    std::lock_guard lock(jobs_mutex_);
    stop_ = true;
    jobs_.clear();
  }
  jobs_ready_.notify_all();
  thread_.join();
}

std::expected<void, EncoderError> AvEncoder::encode(const PictureRef& p, const EncodeOptions& options) {
  using E = EncoderError;
  const std::size_t luma = std::size_t{config_.width} * config_.height;
  if (p.layout != 4 || p.width != config_.width || p.height != config_.height || p.luma.size() < luma ||
      p.chroma.size() < luma / 2) {
    return std::unexpected(E{E::Unsupported{fmt::format("{} takes NV12 pictures of {}x{}, not layout {} at {}x{}",
                                                        library_encoder_name(config_.codec), config_.width,
                                                        config_.height, p.layout, p.width, p.height)}});
  }
  // An invalidation is answered with a key frame: this encoder keeps no reference
  // list it could prune.
  const bool key = options.key || options.invalidate.has_value();
  {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_.size() >= kMaxPending) return std::unexpected(E{E::Busy{}});
    const std::uint64_t seq = queue_->note_submit(options.frame, options.capture_us, brindlet_media::now_us());
    jobs_.push_back(Job{p, seq, options.frame, key});
  }
  jobs_ready_.notify_one();
  return {};
}

std::expected<EncodedFrame, EncoderError> AvEncoder::receive(Timeout timeout) {
  auto result = queue_->pop(timeout);
  if (!result) return result;
  // A key frame is big by nature and comes because one was asked for (a viewer
  // that lost a picture, a refresh): counting it as an oversized frame cut the
  // library's rate by a quarter for every request, down to a tenth, and libx264
  // then starved the pictures after it (flat key frames, frozen pictures).
  if (result->key) return result;
  // The library meets a lower rate only over its rate buffer (half a second): the
  // frames in between are as big as before, and feeding them to the controller cut
  // the rate again on every one of them, to a tenth within a few frames.
  if (settling_ > 0) {
    --settling_;
    return result;
  }
  const std::uint32_t percent_before = controller_.rate_percent();
  if (auto step = controller_.observe(result->length, config_.bitrate_kbps, config_.fps_num, config_.fps_den)) {
    // The quantiser floor stays the controller's own: libavcodec gives no way to
    // change libx264's or libx265's minimum QP on a running encoder. Only the rate
    // cut reaches the library, and only where it can change its rate in place.
    ask_rate(step->kbps, false);
    const bool cut = controller_.rate_percent() != 0 &&
                     (percent_before == 0 || controller_.rate_percent() < percent_before);
    if (cut) settling_ = static_cast<std::uint32_t>(std::ceil(step->fps / 2));
  }
  return result;
}

std::expected<void, EncoderError> AvEncoder::reconfigure(const EncoderChange& change) {
  if (change.temporal_layers && *change.temporal_layers > 1) {
    return std::unexpected(EncoderError{EncoderError::Reconfigure{
        config_.codec == VideoCodec::hevc ? "libx265 has no temporal layers" : "libx264 has no temporal layers"}});
  }
  if (change.bitrate_kbps) config_.bitrate_kbps = *change.bitrate_kbps;
  if (change.fps) {
    config_.fps_num = change.fps->first;
    config_.fps_den = change.fps->second;
  }
  ask_rate(controller_.applied_kbps(config_.bitrate_kbps), change.bitrate_kbps.has_value());
  return {};
}

void AvEncoder::ask_rate(std::uint32_t kbps, bool reopen) {
  if (kbps == requested_kbps_) return;
  {
    std::lock_guard lock(jobs_mutex_);
    rate_wish_ = RateWish{kbps, reopen || (rate_wish_ && rate_wish_->reopen), config_};
  }
  requested_kbps_ = kbps;
}

void AvEncoder::apply_rate(const RateWish& wish, bool& key) {
  if (session_.set_rate(wish.kbps) || !wish.reopen) return;
  // libx265 keeps the rate it was opened with: a new bitrate from the chain opens
  // the encoder anew, and its first picture is a key frame with parameter sets.
  auto reopened = LibavSession::open(wish.config, wish.kbps);
  if (reopened) {
    session_ = std::move(*reopened);
    key = true;
  }
}

void AvEncoder::run() {
  brindlet_pipeline::name_this_thread("video-encode");
  for (;;) {
    Job job;
    std::optional<RateWish> wish;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      wish = std::exchange(rate_wish_, std::nullopt);
    }
    if (wish) apply_rate(*wish, job.key);
    encode_job(job);
  }
}

void AvEncoder::encode_job(Job& job) {
  using E = EncoderError;
  if (int err = session_.send(job.picture, job.key); err < 0) {
    queue_->push(job.seq, classify(err, "avcodec_send_frame"));
    return;
  }
  job.picture = PictureRef{};
  bool produced = false;
  for (;;) {
    AVPacket* packet = nullptr;
    const int err = session_.receive(packet);
    if (err == AVERROR(EAGAIN)) break;
    if (err < 0) {
      queue_->push(job.seq, classify(err, "avcodec_receive_packet"));
      return;
    }
    produced = true;
    const std::uint64_t output_us = brindlet_media::now_us();
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    auto slot = queue_->pool()->take();
    if (!slot) {
      queue_->take_times(job.frame, output_us);
      queue_->push(job.seq, E{E::PoolEmpty{}});
      continue;
    }
    std::vector<std::uint8_t>* buffer = slot->get_mut();
    if (buffer == nullptr) std::abort();  // fresh pool item: a freshly taken slot is exclusive
    const UnitLayout layout =
        write_unit(annexb_codec_, key, {packet->data, static_cast<std::size_t>(packet->size)}, *buffer);
    if (key && layout.parameter_bytes > 0) queue_->offer_headers({buffer->data(), layout.parameter_bytes});
    const FrameTimes times = queue_->take_times(job.frame, output_us);
    EncodedFrame frame;
    frame.lease = std::move(*slot);
    frame.length = static_cast<std::uint32_t>(layout.total);
    frame.frame = job.frame;
    frame.capture_us = times.capture_us;
    frame.submit_us = times.submit_us;
    frame.output_us = output_us;
    frame.key = key;
    frame.has_parameter_sets = key && layout.parameter_bytes > 0;
    frame.completion = 1;
    queue_->push(job.seq, std::move(frame));
  }
  // A picture the library kept without answering counts as dropped.
  if (!produced) queue_->push(job.seq, E{E::Busy{}});
}

}  // namespace brindlet_enc_vt::av
