#pragma once
// The record an encoder shares with its encoding thread: the output pool, the
// per-frame times of submitted frames, the bounded queue of results and the first
// parameter sets seen.
//
// Lock order: a slot is taken from the output pool (the pool's own lock) before
// this record's mutex, never while holding it; pushing out the oldest result
// releases its slot while the mutex is held (this mutex before the pool's).

#include "brindlet_enc_vt/encoder.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

namespace brindlet_enc_vt::av {

/// One result: an encoded frame or an error.
using QueuedResult = std::variant<EncodedFrame, EncoderError>;

/// Capture and submit times found for an output.
struct FrameTimes {
  std::uint64_t capture_us = 0;
  std::uint64_t submit_us = 0;
};

class ResultQueue {
 public:
  /// A queue with an output pool of `kOutputSlots` zero-filled buffers of `capacity` bytes.
  explicit ResultQueue(std::size_t capacity);

  /// The output pool (slots are taken by the encoding thread).
  const std::shared_ptr<OutputPool>& pool() const { return pool_; }

  /// Notes a submitted frame: its times go into record frame mod 8, and it gets the
  /// next submission number, which its result must be pushed with.
  std::uint64_t note_submit(std::uint32_t frame, std::uint64_t capture_us, std::uint64_t submit_us);

  /// The times of frame `frame` when its record is still there, else both
  /// `output_us`. The record is cleared either way.
  FrameTimes take_times(std::uint32_t frame, std::uint64_t output_us);

  /// Keeps `parameter_sets` as the headers when none are kept yet.
  void offer_headers(std::span<const std::uint8_t> parameter_sets);
  /// The kept headers; null before the first key unit that carried them.
  std::shared_ptr<const std::vector<std::uint8_t>> headers() const;

  /// Queues the result of submission `seq`; with `kQueueDepth` results already
  /// queued the oldest is dropped first (its output slot goes back). Wakes `pop`.
  void push(std::uint64_t seq, QueuedResult result);

  /// The oldest result, waiting at most `timeout` (Timeout when none came). A frame
  /// whose submission is older than the newest submission arrived late (its
  /// `receive` timed out earlier): it is handed out marked `late`, so that the
  /// caller goes on to collect the newer frame in the same turn instead of staying
  /// one frame behind.
  std::expected<EncodedFrame, EncoderError> pop(Timeout timeout);

  /// Number of queued results (a snapshot).
  std::size_t size() const;

 private:
  struct Record {
    bool valid = false;
    std::uint64_t capture_us = 0;
    std::uint64_t submit_us = 0;
    std::uint32_t frame = 0;
  };
  struct Entry {
    std::uint64_t seq = 0;
    QueuedResult result;
  };

  std::shared_ptr<OutputPool> pool_;
  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::array<Record, 8> records_{};
  std::deque<Entry> queue_;
  std::shared_ptr<const std::vector<std::uint8_t>> headers_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t newest_seq_ = 0;
};

}  // namespace brindlet_enc_vt::av
