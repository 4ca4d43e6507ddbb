// Units of a host-to-client media track sent on streams (the join's media
// mode "stream"): each unit travels on a one-way stream of its own, so a lost
// packet delays only its own unit. `unit_streams` takes the units the video
// sink queues, seals them when the session is sealed, and starts one
// `unit_stream_sender` per unit. A unit that starts a new generation (a fresh
// keyframe, say) moves the generation watch on: every unit of an older
// generation still being written is abandoned and its stream reset with code
// 0, since the client can no longer use it.
//
// A sealed unit keeps its first 12 bytes plain (unit header, 4 further bytes,
// u32 length rewritten to the sealed length) and seals the rest with the unit
// header as associated data; it is 24 bytes longer than the plain unit.
//
// Threading: everything here runs on the session's single-threaded runtime;
// the sink reaches it only through the bounded unit channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/unit_channel.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::session {

/// The bytes of one unit, held without copying: `bytes` stays valid while
/// `owner` is held (the sink's ring buffer, or the sealed copy).
struct UnitBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;

  /// Takes `bytes` over.
  static UnitBytes of(std::vector<std::uint8_t> bytes);
  /// Holds on to a buffer of the sink's ring.
  static UnitBytes of(ring::SharedBytes bytes);
};

/// The stream priority of every unit stream (records streams have 999 − 16p,
/// control 1000).
inline constexpr std::int32_t unit_stream_priority = 254;

/// How long units take to open and to write, shared by the send tasks of one
/// track. Written without a lock: only the session's runtime thread touches
/// it. Single delays and times are whole microseconds capped at 4,294,967,295.
struct UnitStreamStats {
  std::uint64_t open_delay_sum = 0;  ///< µs from enqueue to an open stream, summed
  std::uint32_t open_delay_max = 0;
  std::uint32_t opens = 0;
  std::uint64_t write_time_sum = 0;  ///< µs from the open to the end of the finish, summed
  std::uint32_t write_time_max = 0;
  std::uint32_t writes = 0;  ///< units written and finished
  std::uint64_t bytes = 0;   ///< bytes of units written and finished
};

/// The generation of the units of one track: moved on by `unit_streams` when
/// a unit starts a new generation, and closed when `unit_streams` ends. A send
/// task notes the generation it belongs to and is woken when it moves on.
class GenerationWatch {
 public:
  std::uint64_t generation() const { return generation_; }
  bool closed() const { return closed_; }
  /// Moves to the next generation and wakes every listener.
  void publish();
  /// No more generations: wakes every listener for good.
  void close();
  /// Raises `listener` at the next move or close (at once when `seen` is no
  /// longer current or the watch is closed).
  void listen(std::uint64_t seen, const std::shared_ptr<Signal>& listener);

 private:
  void wake();
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Signal>> listeners_;
};

/// The µs between `from` and `to` as the statistics count them: 0 when
/// negative, capped at 4,294,967,295.
std::uint32_t capped_micros(std::uint64_t from_us, std::uint64_t to_us);

/// Puts one unit on a stream of its own: opens it (nothing counted when it
/// cannot be opened), gives it `priority`, counts the open, then writes the
/// unit and finishes the stream, unless the generation `generation` of
/// `watch` moves on first: then the stream is reset with code 0 and only the
/// open counts. A failed write ends the task quietly.
boost::asio::awaitable<void> unit_stream_sender(std::shared_ptr<Binding> binding,
                                                std::shared_ptr<UnitStreamStats> stats, UnitBytes unit,
                                                std::uint64_t generation, std::shared_ptr<GenerationWatch> watch,
                                                std::uint64_t enqueued_us, std::uint32_t frame,
                                                std::int32_t priority, std::uint16_t track);

/// The unit-stream sender of one track: takes the units the video sink
/// queues on `channel` until it is closed and empty (`encoded_us` is the
/// unit's enqueue time), moves the generation on where a unit says so, seals
/// each unit when `sealed` (a unit under 12 bytes, or one the seal refuses, is
/// dropped) and starts a `unit_stream_sender` for it on the runtime. Closes
/// the channel when it ends.
boost::asio::awaitable<void> unit_streams(std::shared_ptr<sink::UnitChannel> channel, std::shared_ptr<Binding> binding,
                                          bool sealed, std::uint16_t track, std::shared_ptr<UnitStreamStats> stats);

/// What the session link calls for a stream-mode video track of `session`:
/// starts `unit_streams` for the track on `executor`, with `stats` (a fresh
/// record when none is given) shared by all its units.
std::function<void(std::shared_ptr<VideoTrackState>, std::shared_ptr<sink::UnitChannel>)> unit_streams_starter(
    std::shared_ptr<SessionShared> session, boost::asio::any_io_executor executor,
    std::shared_ptr<UnitStreamStats> stats = nullptr);

}  // namespace brindlet_msp_quic::session
