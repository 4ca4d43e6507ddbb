// The capture ring and the channel map.
#include "brindlet_audio_mac/capture_ring.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_audio_mac {

// Carries captured float audio from a writing thread to a reading one through a fixed set of
// preallocated slots, with no lock around the samples. The writer cuts a buffer into pieces of at
// most kSlotFrames, maps each to the ring's channels in a claimed slot and publishes it; the
// reader looks at front and then calls pop. write_ and read_ are running counts whose remainder by
// kSlots picks the slot. The stop text and the reader to wake each have their own lock.
std::size_t map_channels(std::span<const float> input, std::uint32_t in_channels, std::span<float> out,
                         std::uint32_t out_channels) {
  const std::size_t in_ch = std::max<std::uint32_t>(in_channels, 1);
  const std::size_t out_ch = std::max<std::uint32_t>(out_channels, 1);
  const std::size_t frames = std::min(input.size() / in_ch, out.size() / out_ch);
  if (in_ch == out_ch) {
    std::memcpy(out.data(), input.data(), frames * in_ch * sizeof(float));
    return frames;
  }
  const float* in = input.data();
  float* o = out.data();
  for (std::size_t f = 0; f < frames; ++f, in += in_ch, o += out_ch) {
    // Mono goes to every output channel; otherwise the first channels are kept, not mixed: 6 to 2
    // keeps channels 0 and 1, 2 to 4 leaves two silent.
    if (in_ch == 1) {
      std::fill(o, o + out_ch, in[0]);
    } else {
      const std::size_t kept = std::min(in_ch, out_ch);
      std::copy(in, in + kept, o);
      std::fill(o + kept, o + out_ch, 0.0f);
    }
  }
  return frames;
}

CaptureRing::CaptureRing(std::uint32_t channels, std::uint32_t sample_rate)
    : channels_(std::clamp<std::uint32_t>(channels, 1, kMaxChannels)), sample_rate_(sample_rate), slots_(kSlots) {
  for (auto& slot : slots_) slot.samples.assign(std::size_t{channels_} * kSlotFrames, 0.0f);
}

std::shared_ptr<CaptureRing> CaptureRing::create(std::uint32_t channels, std::uint32_t sample_rate) {
  return std::make_shared<CaptureRing>(channels, sample_rate);
}

// A full ring refuses the new piece instead of overwriting the oldest, which the reader may still
// hold. The acquire pairs with the release in pop.
CaptureRing::Slot* CaptureRing::claim() {
  const auto w = write_.load(std::memory_order_relaxed);
  const auto r = read_.load(std::memory_order_acquire);
  if (w - r >= kSlots) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return &slots_[w % kSlots];
}

void CaptureRing::publish(std::size_t frames, std::uint64_t time_us, std::size_t offset_frames) {
  auto& slot = slots_[write_.load(std::memory_order_relaxed) % kSlots];
  slot.frames = static_cast<std::uint32_t>(frames);
  // A buffer's later pieces are stamped by their offset: 480 frames in at 48000 Hz adds 10,000 µs.
  slot.time_us = time_us + offset_frames * 1'000'000 / std::max<std::uint32_t>(sample_rate_, 1);
  // Must come last: the release makes samples, frames and time visible to front's acquire.
  write_.fetch_add(1, std::memory_order_release);
}

void CaptureRing::write(std::span<const float> samples, std::uint32_t in_channels, std::uint64_t time_us) {
  const std::size_t in_ch = std::max<std::uint32_t>(in_channels, 1);
  const std::size_t frames = samples.size() / in_ch;
  for (std::size_t done = 0; done < frames; done += kSlotFrames) {
    const std::size_t n = std::min(kSlotFrames, frames - done);
    Slot* slot = claim();
    // Goes on, so each lost piece is counted and a later one may still find a freed slot.
    if (slot == nullptr) continue;
    map_channels(samples.subspan(done * in_ch, n * in_ch), in_channels, slot->samples, channels_);
    publish(n, time_us, done);
  }
  if (frames > 0) wake_reader();
}

void CaptureRing::write_planar(std::span<const std::span<const float>> planes, std::size_t frames,
                               std::uint64_t time_us) {
  const std::size_t ch = channels_;
  for (std::size_t done = 0; done < frames; done += kSlotFrames) {
    const std::size_t n = std::min(kSlotFrames, frames - done);
    Slot* slot = claim();
    if (slot == nullptr) continue;
    for (std::size_t c = 0; c < ch; ++c) {
      const std::span<const float> plane = c < planes.size() && c < kMaxChannels ? planes[c] : std::span<const float>{};
      for (std::size_t f = 0; f < n; ++f) {
        const std::size_t at = done + f;
        slot->samples[f * ch + c] = at < plane.size() ? plane[at] : 0.0f;
      }
    }
    publish(n, time_us, done);
  }
  if (frames > 0) wake_reader();
}

void CaptureRing::wake_reader() {
  // Never waits for set_reader; a wake that meets it is skipped.
  std::unique_lock lock(reader_lock_, std::try_to_lock);
  if (lock.owns_lock() && reader_ != nullptr) reader_->wake();
}

void CaptureRing::stop(std::string_view text) {
  std::lock_guard lock(stop_lock_);
  // The first reason stays; later stops don't replace it.
  if (!stop_text_) stop_text_ = std::string(text);
  stopped_.store(true, std::memory_order_release);
}

std::optional<std::string> CaptureRing::stop_text() const {
  std::lock_guard lock(stop_lock_);
  return stop_text_;
}

// The chunk views the slot's own memory, so it must not be used after pop.
std::optional<CaptureRing::Chunk> CaptureRing::front() const {
  const auto r = read_.load(std::memory_order_relaxed);
  if (write_.load(std::memory_order_acquire) == r) return std::nullopt;
  const auto& slot = slots_[r % kSlots];
  return Chunk{std::span<const float>(slot.samples.data(), std::size_t{slot.frames} * channels_), slot.time_us};
}

void CaptureRing::pop() { read_.fetch_add(1, std::memory_order_release); }

bool CaptureRing::empty() const {
  return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_relaxed);
}

void CaptureRing::set_reader(ReaderWake* reader) {
  std::lock_guard lock(reader_lock_);
  reader_ = reader;
}

}  // namespace brindlet_audio_mac
