// The simulated link's decisions: loss, the rate limiter with its queue and
// stalls, then delay and jitter.
#include <algorithm>
#include <cmath>

#include "brindlet_msp_quic/impair.hpp"

namespace brindlet_msp_quic {
namespace {
// Any nonzero value; the same in every run so that a drop pattern repeats.
constexpr std::uint64_t seed = 0x9E37'79B9'7F4A'7C15ull;
}  // namespace

ImpairLine::ImpairLine(ImpairSpecs specs, Clock::time_point epoch)
    : specs_(std::move(specs)), next_free_(epoch), epoch_(epoch), random_(seed) {
  passthrough_ = !(specs_.loss > 0) && specs_.delay.count() == 0 && specs_.jitter.count() == 0 && !specs_.rate;
  if (specs_.rate && *specs_.rate != 0) {
    const double bytes = static_cast<double>(*specs_.rate) / 8.0 * std::chrono::duration<double>(specs_.queue).count();
    capacity_ = std::max<std::uint64_t>(bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes), 3000);
  }
}

double ImpairLine::draw() {
  std::uint64_t s = random_;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  random_ = s;
  return static_cast<double>(s >> 11) / 9007199254740992.0;  // 2^53
}

ImpairLine::Decision ImpairLine::offer(Clock::time_point now, std::size_t size) {
  using std::chrono::nanoseconds;
  // Loss.
  const double k = std::clamp(specs_.loss, 0.0, 1.0);
  if (k > 0) {
    const double u = draw();
    bool lost;
    if (!(specs_.burst > 1)) {
      lost = u < k;
    } else {
      // Two states; the bad one loses everything. Leaving it has chance r, so a
      // loss run lasts `burst` datagrams on average, and entering it has the
      // chance that makes the long-run share of losses k.
      const double r = 1.0 / specs_.burst;
      if (bad_) {
        bad_ = u >= r;  // leaves the bad state with chance r
      } else {
        const double p = k >= 1 ? 1.0 : std::min(k * r / (1.0 - k), 1.0);
        bad_ = u < p;
      }
      lost = bad_;
    }
    if (lost) return {Decision::Kind::Lost, {}};
  }
  // Departure from the rate limiter.
  Clock::time_point departure = now;
  if (specs_.rate && *specs_.rate != 0) {
    const std::uint64_t rate = *specs_.rate;
    while (!in_flight_.empty() && in_flight_.front().departure <= now) {
      queued_bytes_ -= in_flight_.front().size;
      in_flight_.pop_front();
    }
    if (queued_bytes_ + size > capacity_) return {Decision::Kind::Dropped, {}};
    Clock::time_point start = std::max(now, next_free_);
    if (specs_.stall_length && specs_.stall_period.count() != 0 && specs_.stall_length->count() != 0) {
      const auto period = specs_.stall_period.count();
      const auto length = specs_.stall_length->count();
      const auto e = std::max<std::int64_t>(std::chrono::duration_cast<nanoseconds>(start - epoch_).count(), 0);
      const auto r = e % period;
      const auto stalled_from = length > period ? 0 : period - length;
      if (r >= stalled_from) start += nanoseconds(period - r);
    }
    const auto serialise = static_cast<double>(size) * 8.0 / static_cast<double>(rate);  // seconds
    departure = start + nanoseconds(static_cast<std::int64_t>(std::llround(serialise * 1e9)));
    next_free_ = departure;
    in_flight_.push_back({departure, size});
    queued_bytes_ += size;
  }
  // Arrival.
  nanoseconds j{0};
  if (specs_.jitter.count() > 0) {
    const double u = draw();
    j = nanoseconds(static_cast<std::int64_t>(static_cast<double>(specs_.jitter.count()) * (2 * u - 1)));
  }
  return {Decision::Kind::Deliver, departure + std::max(specs_.delay + j, nanoseconds(0))};
}

}  // namespace brindlet_msp_quic
