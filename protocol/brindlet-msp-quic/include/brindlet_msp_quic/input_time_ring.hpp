// The client time stamps of the last 32 input batches a session took in, each
// with the host time it arrived at. The media sink reads them when it sends
// pictures, so the client can tell how long its input took to show.
//
// Not synchronised: the session keeps the ring under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brindlet_msp_quic::session {

class InputTimeRing {
 public:
  static constexpr std::size_t size = 32;

  struct Entry {
    std::uint32_t client_stamp = 0;  ///< the batch's time stamp, on the client's clock
    std::uint64_t host_us = 0;       ///< when it arrived, `brindlet_media::now_us`
    bool operator==(const Entry&) const = default;
  };

  /// Stores (`client_stamp`, `host_us`) over the oldest entry.
  void push(std::uint32_t client_stamp, std::uint64_t host_us) {
    entries_[next_] = Entry{client_stamp, host_us};
    next_ = (next_ + 1) % size;
  }
  /// Stores `client_stamp` with the current media clock.
  void push(std::uint32_t client_stamp);

  /// All 32 entries in storage order; never-written ones are zero.
  const std::array<Entry, size>& entries() const { return entries_; }
  /// The index the next push writes.
  std::size_t next() const { return next_; }

 private:
  std::array<Entry, size> entries_{};
  std::size_t next_ = 0;
};

}  // namespace brindlet_msp_quic::session
