/*
 * Builds clock pings, parses the answering pongs and estimates the offset between two clocks. A
 * parsed pong goes into `add_sample` together with the local time `t3`; the sample enters a ring
 * of `slots` entries, and the one with the smallest round trip becomes the best estimate.
 */
#include "brindlet_msp/clock.hpp"

#include <limits>

#include "reading.hpp"

namespace brindlet_msp {

// Bytes 6 and 7 are never stored and stay zero from the initialisation, which puts `t0` at offset
// 8.
std::array<std::uint8_t, ClockPing::size> ClockPing::bytes() const {
  std::array<std::uint8_t, size> b{};
  store_u16(b.data(), 0);
  b[2] = kind;
  b[3] = 1;
  store_u16(b.data() + 4, sequence);
  store_u64(b.data() + 8, t0);
  return b;
}

// Exactly three seconds already counts as the slow phase.
std::chrono::milliseconds ClockPing::interval(std::chrono::steady_clock::duration since_start) {
  return since_start < std::chrono::seconds(3) ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
}

// The first four bytes are judged before the full length, so a short datagram of another kind is
// reported as an unknown kind and not as truncated. Bytes after the 32nd are ignored.
std::expected<ClockPong, WireError> ClockPong::parse(std::span<const std::uint8_t> d) {
  const std::size_t len = d.size();
  if (auto e = reading::short_of(len, {2, 3, 4})) return std::unexpected(*e);
  if (d[2] != kind) return std::unexpected(WireError::unknown("clock pong kind", d[2]));
  if (load_u16(d.data()) != 0) return std::unexpected(WireError::invalid("clock track", "not the session track"));
  if (d[3] != 1) return std::unexpected(WireError::unsupported_version(d[3]));
  if (auto e = reading::short_of(len, {6, 8, 16, 24, 32})) return std::unexpected(*e);
  ClockPong p;
  p.sequence = load_u16(d.data() + 4);
  p.t0 = load_u64(d.data() + 8);
  p.t1 = load_u64(d.data() + 16);
  p.t2 = load_u64(d.data() + 24);
  return p;
}

// With t0 = 100, t1 = 1110, t2 = 1120 and t3 = 150 the offset is (2230 - 250) / 2 = 990, and the
// round trip is 50 less the 10 spent between t1 and t2, so 40.
void ClockSync::add_sample(const ClockPong& pong, std::uint64_t t3) {
  using Wide = __int128;
  // Both sums reach 2^65, so the difference is taken on 128 bits; C++ division
  // rounds toward zero.
  const Wide offset = ((Wide{pong.t1} + pong.t2) - (Wide{pong.t0} + t3)) / 2;
  constexpr Wide lowest = std::numeric_limits<std::int64_t>::min();
  constexpr Wide highest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kept = static_cast<std::int64_t>(offset < lowest ? lowest : offset > highest ? highest : offset);
  // The times are unsigned, so differences that would be negative become 0 instead of wrapping to
  // huge values.
  const std::uint64_t round_trip = t3 > pong.t0 ? t3 - pong.t0 : 0;
  const std::uint64_t holding = pong.t2 > pong.t1 ? pong.t2 - pong.t1 : 0;
  samples_[next_] = Sample{true, kept, round_trip > holding ? round_trip - holding : 0};
  next_ = (next_ + 1) % slots;
  if (count_ < slots) ++count_;
  // Searched afresh each time, because the sample just overwritten may have been the best one. On
  // a tie the lower slot wins.
  best_.reset();
  for (const Sample& s : samples_) {
    if (s.valid && (!best_ || s.rtt_us < best_->rtt_us)) best_ = Estimate{s.offset_us, s.rtt_us};
  }
}

std::optional<ClockSync::Sample> ClockSync::newest() const {
  if (count_ == 0) return std::nullopt;
  // `next_` is the slot to be written next. Adding `slots - 1` steps back one without going below
  // zero: with 8 slots and `next_` at 0 it gives 7.
  return samples_[(next_ + slots - 1) % slots];
}

}  // namespace brindlet_msp
