// Clock sync: how a Player relates the host's microsecond stamps to its own
// clock. It sends a `ClockPing` datagram now and then; the host echoes the
// ping's time in a pong with its own receive and send times; `ClockSync` keeps
// the last 16 samples and takes the one with the smallest round trip as the
// estimate of the offset between the two clocks.
//
//   ping, 16 bytes: 0 u16 track 0, 2 u8 kind 0x30, 3 u8 version 1, 4 u16
//                   sequence, 6 u16 0, 8 u64 t0 (the Player's clock)
//   pong, 32 bytes: 0 u16 track 0, 2 u8 kind 0x31, 3 u8 version 1, 4 u16
//                   sequence, 6 not read, 8 u64 t0 echoed, 16 u64 t1 (the
//                   host's clock at the ping), 24 u64 t2 (at the pong)
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

struct ClockPing {
  static constexpr std::uint8_t kind = 0x30;
  static constexpr std::size_t size = 16;

  std::uint16_t sequence = 0;  // 0 for a session's first ping, then +1, wrapping
  std::uint64_t t0 = 0;        // the Player's clock when the ping is built

  std::array<std::uint8_t, size> bytes() const;

  // How long after the last ping the next is due: 100 ms while fewer than three
  // whole seconds have passed since the session started, 1 s afterwards.
  static std::chrono::milliseconds interval(std::chrono::steady_clock::duration since_start);
};

struct ClockPong {
  static constexpr std::uint8_t kind = 0x31;
  static constexpr std::size_t size = 32;

  std::uint16_t sequence = 0;
  std::uint64_t t0 = 0, t1 = 0, t2 = 0;

  // Errors, in the order checked: `Truncated` 2, 3, 4; `Unknown` "clock pong
  // kind"; `Invalid` "clock track" "not the session track" (a track other than
  // 0); `UnsupportedVersion`; `Truncated` 6, 8, 16, 24, 32.
  static std::expected<ClockPong, WireError> parse(std::span<const std::uint8_t> datagram);
};

// The running estimate of one session; reset at the start of each session. Used
// by the net thread alone.
class ClockSync {
 public:
  static constexpr std::size_t slots = 16;

  struct Sample {
    bool valid = false;
    std::int64_t offset_us = 0;  // host clock minus Player clock
    std::uint64_t rtt_us = 0;
    bool operator==(const Sample&) const = default;
  };
  struct Estimate {
    std::int64_t offset_us = 0;
    std::uint64_t rtt_us = 0;
    bool operator==(const Estimate&) const = default;
  };

  // One sample from `pong` and t3, the Player's clock when the pong arrived:
  // offset ((t1 + t2) − (t0 + t3)) / 2 rounded toward zero (kept within the
  // range of i64), round trip (t3 − t0) less the host's holding time (t2 − t1),
  // each difference taken as 0 when negative, and the result at least 0. The
  // sample replaces the oldest of the 16; the estimate becomes the valid sample
  // with the smallest round trip, the lower slot on a tie.
  void add_sample(const ClockPong& pong, std::uint64_t t3);

  // Forgets every sample.
  void reset() { *this = ClockSync{}; }

  // The sample just added, if any.
  std::optional<Sample> newest() const;
  const std::optional<Estimate>& best() const { return best_; }
  const std::array<Sample, slots>& samples() const { return samples_; }
  std::size_t next() const { return next_; }
  std::size_t count() const { return count_; }

 private:
  std::array<Sample, slots> samples_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::optional<Estimate> best_;
};

}  // namespace brindlet_msp
