// The capture chain's tick: pace, capture (or repeat), encode, receive, publish.
#include "media/capture_failure.hpp"
#include "media/even_size.hpp"
#include "media/stage_timing.hpp"
#include "brindlet_pipeline/video_chain.hpp"

#include <algorithm>
#include <thread>

#include <brindlet_media/clock.hpp>

namespace brindlet_pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

// Derives a chain's waits from its frame rate. At 60 fps the interval is 16,666,666 ns, which is
// also the capture timeout, and a still picture repeats after two intervals. At 5 fps the interval
// is 200 ms but the capture timeout stays at 100 ms. A rate of 0 counts as 1, which avoids
// dividing by zero.
ChainDurations chain_durations(std::uint32_t fps, std::uint32_t still_mfps) {
  const Duration t = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
  const Duration capture = std::min<Duration>(t, 100ms);
  Duration repeat = 2 * t;
  if (still_mfps > 0) {
    // still_mfps is in thousandths of a frame per second: 500 means one repeat every 2 seconds.
    // The repeat time is never shorter than the capture timeout.
    const Duration still = std::chrono::nanoseconds(1'000'000'000'000ull / still_mfps);
    repeat = std::max(capture, still);
  }
  return {capture, 200ms, repeat, t};
}

// Translates a tier into the encoder's settings. Sizes pass through even_at_least_2, and hdr sets
// the colour bytes and the bit depth together.
brindlet_enc_vt::EncoderConfig encoder_config(const VideoTierConfig& tier) {
  brindlet_enc_vt::EncoderConfig c;
  c.colour = tier.hdr ? std::array<std::uint8_t, 4>{0, 9, 16, 9} : std::array<std::uint8_t, 4>{0, 1, 1, 1};
  c.width = even_at_least_2(tier.width);
  c.height = even_at_least_2(tier.height);
  c.fps_num = tier.fps;
  c.fps_den = 1;
  c.bitrate_kbps = tier.bitrate_kbps;
  c.yuv444 = tier.yuv444;
  c.codec = tier.codec;
  c.ten_bit = tier.hdr;
  // yuv444 is tested first, so a tier with both yuv444 and hdr gets 6.
  c.input_format = tier.yuv444 ? 6 : tier.hdr ? 5 : 4;
  // Clamped before narrowing to 16 bits: 1 fps becomes 2 and 70000 becomes 65535. Without
  // hdr_possible the field keeps its default.
  if (tier.hdr_possible) c.chain_rate = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(tier.fps, 2), 65535));
  c.chain_byte = 0;
  c.chain_scale = 1.0f;
  c.chain_flags = {1, 1, 1, 1};
  return c;
}

// Pacing works on a credit counted in frames. It grows by 1.02 per interval, slightly faster than
// the frame rate, so small delays are made up. Until the first spend it stays at its starting
// value.
double PaceCredit::value(Clock::time_point now) const {
  if (!last_) return credit_;
  const double elapsed = std::chrono::duration<double>(now - *last_).count();
  const double interval = std::chrono::duration<double>(interval_).count();
  // The cap keeps a long pause from saving up credit for a burst of frames.
  return std::min(credit_ + 1.02 * elapsed / interval, 1.25);
}

// Time until the credit reaches 0.75, the level at which a frame may go. After a spend at exactly
// 0.75 the credit is -0.25, so the wait is 1 / 1.02 of an interval, about 16.3 ms at 60 fps.
Duration PaceCredit::wait(Clock::time_point now) const {
  const double v = value(now);
  if (0.75 - v <= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      std::chrono::duration<double>(interval_).count() * (0.75 - v) / 1.02));
}

void PaceCredit::spend(Clock::time_point now) {
  // Must come before last_ moves, because value still measures from the old time. The credit may
  // go below zero, which lengthens the next wait.
  credit_ = value(now) - 1;
  last_ = now;
}

VideoChain::VideoChain(Runner& runner, WorkerToken& token, std::uint32_t generation, const VideoTierConfig& tier,
                       std::unique_ptr<PictureSource> source, std::unique_ptr<brindlet_enc_vt::VideoEncoder> encoder)
    : runner_(runner),
      token_(token),
      fan_(runner, token, generation),
      durations_(chain_durations(tier.fps, tier.settings.still_mfps)),
      credit_(durations_.frame_interval),
      source_(std::move(source)),
      encoder_(std::move(encoder)),
      current_kbps_(tier.bitrate_kbps) {}

// Applies a new bitrate, waits for pacing credit, captures, then encodes and publishes. The wait
// comes before the capture, so the picture is fresh when it reaches the encoder.
TickResult VideoChain::tick(const TickRequest& request, TickTimings& timings) {
  fan_.begin_tick();
  if (request.target_kbps != 0 && request.target_kbps != current_kbps_) {
    StageTimer t(runner_, token_, PipelineStage::Encode, at(timings, PipelineStage::Encode));
    brindlet_enc_vt::EncoderChange change;
    change.bitrate_kbps = request.target_kbps;
    if (auto r = encoder_->reconfigure(change); !r) return StageError{StageError::Encode{r.error()}};
    // Updated only after the encoder accepted the change; a refused one ends the tick above.
    current_kbps_ = request.target_kbps;
  }

  if (const auto sleep = credit_.wait(Clock::now()); sleep > Duration::zero()) {
    // sleep_for resumes after a signal by itself.
    std::this_thread::sleep_for(sleep);
  }

  std::expected<SourcePicture, CaptureError> got = std::unexpected(CaptureError{CaptureError::Timeout{}});
  {
    StageTimer t(runner_, token_, PipelineStage::Capture, at(timings, PipelineStage::Capture));
    got = source_->next_picture(std::chrono::duration_cast<std::chrono::microseconds>(durations_.capture_timeout),
                                at(timings, PipelineStage::Convert));
  }
  if (!got) {
    if (!std::holds_alternative<CaptureError::Timeout>(got.error().value)) {
      return capture_failure(std::move(got.error()));
    }
    // Nothing new: the held picture is sent again once the screen was still long enough.
    if (last_encode_ && held_.keep && Clock::now() - *last_encode_ >= durations_.repeat_after) {
      // A repeat carries the present time as its capture time and spends no pacing credit.
      return encode_and_publish(request, timings, held_, brindlet_media::now_us(), true);
    }
    return NoFrame{};
  }
  // Spent only for a captured picture; a timeout leaves the credit to grow.
  credit_.spend(Clock::now());
  auto result = encode_and_publish(request, timings, got->picture, got->capture_us, false);
  // A picture is kept for repeats only once its tick was published. After an encode error the
  // earlier picture stays in place.
  if (std::holds_alternative<Published>(result)) held_ = std::move(got->picture);
  return result;
}

// Encodes one picture and then receives units until this tick's picture is complete. A picture may
// come out in several units, and late ones from earlier ticks come out first, so one call can
// publish more than one picture.
TickResult VideoChain::encode_and_publish(const TickRequest& request, TickTimings& timings,
                                          const brindlet_enc_vt::PictureRef& picture,
                                          std::uint64_t capture_us, bool repeat) {
  // This encoder answers a refresh range with a key frame, never by invalidating.
  const bool refresh = request.key || request.range_pending;
  brindlet_enc_vt::EncodeOptions options;
  options.capture_us = capture_us;
  options.frame = request.frame;
  options.key = refresh;
  options.repeat = repeat;
  {
    StageTimer t(runner_, token_, PipelineStage::Encode, at(timings, PipelineStage::Encode));
    if (auto r = encoder_->encode(picture, options); !r) {
      return StageError{StageError::Encode{r.error()}};
    }
  }
  // Each picture goes out as a picture of its own with the next frame number: a
  // late one (its tick gave up waiting) first, then this tick's. Only this tick's
  // picture answers the request's refresh.
  bool any_key = false;
  // Marks the next unit as the start of a picture.
  bool first = true;
  std::uint32_t pictures = 0;
  for (;;) {
    std::expected<brindlet_enc_vt::EncodedFrame, brindlet_enc_vt::EncoderError> out =
        std::unexpected(brindlet_enc_vt::EncoderError{});
    {
      StageTimer t(runner_, token_, PipelineStage::EncodeWait, at(timings, PipelineStage::EncodeWait));
      out = encoder_->receive(durations_.receive_timeout);
    }
    if (!out) {
      // Late pictures went out under frame numbers of their own: the tick counts
      // as published, and this tick's picture comes late in the next one.
      if (pictures > 0) break;
      return StageError{StageError::Encode{std::move(out.error())}};
    }
    const bool late = out->late;
    RingItem item;
    item.capture_us = out->capture_us;
    item.publish_us = brindlet_media::now_us();
    // If request.frame is 100 and one late picture comes first, that one goes out as 100 and this
    // tick's as 101. The returned count of 2 tells the caller how many numbers were used.
    item.frame = request.frame + pictures;
    item.key = out->key ? 1 : 0;
    // Keeps the second-lowest byte only: 0x1234 gives 0x12.
    item.reserved_high = static_cast<std::uint8_t>(out->reserved >> 8);
    item.unit = std::move(out->lease);
    // A late picture was encoded before this request, so it must not be marked as the answer to
    // the refresh.
    const std::uint32_t flags =
        (refresh && !late ? kRefresh : 0) | completion_bits(out->completion) | (first ? kFirstUnit : 0);
    fan_.publish(item, flags, out->length);
    any_key = any_key || out->key;
    // A completion of 1 ends the picture, so the unit after it starts a new one.
    first = out->completion == 1;
    // More units of the same picture follow; they share its frame number because pictures has not
    // moved yet.
    if (out->completion != 1) continue;
    ++pictures;
    // A picture on time is this tick's own and ends the loop. After a late one the loop receives
    // again.
    if (!late) break;
  }
  // The repeat timer starts again here, for repeats as well as for captured pictures.
  last_encode_ = Clock::now();
  fan_.end_published_tick();
  at(timings, PipelineStage::Packetize) = fan_.packetize();
  return Published{encoder_->struggling(), any_key, fan_.bytes(), capture_us, pictures};
}

}  // namespace brindlet_pipeline
