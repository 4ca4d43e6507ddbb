// The order in which streams get to put data into packets.
//
// The QUIC library has no stream priorities: each time the connection writes,
// it asks this scheduler for the next stream. A smaller priority number is more
// urgent; streams of one priority take turns (round robin), so one busy stream
// cannot starve its peers. A sequential stream carries something of use only
// when whole (a picture): sequential streams go before the turn-takers of their
// priority, one at a time, the oldest (lowest stream number) first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace brindlet_msp_quic::quic {

class WriteScheduler {
 public:
  /// Marks `stream` as having something to send at `priority` (a stream already
  /// waiting keeps its turn unless its priority changed).
  void mark(std::int64_t stream, std::uint8_t priority, bool sequential = false);
  /// The stream to write next, or nothing when none waits. The stream stays
  /// marked; call `rotate` after it wrote a packet and `unmark` when it has
  /// nothing more (or is blocked by flow control).
  std::optional<std::int64_t> next() const;
  /// Moves `stream` to the back of its priority's turn; a sequential stream
  /// keeps its place.
  void rotate(std::int64_t stream);
  void unmark(std::int64_t stream);
  bool empty() const { return order_.empty(); }

 private:
  // (priority, turn, stream); turns grow so the back of a priority is its
  // largest. Sequential streams all have turn 0 and so go by stream number.
  using Key = std::tuple<std::uint8_t, std::uint64_t, std::int64_t>;
  std::set<Key> order_;
  std::map<std::int64_t, Key> where_;
  std::uint64_t turn_ = 1;
};

}  // namespace brindlet_msp_quic::quic
