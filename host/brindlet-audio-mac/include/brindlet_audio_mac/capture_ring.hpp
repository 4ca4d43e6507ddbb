#pragma once
// The capture ring: where a capture callback hands sound to the sound chain. One
// producer (the capture's own thread) and one consumer (the chain's worker) share
// 16 slots of up to 1 024 frames each, handed over by release/acquire pairs on two
// counting indices, so the samples need no lock. The producer never waits: it only
// tries the reader slot's lock to wake a parked consumer, and a wake-up it misses
// costs the consumer at most one 10 ms park.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

namespace brindlet_audio_mac {

/// Converts `input` (interleaved, `in_channels` taken as at least 1) into `out`
/// with `out_channels` channels and answers the frames written: equal counts
/// copy, one input channel goes to every output channel, otherwise output
/// channel c takes input channel c, or 0 where there is none. Writes at most as
/// many frames as `out` holds.
std::size_t map_channels(std::span<const float> input, std::uint32_t in_channels, std::span<float> out,
                         std::uint32_t out_channels);

/// What a parked consumer waits on. `wake` never blocks.
class ReaderWake {
 public:
  void wake() { signal_.release(); }
  /// Waits until woken or `timeout` passed; a wake-up given while nobody waited
  /// ends the next wait at once.
  void wait_for(std::chrono::microseconds timeout) { (void)signal_.try_acquire_for(timeout); }
  /// Forgets wake-ups given so far.
  void clear() {
    while (signal_.try_acquire()) {
    }
  }

 private:
  std::counting_semaphore<1 << 20> signal_{0};
};

class CaptureRing {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotFrames = 1024;
  static constexpr std::uint32_t kMaxChannels = 8;

  /// A ring of `channels` (clamped to 1..8) at `sample_rate`; every slot's buffer
  /// is allocated here, zeroed, and never again.
  static std::shared_ptr<CaptureRing> create(std::uint32_t channels, std::uint32_t sample_rate);

  std::uint32_t channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

  // Producer side: never allocates, never waits.

  /// Writes interleaved `samples` of `in_channels` whose first frame was captured
  /// at `time_us`, in chunks of at most 1 024 frames; a chunk that finds the ring
  /// full is lost. Fewer samples than channels is no frame at all.
  void write(std::span<const float> samples, std::uint32_t in_channels, std::uint64_t time_us);
  /// The same for up to 8 planar buffers of `frames` frames: output channel c
  /// comes from plane c, 0 where that plane does not exist or is too short.
  void write_planar(std::span<const std::span<const float>> planes, std::size_t frames, std::uint64_t time_us);
  /// The capture's output changed: the consumer's reads end.
  void set_changed() { changed_.store(true, std::memory_order_release); }
  /// The capture stopped with `text`; the first text stored is kept.
  void stop(std::string_view text);

  // Consumer side.

  struct Chunk {
    std::span<const float> samples;  ///< frames × channels, interleaved
    std::uint64_t time_us = 0;       ///< the first frame's media-clock time
  };
  /// The oldest written chunk, valid until `pop`.
  std::optional<Chunk> front() const;
  void pop();
  bool empty() const;
  bool changed() const { return changed_.load(std::memory_order_acquire); }
  std::optional<std::string> stop_text() const;
  /// A stop text is stored (read without its lock).
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  /// Who the producer wakes (nothing: nobody).
  void set_reader(ReaderWake* reader);
  /// Chunks lost because the ring was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  /// Holds the reader slot's lock (tests: the producer must then still not wait).
  std::unique_lock<std::mutex> hold_reader_slot() { return std::unique_lock(reader_lock_); }

  CaptureRing(std::uint32_t channels, std::uint32_t sample_rate);

 private:
  struct Slot {
    std::vector<float> samples;
    std::uint32_t frames = 0;
    std::uint64_t time_us = 0;
  };
  /// The slot to fill next, or nothing when the ring is full.
  Slot* claim();
  void publish(std::size_t frames, std::uint64_t time_us, std::size_t offset_frames);
  void wake_reader();

  std::uint32_t channels_;
  std::uint32_t sample_rate_;
  std::vector<Slot> slots_;
  alignas(64) std::atomic<std::uint64_t> read_{0};
  alignas(64) std::atomic<std::uint64_t> write_{0};
  std::atomic<bool> changed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex reader_lock_;
  ReaderWake* reader_ = nullptr;
  mutable std::mutex stop_lock_;
  std::optional<std::string> stop_text_;
};

}  // namespace brindlet_audio_mac
