// The counters one video track's sink and pacer keep and the session's rate
// tick reads. Every field is atomic and updated with relaxed ordering, so the
// sink's thread, the pacer's thread and the session's runtime share them
// without a lock. The tick takes (reads and resets) the ones it reports.
#pragma once

#include <atomic>
#include <cstdint>

namespace brindlet_msp_quic::sink {

/// Sum, running maximum and count of microsecond samples; a sample is capped
/// at 4,294,967,295 µs.
struct SumMaxCount {
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::uint32_t> max{0};
  std::atomic<std::uint32_t> count{0};

  /// Adds one sample (any thread).
  void add(std::uint64_t micros);

  /// A taken triple: average (sum / count, 0 without samples) and maximum.
  struct Taken {
    std::uint32_t average = 0;
    std::uint32_t max = 0;
    bool operator==(const Taken&) const = default;
  };
  /// Reads and resets all three.
  Taken take();
};

/// The counters of one video track (see the file comment).
struct SinkStats {
  SumMaxCount encode_wait;  ///< handed to the encoder − captured, per frame start
  SumMaxCount encode;       ///< encoded − handed to the encoder, per frame start
  SumMaxCount first_send;   ///< first packet sent − encoded, per frame (pacer)
  SumMaxCount send_span;    ///< first packet sent → end of the last group (pacer)
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> frames{0};
  /// The frames since the last timing report (taken by it).
  std::atomic<std::uint32_t> frames_recent{0};
  std::atomic<std::uint64_t> keyframes{0};
  /// Groups, frames or pieces dropped: no ring space, a full or closed pacer
  /// queue, a failed seal, or the rest of a frame that lost a group.
  std::atomic<std::uint64_t> dropped{0};
  /// Frames held back: session or track paused, or a layer at or above the limit.
  std::atomic<std::uint64_t> held{0};
  /// Packets dropped under backpressure or refused by the transport.
  std::atomic<std::uint64_t> dropped_packets{0};
  /// Backpressure waits that began with too little room in the transport.
  std::atomic<std::uint64_t> buffer_full{0};
  std::atomic<std::uint64_t> backpressure_waits{0};
  /// Longest time (µs) a batch waited in the pacer queue since the last take.
  std::atomic<std::uint64_t> max_queue_delay{0};
  /// 1 once a send did not end its frame (taken by the timing report).
  std::atomic<std::uint32_t> partial_frames{0};

  /// Raises `max_queue_delay` to `micros` when larger.
  void note_queue_delay(std::uint64_t micros);
};

}  // namespace brindlet_msp_quic::sink
