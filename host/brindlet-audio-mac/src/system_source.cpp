// The block framer and the system source's read loop.
#include "brindlet_audio_mac/system_source.hpp"

#include <algorithm>
#include <cstring>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

#include "audio_log.hpp"

namespace brindlet_audio_mac {

namespace bp = brindlet_pipeline;

namespace {
// Both conversions multiply before dividing and round down, so no partial frame or microsecond is
// counted: at 48 kHz one frame is 20 us, while 20 us is 0 frames.
std::uint64_t frames_to_us(std::uint64_t frames) { return frames * 1'000'000 / BlockFramer::kRate; }
std::uint64_t us_to_frames(std::uint64_t us) { return us * BlockFramer::kRate / 1'000'000; }
}  // namespace

// Appends to the block after the ready ones and keeps its fill level in filling_, so a block may
// be completed over several calls. An empty span stands for `frames` of zeros.
void BlockFramer::write(std::span<const float> samples, std::size_t frames, std::uint64_t time_us, bool filled) {
  constexpr std::size_t block_samples = kFrames * kChannels;
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t block = (head_ + ready_) % kBlocks;
    if (filling_ == 0) {
      // A block takes the time of its first frame. With a 48 kHz rate, frame 480 of a write that
      // begins at 1000 us starts a block stamped 11000.
      times_[block] = time_us + frames_to_us(done);
      filled_[block] = false;
    }
    // One filled-in frame marks the whole block, even when captured frames share it.
    if (filled) filled_[block] = true;
    const std::size_t n = std::min(frames - done, (block_samples - filling_) / kChannels);
    float* to = samples_.data() + block * block_samples + filling_;
    if (samples.empty()) {
      std::fill(to, to + n * kChannels, 0.0f);
    } else {
      std::memcpy(to, samples.data() + done * kChannels, n * kChannels * sizeof(float));
    }
    filling_ += n * kChannels;
    done += n;
    if (filling_ == block_samples) {
      filling_ = 0;
      // When the queue is full the oldest block gives way to the newest. This needs kBlocks above
      // kMaxReady, or the slot being written would be a ready one.
      if (ready_ == kMaxReady) {
        head_ = (head_ + 1) % kBlocks;
      } else {
        ++ready_;
      }
    }
  }
  end_ = time_us + frames_to_us(frames);
}

void BlockFramer::push(std::span<const float> samples, std::uint64_t capture_us, std::uint64_t arrival_us) {
  heard_ = true;
  last_arrival_ = arrival_us;
  std::size_t frames = samples.size() / kChannels;
  std::size_t skip = 0;
  // Sound that the timeline already covers is cut from the front, so time never runs back. With
  // end_ at 10000 and a chunk from 9000, 48 frames go at 48 kHz and the rest starts at 10000; a
  // chunk wholly in the past writes nothing.
  if (end_ && *end_ > capture_us) {
    skip = std::min<std::size_t>(us_to_frames(*end_ - capture_us), frames);
    capture_us = *end_;
  }
  if (skip < frames) write(samples.subspan(skip * kChannels), frames - skip, capture_us, false);
  lag_ = end_ && *end_ < arrival_us ? arrival_us - *end_ : 0;
}

void BlockFramer::fill_silence(std::uint64_t now_us) {
  // Silence needs a first push to continue from. The order test comes before the subtraction,
  // which would wrap if now_us were the earlier one.
  if (!end_ || !heard_ || now_us < last_arrival_ || now_us - last_arrival_ <= kSilenceAfterUs) return;
  // The target stays behind now by the usual lag as well, because silence written too far ahead
  // would make push() cut the late sound when it arrives.
  const std::uint64_t behind = kSilenceAfterUs + lag_;
  const std::uint64_t target = now_us > behind ? now_us - behind : 0;
  if (target <= *end_) return;
  const std::uint64_t missing = us_to_frames(target - *end_);
  // read() calls this just after take() found nothing, so the room is kMaxReady blocks less the
  // part already begun.
  const std::uint64_t room = (kMaxReady - ready_) * kFrames - filling_ / kChannels;
  const std::uint64_t start = *end_;
  write({}, std::min(missing, room), start, true);
  // What does not fit is skipped, and the timeline still reaches the target.
  if (missing > room) end_ = start + frames_to_us(missing);
}

std::optional<bp::AudioBlock> BlockFramer::take() {
  if (ready_ == 0) return std::nullopt;
  const std::size_t block = head_;
  head_ = (head_ + 1) % kBlocks;
  --ready_;
  // The block is a view into samples_, good only until later writes come round to its slot. Its
  // time is at least 1, so zero is never handed out.
  return bp::AudioBlock{std::span<const float>(samples_.data() + block * kFrames * kChannels, kFrames * kChannels),
                        std::max<std::uint64_t>(times_[block], 1), bp::kChainFormat, filled_[block]};
}

SystemAudioSource::SystemAudioSource(std::shared_ptr<CaptureRing> ring, std::unique_ptr<CaptureHandle> capture,
                                     std::optional<Resampler> resampler)
    : resampler_(std::move(resampler)), ring_(std::move(ring)), capture_(std::move(capture)) {
  resampled_.reserve(16384);
}

SystemAudioSource::~SystemAudioSource() {
  // The ring is shared and may outlive this source, so it must let go of wake_ before that member
  // is destroyed.
  if (ring_) ring_->set_reader(nullptr);
}

void SystemAudioSource::drain() {
  while (auto chunk = ring_->front()) {
    // Channels are brought down or up to two before resampling, so the resampler and the framer
    // see stereo whatever the device gives.
    const std::size_t frames = map_channels(chunk->samples, ring_->channels(), converted_, 2);
    std::span<const float> stereo(converted_.data(), frames * 2);
    if (resampler_) {
      resampled_.clear();
      resampler_->resample(stereo, resampled_);
      stereo = resampled_;
    }
    framer_.push(stereo, chunk->time_us, brindlet_media::now_us());
    ring_->pop();
  }
}

std::expected<std::optional<bp::AudioBlock>, bp::AudioError> SystemAudioSource::read(
    std::chrono::nanoseconds timeout) {
  const std::uint64_t deadline =
      brindlet_media::now_us() + static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0) / 1000);
  for (;;) {
    // Checked ahead of the queue, so a stopped run fails at once even with blocks ready, and on
    // each later call too.
    if (ring_->changed() || ring_->stopped()) {
      const bp::AudioError changed{bp::AudioError::EndpointChanged{}};
      if (!ended_) {
        // Said once a run: the chain answers by building a new one.
        ended_ = true;
        const auto why = ring_->stop_text();
        warn_audio(fmt::format("audio capture: {}{}", bp::audio_error_text(changed), why ? " (" + *why + ")" : ""));
      }
      return std::unexpected(changed);
    }
    // Blocks left by an earlier drain go out first, since pushing more sound could drop the oldest
    // of them.
    if (auto block = framer_.take()) return block;
    drain();
    if (auto block = framer_.take()) return block;
    auto now = brindlet_media::now_us();
    framer_.fill_silence(now);
    if (auto block = framer_.take()) return block;
    if (now >= deadline) return std::nullopt;
    // The wake-up object is this source's for its whole life: registered once,
    // so a producer holding the reader slot never holds up a read either.
    if (!registered_) {
      ring_->set_reader(&wake_);
      registered_ = true;
    }
    // The park is bounded so that silence and a changed endpoint are looked at again even if no
    // chunk wakes the reader.
    const std::uint64_t until = std::min(now + static_cast<std::uint64_t>(kPark.count()), deadline);
    while (ring_->empty() && now < until) {
      wake_.wait_for(std::chrono::microseconds(std::min<std::uint64_t>(until - now, 100'000)));
      now = brindlet_media::now_us();
    }
    // Cleared before the next pass drains the ring; after the drain, it could wipe out the signal
    // of a chunk that had just come in.
    wake_.clear();
  }
}

}  // namespace brindlet_audio_mac
