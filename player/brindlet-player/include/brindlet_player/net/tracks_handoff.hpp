// `UnitHandoff`: the video units of one connection on their way to the video
// thread. It owns the connection's two unit pools (the reassembler's 7 slots
// of 12 MiB and the stream readers' 6 buffers of 8 MiB, allocated untouched
// once per join), the reassembler and the shared `LostRange`.
//
// A finished unit leaves through `UnitQueue::offer`, which never waits: when
// the video queue is full the unit is dropped and its number noted lost. The
// reassembler's own lost numbers (gaps with loss, abandoned units) are moved
// into the `LostRange` after every finished unit and on every tick; the tick
// then hands a held range to the video thread as one `Lost` message, keeping
// it for the next tick when the queue has no room.
//
// The pools are shared: units still in the video queue keep their slots (and
// so their pool) alive after the connection is gone, and a rejoin's new pools
// do not wait for them.
//
// Threading: the net thread; the video thread only drops what it was handed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "brindlet_msp/reassembly.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"

namespace brindlet_player::net {

class UnitHandoff {
 public:
  /// The recovery deadline a moved-on range arms: the receiver report goes
  /// out by then.
  static constexpr std::uint64_t recovery_deadline_us = 50'000;

  /// Makes the connection's pools. `video`: the sending end of the video queue.
  UnitHandoff(video::VideoQueueSender video, std::shared_ptr<StatsCounters> shared);

  /// One video datagram (kind 1 or 2) received at `now_us`: into the
  /// reassembler when it belongs to `video_track`, the picture track
  /// configured now; when it finishes a unit, the reassembler's lost numbers
  /// are moved on, then the unit is offered to the video thread (which so
  /// learns of a loss before the unit after it). True when a range was moved
  /// on (the caller arms the recovery deadline unless it is armed).
  ///
  /// A datagram of any other track is dropped unread: after a move to
  /// another tier (another size) the track left behind still has datagrams
  /// on their way, or queued at the host. Reassembled, they would reach the
  /// video thread as pictures of the old size, and their unit numbers (far
  /// past the new track's) would make the new track's units look late.
  bool on_datagram(std::span<const std::uint8_t> datagram, std::optional<std::uint16_t> video_track,
                   std::uint64_t now_us);

  /// The tick at `now_us`: expiry of unfinished units, the reassembler's lost
  /// numbers moved on, and a held range handed to the video thread when the
  /// queue takes it. True when a range was moved on.
  bool tick(std::uint64_t now_us);

  /// The video starts afresh (a new or closed video track, a resumed
  /// picture): the reassembler forgets its units, the lost range is cleared
  /// and the video thread is sent `Reset`, waiting for room.
  void reset();

  /// Moves the reassembler's lost numbers into the shared range. True when
  /// there were any.
  bool move_lost_on();
  /// Hands a held range to the video thread when the queue takes it.
  void hand_lost_on();

  brindlet_msp::reassembly::Reassembler& reassembler() { return reassembler_; }
  const std::shared_ptr<brindlet_msp::reassembly::LostRange>& lost() const { return lost_; }
  const std::shared_ptr<brindlet_msp::reassembly::StreamPool>& stream_pool() const { return stream_pool_; }
  const video::VideoQueueSender& video() const { return video_; }

 private:
  video::VideoQueueSender video_;
  std::shared_ptr<StatsCounters> shared_;
  std::shared_ptr<brindlet_msp::reassembly::StreamPool> stream_pool_;
  std::shared_ptr<brindlet_msp::reassembly::LostRange> lost_;
  brindlet_msp::reassembly::Reassembler reassembler_;
};

/// Clears a held lost range without sending it.
void clear_lost(brindlet_msp::reassembly::LostRange& lost);

}  // namespace brindlet_player::net
