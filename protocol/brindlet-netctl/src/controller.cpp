/*
 * Adapts bitrate, parity, pacing and frame spread to network feedback. RateController::on_feedback
 * takes one sample at a time, updates delay and loss averages, derives congestion signals from
 * them and then adjusts the outputs, noting each change in a list of adaptations. The steps build
 * on each other: parity is settled before bitrate because the internal rate includes parity.
 * RateOutputCell hands the result to readers on other threads without a lock, and
 * lagging_subscribers compares receivers with one another.
 */
#include "brindlet_netctl/controller.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

constexpr Duration first_step = 250ms;
constexpr Duration max_raise_step = 250ms;
// After a pacing switch, the time before loss is counted again, so the old mode does not colour
// the figures of the new one.
constexpr Duration pacing_hold = 750ms;
constexpr Duration retry_start = 30s;
constexpr Duration check_start = 60s;
constexpr Duration interval_max = 300s;

// An unset time counts as already passed here, while at_least below treats an unset time as not
// reached.
bool passed(const std::optional<Instant>& at, Instant now) { return !at || now >= *at; }
bool at_least(const std::optional<Instant>& since, Instant now, Duration d) { return since && now - *since >= d; }

}  // namespace

RateController::RateController(const RateSettings& settings)
    : settings_(settings), burst_retry_interval_(retry_start), smooth_check_interval_(check_start) {
  out_.kbps = settings.ceiling_kbps;
  out_.fec = settings.fec_percent;
  out_.smooth = settings.pacing == 2;
  // The internal rate covers video plus parity: a ceiling of 10000 kbps with 20 percent parity
  // gives 12000. This starting value is also the upper bound for later raises.
  rate_ = static_cast<double>(settings.ceiling_kbps) * (100.0 + settings.fec_percent) / 100.0;
  max_rate_ = rate_;
  // States: 0 sends in bursts, 1 tries smooth pacing, 2 sends smoothly, 3 tries bursts again. Odd
  // states are trials.
  test_state_ = settings.pacing == 2 ? 2 : 0;
  adaptations_.reserve(adaptation_ring_size + 1);
}

void RateController::record(AdaptationKind kind, std::uint32_t from, std::uint32_t to, std::uint8_t reason,
                            std::array<double, 3> values, Instant now) {
  Adaptation a;
  a.at = now;
  a.values = values;
  a.from = from;
  a.to = to;
  a.kind = kind;
  a.reason = reason;
  Adaptation::record(adaptations_, sequence_, a);
}

void RateController::restart_window(Instant now) {
  window_start_ = now;
  window_sent_ = 0;
  window_lost_ = 0;
}

// Callers set test_state_ first, because the trial flag is derived from it. The measuring window
// is dated to the end of the hold, so its age starts from there.
void RateController::set_pacing(bool smooth, std::uint8_t reason, std::array<double, 3> values, Instant now) {
  record(AdaptationKind::pacing, out_.smooth ? 1 : 0, smooth ? 1 : 0, reason, values, now);
  out_.smooth = smooth;
  out_.trial = test_state_ == 1 || test_state_ == 3;
  hold_until_ = now + pacing_hold;
  window_start_ = now + pacing_hold;
  window_sent_ = 0;
  window_lost_ = 0;
}

RateOutput RateController::on_feedback(const FeedbackSample& s) {
  const Instant now = s.now;

  // 1. Time step.
  Duration dt;
  if (!last_feedback_) {
    // The first sample has no predecessor to measure from, so a fixed step stands in.
    dt = first_step;
    // Starting this clock here keeps the initial parity from being lowered during the first ten
    // seconds.
    fec_raised_at_ = now;
    window_start_ = now;
    hold_until_ = now;
  } else {
    // A sample older than the previous one gives a zero step rather than a negative one.
    dt = now >= *last_feedback_ ? now - *last_feedback_ : Duration::zero();
  }
  last_feedback_ = now;

  // 2. Delay. A round-trip figure that is not a finite, non-negative number is no
  // figure: one NaN would otherwise stick in the baseline for good.
  std::optional<double> rtt = s.rtt_ms;
  if (rtt && !(std::isfinite(*rtt) && *rtt >= 0)) rtt.reset();
  double d = 0;
  bool high = false;
  if (rtt) {
    latest_rtt_ = *rtt;
    // The baseline drops to a lower round trip at once but climbs by just 1 percent of the gap per
    // sample, so a queue building up is not soon mistaken for the normal delay.
    if (baseline_rtt_ && *rtt >= *baseline_rtt_) {
      const double base = *baseline_rtt_;
      d = *rtt - base;
      // With a baseline of 20 ms the rise must exceed 15 ms; with 40 ms it must exceed 20 ms.
      high = d > std::max(base * 0.5, 15.0);
      rise_count_ = high ? rise_count_ + 1 : 0;
      baseline_rtt_ = base + 0.01 * d;
      // delay_rise_ still holds the previous sample's rise here, so this counts consecutive
      // samples whose delay grew by more than 4 ms.
      climb_count_ = (d > 8.0 && d - delay_rise_ > 4.0) ? climb_count_ + 1 : 0;
    } else {
      baseline_rtt_ = *rtt;
      rise_count_ = 0;
      climb_count_ = 0;
    }
  } else {
    rise_count_ = 0;
    climb_count_ = 0;
  }
  // Kept before it is overwritten, because a cut for climbing delay records the sum of the last
  // two changes.
  const double c_prev = delay_rise_change_;
  delay_rise_change_ = d - delay_rise_;
  delay_rise_ = d;

  // 3. Nothing was accounted for: only the delay statistics move.
  if (s.packets == 0 && s.lost == 0 && s.unrepaired == 0) return out_;

  // 4. Loss. Unrepaired frames without any packet count carry no loss fraction;
  // such a sample leaves the loss averages alone instead of feeding them 0/0.
  const std::uint64_t accounted = std::max(s.lost, s.packets);
  const bool has_loss = accounted > 0;
  const double u = has_loss ? static_cast<double>(s.lost) / static_cast<double>(accounted) : 0.0;
  if (has_loss) {
    // Three views of loss: a sample of 10 percent moves a zero fast average to 3 percent and a
    // zero slow one to 0.5 percent, while the peak jumps to 10 percent and then decays over about
    // ten seconds.
    loss_fast_ += 0.3 * (u - loss_fast_);
    loss_peak_ = std::max(loss_peak_ * std::exp(-seconds_of(dt) / 10.0), u);
    loss_slow_ += 0.05 * (u - loss_slow_);
    if (u < 0.005) {
      if (!low_loss_since_) low_loss_since_ = now;
      if (now - *low_loss_since_ >= 10s) random_loss_ = false;
    } else {
      low_loss_since_.reset();
    }
  }

  // 5. Loss probe: does loss persist after a cut (random loss) or did it go away?
  if (probe_since_ && now - *probe_since_ >= 500ms) {
    probe_sent_ += s.packets;
    probe_lost_ += s.lost;
    if (now - *probe_since_ >= 3s) {
      const double p = static_cast<double>(probe_lost_) /
                       static_cast<double>(std::max({probe_lost_, probe_sent_, std::uint64_t{1}}));
      // Loss that stays near its old level although the rate was cut is taken as random. With a
      // reference of 4 percent, a probe result from 2.8 up to just under 10 percent qualifies; 1
      // percent does not, as the cut helped.
      random_loss_ = probe_reference_ > 0.005 && p < 0.1 && p >= 0.7 * probe_reference_;
      probe_loss_ = p;
      probe_since_.reset();
    }
  }

  // 6. Congestion signals.
  wait_count_ = s.sender_wait > 2 * settings_.frame_interval ? wait_count_ + 1 : 0;
  // The client's rate is used only when enough was sent to make it meaningful, at least half the
  // target. It is also dropped when it contradicts the loss: 4000 received of 10000 sent with 1
  // percent loss does not add up.
  const bool trusted = s.client_kbps && std::isfinite(*s.client_kbps) && *s.client_kbps > 0 && s.sent_kbps &&
                       std::isfinite(*s.sent_kbps) && *s.sent_kbps >= 0.5 * rate_ &&
                       !(*s.client_kbps < 0.5 * *s.sent_kbps && u <= 0.05);
  const double random_threshold = 2 * probe_loss_ + 0.02;
  // On a link with random loss the bar rises to twice the probed loss plus 2 points, so 4 percent
  // gives 10 percent.
  const double loss_threshold = random_loss_ ? random_threshold : 0.02;
  // The first signal reacts to one bad sample. The second uses the fast average and stays silent
  // during a probe, so the loss being measured does not trigger it.
  const bool sig_a = u > 0.1 && s.unrepaired > 0 && (!random_loss_ || loss_fast_ > random_threshold);
  const bool sig_b = !probe_since_ && loss_fast_ > loss_threshold && s.unrepaired > 0;
  const bool sig_c = loss_fast_ > 0.02 && high;
  const bool sig_d = rise_count_ >= 2;
  const bool sig_e = climb_count_ >= 2;
  const bool sig_f = wait_count_ >= 3 && (high || (trusted && *s.client_kbps < 0.9 * *s.sent_kbps));
  const bool congested = sig_a || sig_b || sig_c || sig_d || sig_e || sig_f;
  // Reported even when bitrate adaptation is off or a recent cut holds back the next one.
  out_.congested = congested;

  // 7. Parity.
  if (settings_.fec_enabled && settings_.fec_percent > 0) {
    const int fec = out_.fec;
    const int rest = std::min<int>(settings_.fec_percent, 10);
    // A loss peak of 3.5 percent needs 11 + 5 = 16 percent parity; with next to no loss the
    // resting level applies, at most 10.
    const int need =
        loss_peak_ > 0.0005 ? std::max(rest, static_cast<int>(std::ceil(loss_peak_ * 300.0)) + 5) : rest;
    // Frames that could not be repaired show that the present parity is too low, so it grows by at
    // least 10 points, up to 50.
    const int target = s.unrepaired > 0 ? std::min(std::max(fec + 10, need), 50) : std::min(need, 50);
    if (fec < target) {
      // Reason 9 marks a target set by unrepaired frames, reason 8 one set by the loss peak.
      if (need < target) {
        record(AdaptationKind::parity, fec, target, 9, {static_cast<double>(s.unrepaired), 0, 0}, now);
      } else {
        record(AdaptationKind::parity, fec, target, 8, {loss_peak_, 0, 0}, now);
      }
      fec_raised_at_ = now;
      out_.fec = static_cast<std::uint8_t>(target);
    } else if (fec > target && at_least(fec_raised_at_, now, 10s) &&
               (!fec_lowered_at_ || now - *fec_lowered_at_ >= 2s)) {
      const int lowered = std::max(fec >= 5 ? fec - 5 : 0, target);
      record(AdaptationKind::parity, fec, lowered, 10, {loss_peak_, 0, 0}, now);
      fec_lowered_at_ = now;
      out_.fec = static_cast<std::uint8_t>(lowered);
    }
  }

  // 8. Bitrate.
  std::optional<Cut> change;
  if (settings_.adapt_bitrate) {
    if (congested) {
      clean_since_.reset();
      // Compared in milliseconds as doubles: a wild round-trip figure must not
      // overflow a duration.
      const double hold_ms = std::max(2.0 * latest_rtt_.value_or(0), 500.0);
      // Leaves a cut time to show in the feedback: with a round trip of 400 ms the next cut waits
      // 800 ms, and never less than 500 ms.
      if (!(last_cut_ && std::chrono::duration<double, std::milli>(now - *last_cut_).count() < hold_ms)) {
        Cut c;
        // Several signals can hold at once; this order decides which reason is recorded. Reasons 0
        // and 1 also allow a probe to start below.
        if (sig_a) {
          c = {0, {u, 0, 0}};
        } else if (sig_b) {
          c = {1, {static_cast<double>(s.unrepaired), 0, 0}};
        } else if (sig_c) {
          c = {2, {loss_fast_, d, 0}};
        } else if (sig_f) {
          c = {4, {std::chrono::duration<double, std::milli>(s.sender_wait).count(), 0, 0}};
        } else if (sig_e) {
          c = {20, {delay_rise_change_ + c_prev, 0, 0}};
        } else {
          c = {3, {d, baseline_rtt_.value_or(0), 0}};
        }
        const double basis = trusted ? *s.client_kbps : rate_;
        cut_basis_ = basis;
        // The minimum ensures that a cut never raises the rate, even if the client reports more
        // than the current target. A basis of 10000 gives 8500.
        rate_ = std::min(rate_, 0.85 * basis);
        last_cut_ = now;
        no_raise_before_ = now + 1s;
        // Probing makes sense for loss without added delay, since high delay already points to a
        // full queue.
        if ((c.reason == 0 || c.reason == 1) && !high && !probe_since_) {
          probe_since_ = now;
          probe_reference_ = std::max(loss_slow_, 0.5 * loss_fast_);
          random_loss_ = false;
          probe_sent_ = 0;
          probe_lost_ = 0;
        }
        c.values[2] = trusted ? *s.client_kbps : 0;
        change = c;
      }
    } else {
      const double lossy_above = random_loss_ ? std::max(random_threshold, 0.02) : 0.02;
      if (climb_count_ > 0 || high || loss_fast_ > lossy_above || out_.trial) {
        clean_since_.reset();
      } else {
        if (!clean_since_) clean_since_ = now;
        // After eight clean seconds the rate that led to the last cut is forgotten, which brings
        // back the faster growth.
        if (now - *clean_since_ >= 8s) cut_basis_.reset();
        if (passed(no_raise_before_, now) && rate_ < max_rate_) {
          // Limits the step so that a long gap between samples does not turn into one big raise.
          const double step = seconds_of(std::min(dt, max_raise_step));
          // Close to the rate that last caused trouble, growth is linear and slow: with a basis of
          // 10000, about 100 kbps per second from 9000 on. Below that, the rate grows by 8 percent
          // per second.
          if (cut_basis_ && rate_ >= 0.9 * *cut_basis_) {
            rate_ += step * 0.01 * *cut_basis_;
            change = Cut{6, {seconds_of(now - *clean_since_), *cut_basis_, 0}};
          } else {
            rate_ *= std::pow(1.08, step);
            change = Cut{5, {0, 0, 0}};
          }
        }
      }
    }
    // The floor is given for video alone, so parity is added: 2000 kbps with 20 percent becomes
    // 2400. Capping it at max_rate_ keeps the clamp bounds in order.
    const double low = std::min((100.0 + out_.fec) * settings_.floor_kbps / 100.0, max_rate_);
    rate_ = std::clamp(rate_, low, max_rate_);
  }

  // 9. Burst/smooth test.
  if (settings_.pacing == 0 && passed(hold_until_, now)) {
    if (!window_start_) window_start_ = now;
    window_sent_ += s.packets;
    window_lost_ += s.lost;
    const Duration age = now - *window_start_;
    // A verdict needs at least four seconds and 1000 packets; with fewer, the loss fraction would
    // rest on too little data.
    if (age >= 4s) {
      const double packets = static_cast<double>(window_sent_);
      if (window_sent_ < 1000) {
        // Too little traffic for twelve seconds ends a trial by returning to the mode that came
        // before it; outside a trial the window just restarts.
        if (age >= 12s) {
          if (test_state_ == 1) {
            test_state_ = 0;
            next_burst_test_ = now + burst_retry_interval_;
            set_pacing(false, 14, {packets, 0, 0}, now);
          } else if (test_state_ == 3) {
            test_state_ = 2;
            next_smooth_check_ = now + smooth_check_interval_;
            set_pacing(true, 14, {packets, 0, 0}, now);
          } else {
            restart_window(now);
          }
        }
      } else {
        const double l =
            static_cast<double>(window_lost_) / static_cast<double>(std::max(window_lost_, window_sent_));
        switch (test_state_) {
          case 0:
            burst_loss_ = l;
            if (l >= 0.005 && passed(next_burst_test_, now)) {
              test_state_ = 1;
              out_.spread = 2.0;
              set_pacing(true, 11, {l, 0, 0}, now);
            } else {
              restart_window(now);
            }
            break;
          case 1: {
            smooth_loss_ = l;
            const double b = burst_loss_.value_or(0);
            // Smooth pacing must halve the loss and also lower it by more than 0.2 points. Against
            // 1 percent in bursts, 0.4 percent wins and 0.6 percent loses.
            if (l > 0.5 * b || l > b - 0.002) {
              test_state_ = 0;
              next_burst_test_ = now + burst_retry_interval_;
              set_pacing(false, 13, {l, b, seconds_of(burst_retry_interval_)}, now);
              // Doubled after use, so failed trials are followed by waits of 30, 60, 120, 240 and
              // then 300 seconds.
              burst_retry_interval_ = std::min<Duration>(2 * burst_retry_interval_, interval_max);
            } else {
              test_state_ = 2;
              smooth_since_ = now;
              burst_retry_interval_ = retry_start;
              smooth_check_interval_ = check_start;
              next_smooth_check_ = now + check_start;
              out_.trial = false;
              // Pacing is already smooth, so the win is recorded directly; set_pacing would add a
              // needless hold.
              record(AdaptationKind::pacing, 1, 1, 12, {l, b, seconds_of(check_start)}, now);
              restart_window(now);
            }
            break;
          }
          case 2:
            smooth_loss_ = l;
            if (!smooth_since_) smooth_since_ = now;
            if (passed(next_smooth_check_, now)) {
              test_state_ = 3;
              set_pacing(false, 15, {seconds_of(now - *smooth_since_), 0, 0}, now);
            } else {
              restart_window(now);
            }
            break;
          default: {
            burst_loss_ = l;
            const double sm = smooth_loss_.value_or(0);
            if (sm <= 0.5 * l && sm <= l - 0.002) {
              test_state_ = 2;
              // Doubled before use here, so the checks after the first move out to 120, 240 and
              // then 300 seconds.
              smooth_check_interval_ = std::min<Duration>(2 * smooth_check_interval_, interval_max);
              next_smooth_check_ = now + smooth_check_interval_;
              set_pacing(true, 16, {sm, l, seconds_of(smooth_check_interval_)}, now);
            } else {
              test_state_ = 0;
              smooth_since_.reset();
              burst_retry_interval_ = retry_start;
              next_burst_test_ = now + retry_start;
              set_pacing(false, 17, {sm, l, 0}, now);
            }
            break;
          }
        }
      }
    }
  }

  // 10. Frame spread.
  if (out_.smooth && passed(hold_until_, now)) {
    if (s.unrepaired > 0 || u > 0.005) {
      const double old = out_.spread;
      // Loss narrows the spread by a fifth, for example from 3.0 to 2.4, down to 1.25.
      out_.spread = std::max(0.8 * old, 1.25);
      // Restarts the quiet period even when the spread is already at its lower limit.
      spread_changed_at_ = now;
      if (out_.spread != old) {
        record(AdaptationKind::spread, static_cast<std::uint32_t>(std::lround(100 * old)),
               static_cast<std::uint32_t>(std::lround(100 * out_.spread)), 18, {u, 0, 0}, now);
      }
    } else {
      if (!spread_changed_at_) spread_changed_at_ = now;
      // Widening needs five seconds without trouble and then goes by 15 percent at most every two
      // seconds, up to 3.0.
      if (out_.spread < 3.0 && now - *spread_changed_at_ >= 5s &&
          (!spread_raised_at_ || now - *spread_raised_at_ >= 2s)) {
        const double old = out_.spread;
        out_.spread = std::min(1.15 * old, 3.0);
        spread_raised_at_ = now;
        record(AdaptationKind::spread, static_cast<std::uint32_t>(std::lround(100 * old)),
               static_cast<std::uint32_t>(std::lround(100 * out_.spread)), 19,
               {seconds_of(now - *spread_changed_at_), 0, 0}, now);
      }
    }
  }

  // 11. Output.
  std::uint32_t kbps = settings_.ceiling_kbps;
  if (settings_.adapt_bitrate) {
    // Takes parity back out of the rate: 12000 with 20 percent parity leaves 10000 for video.
    const double video = std::round(rate_ * 100.0 / (100.0 + out_.fec));
    // Keeps the clamp bounds in order if the floor is set above the ceiling.
    const double top = std::max(settings_.ceiling_kbps, settings_.floor_kbps);
    kbps = static_cast<std::uint32_t>(std::clamp(video, static_cast<double>(settings_.floor_kbps), top));
  }
  if (kbps != out_.kbps) {
    if (change) {
      record(AdaptationKind::bitrate, out_.kbps, kbps, change->reason, change->values, now);
    } else {
      // Without a cut or raise, the bitrate moved because parity takes a different share.
      record(AdaptationKind::bitrate, out_.kbps, kbps, 7, {static_cast<double>(out_.fec), 0, 0}, now);
    }
    out_.kbps = kbps;
  }
  return out_;
}

std::uint8_t RateController::loss_percent() const {
  // Rounds up, so even 0.2 percent loss shows as 1.
  const double p = std::ceil(loss_fast_ * 100.0);
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 100.0));
}

void RateController::snapshot_into(RateSnapshot& snap) const {
  snap.latest_rtt = latest_rtt_;
  // Clearing keeps the vector's capacity, so a snapshot that is reused need not allocate each
  // time.
  snap.adaptations.clear();
  snap.adaptations.insert(snap.adaptations.end(), adaptations_.begin(), adaptations_.end());
  snap.settings = settings_;
  snap.output = out_;
  snap.loss_fast = loss_fast_;
  snap.rate = rate_;
}

RateSnapshot RateController::snapshot() const {
  RateSnapshot snap;
  snap.adaptations.reserve(adaptation_ring_size);
  snapshot_into(snap);
  return snap;
}

std::optional<Adaptation> RateController::latest_adaptation() const {
  // The entries are not assumed to be in time order, so the highest sequence number identifies the
  // newest.
  auto it = std::max_element(adaptations_.begin(), adaptations_.end(),
                             [](const Adaptation& a, const Adaptation& b) { return a.sequence < b.sequence; });
  if (it == adaptations_.end()) return std::nullopt;
  return *it;
}

// An odd sequence number marks a write in progress. The counter is advanced by plain loads and
// stores, so there must be just one writer at a time.
void RateOutputCell::publish(const RateOutput& out) {
  const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  spread_bits_.store(std::bit_cast<std::uint64_t>(out.spread), std::memory_order_relaxed);
  kbps_.store(out.kbps, std::memory_order_relaxed);
  fec_.store(out.fec, std::memory_order_relaxed);
  flags_.store(static_cast<std::uint8_t>((out.smooth ? 1 : 0) | (out.trial ? 2 : 0) | (out.congested ? 4 : 0)),
               std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

// Retries until the number is even and the same before and after the fields are read; otherwise
// the fields could come from two different outputs.
RateOutput RateOutputCell::read() const {
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;
    RateOutput out;
    out.spread = std::bit_cast<double>(spread_bits_.load(std::memory_order_relaxed));
    out.kbps = kbps_.load(std::memory_order_relaxed);
    out.fec = fec_.load(std::memory_order_relaxed);
    const std::uint8_t flags = flags_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) continue;
    out.smooth = flags & 1;
    out.trial = flags & 2;
    out.congested = flags & 4;
    return out;
  }
}

std::vector<bool> lagging_subscribers(std::span<const SubscriberRate> subs, std::int32_t lines,
                                      std::int32_t reference_rate, std::int32_t minimum_rate) {
  std::vector<bool> lags(subs.size(), false);
  if (subs.empty()) return lags;
  std::int64_t g = std::numeric_limits<std::int64_t>::min();
  for (const auto& s : subs) g = std::max<std::int64_t>(g, s.rate);
  // The reference rate applies at 1080 lines and scales with the square of the height: 9000
  // becomes 4000 at 720 lines.
  const std::int64_t scaled = static_cast<std::int64_t>(reference_rate) * lines * lines / 1166400;
  const std::int64_t threshold = std::max<std::int64_t>(minimum_rate, scaled);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto& s = subs[i];
    const std::int64_t twice = 2 * static_cast<std::int64_t>(s.rate);
    if (s.cap <= 0) {
      // Without a cap, a subscriber lags below half the fastest rate or, above 540 lines, below
      // half the threshold.
      lags[i] = twice < g || (lines > 540 && twice < threshold);
      continue;
    }
    if (!s.capped) continue;
    std::optional<std::int64_t> best;
    for (std::size_t j = 0; j < subs.size(); ++j) {
      if (j == i) continue;
      const auto& o = subs[j];
      // What another subscriber counts for: its rate if it has no cap, the lower of cap and rate
      // if it is being capped, and otherwise its cap.
      const std::int64_t counts = o.cap <= 0 ? o.rate : (o.capped ? std::min(o.cap, o.rate) : o.cap);
      best = best ? std::max(*best, counts) : counts;
    }
    // The best of the others must be more than 15 percent ahead: at 4000, a best of 5000 counts as
    // lagging and 4500 does not. A lone subscriber has nobody to compare with.
    lags[i] = best && static_cast<double>(std::min(s.cap, s.rate)) * 1.15 < static_cast<double>(*best);
  }
  return lags;
}

}  // namespace brindlet_netctl
