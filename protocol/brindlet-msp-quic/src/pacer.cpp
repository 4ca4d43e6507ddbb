/*
 * Sends a track's queued packet batches over a datagram path at a controlled rate. A producer puts
 * batches into PacerQueue, a bounded ring; run takes them on the thread made by start, and
 * PacerState, a token bucket counted in bytes, decides how many packets go at once and when.
 * Before a chunk goes, check_transport looks at what the transport still holds; if that stays too
 * much, shed makes room in the queue or the chunk is given up. close lets the queue drain, while
 * stop empties it and breaks the pacer's waits.
 */
#include "brindlet_msp_quic/pacer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp_quic/join_trace.hpp"

namespace brindlet_msp_quic::pacer {

namespace {

// Rates are in bytes per second and the cap in bytes, so a full bucket of 40,000 refills in 1 ms
// at burst_rate.
constexpr double burst_rate = 40'000'000;
constexpr double burst_cap = 40'000;
constexpr double catch_up_limit = 100'000'000;
constexpr std::uint64_t min_burst = 4, max_burst = 64;
constexpr auto spin_margin = std::chrono::microseconds(150);
constexpr auto poll_step = std::chrono::microseconds(100);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Packets that fit in 1 ms of the target rate, kept within 4 to 64. At 12,500,000 bytes per second
// and a stride of 1,000 that is 12.5, so 12; at 1,000,000 it is 1, lifted to 4. The test against
// 1e18 comes before the cast because a double too large for the integer must not be converted.
std::uint64_t burst_for(double target, std::uint64_t stride) {
  if (stride == 0 || !(target > 0)) return min_burst;
  const double packets = std::floor(target * 0.001 / static_cast<double>(stride));
  return std::clamp<std::uint64_t>(packets >= 1e18 ? max_burst : static_cast<std::uint64_t>(packets), min_burst,
                                   max_burst);
}

Clock::time_point later(Clock::time_point now, Clock::duration by) {
  Clock::rep sum = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(), by.count(), &sum)) std::abort();
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace

// Sleeps to 150 microseconds before the time, then yields in a loop, since a plain sleep may wake
// late.
void sleep_until(Clock::time_point until) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return;
    if (until - now > spin_margin) {
      std::this_thread::sleep_until(until - spin_margin);
    } else {
      std::this_thread::yield();
    }
  }
}

// ---- PacerQueue ----

PacerQueue::PacerQueue() : slots_(std::make_unique<std::array<PacedBatch, capacity>>()) {}

// On Closed or Full the batch is not moved from, so the caller still holds it and may try again
// after Full.
PacerQueue::Put PacerQueue::try_put(PacedBatch&& batch) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Put::Closed;
    if (size_ == capacity) return Put::Full;
    (*slots_)[(head_ + size_) % capacity] = std::move(batch);
    ++size_;
  }
  ready_.notify_one();
  return Put::Queued;
}

std::optional<PacedBatch> PacerQueue::take() {
  std::unique_lock lock(mutex_);
  // close does not cut the queue short: batches already in it are still handed out, and nullopt
  // comes once it is both closed and empty.
  ready_.wait(lock, [&] { return size_ != 0 || closed_; });
  if (size_ == 0) return std::nullopt;
  PacedBatch out = std::move((*slots_)[head_]);
  head_ = (head_ + 1) % capacity;
  --size_;
  return out;
}

std::optional<PacedBatch> PacerQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (size_ == 0) return std::nullopt;
  PacedBatch out = std::move((*slots_)[head_]);
  head_ = (head_ + 1) % capacity;
  --size_;
  return out;
}

void PacerQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void PacerQueue::stop() {
  std::vector<PacedBatch> dropped;  // their ring space goes back outside the lock
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Set under the lock, so a thread in wait_unless_stopped cannot miss it between testing the
    // flag and going to sleep.
    stopped_.store(true, std::memory_order_release);
    dropped.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) dropped.push_back(std::move((*slots_)[(head_ + i) % capacity]));
    size_ = 0;
  }
  ready_.notify_all();
}

// Drops queued batches while the transport is blocked and tells run what to do with the batch in
// hand: rest gives up its remaining packets, keep holds on to it, burst gives up one chunk.
PacerQueue::Shed PacerQueue::shed(bool sending_key, bool key_may_wait) {
  Shed out;
  std::vector<PacedBatch> dropped;  // their ring space goes back outside the lock
  {
    std::lock_guard lock(mutex_);
    auto& slots = *slots_;
    const auto at = [&](std::size_t i) -> PacedBatch& { return slots[(head_ + i) % capacity]; };
    std::optional<std::size_t> key;
    // Only the first group of a key frame counts, as a key frame whose start is gone cannot stand
    // in for what is dropped. With two other batches ahead of it, both go and head_ moves by 2.
    for (std::size_t i = 0; i < size_; ++i) {
      if (at(i).first && at(i).keyframe) {
        key = i;
        break;
      }
    }
    if (key) {
      // A key frame waits: what comes before it is not needed once it is there.
      out.sending = Shed::Sending::rest;
      for (std::size_t i = 0; i < *key; ++i) dropped.push_back(std::move(at(i)));
      head_ = (head_ + *key) % capacity;
      size_ -= *key;
    } else if (sending_key && key_may_wait) {
      // Other frames go before the key frame being sent; its own groups stay.
      out.sending = Shed::Sending::keep;
      // Closes the gaps in place and in order; kept is at most i, so no batch is overwritten
      // before it has been looked at.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < size_; ++i) {
        if (at(i).keyframe) {
          if (kept != i) at(kept) = std::move(at(i));
          ++kept;
        } else {
          dropped.push_back(std::move(at(i)));
        }
      }
      size_ = kept;
    } else {
      out.sending = Shed::Sending::burst;
    }
  }
  out.batches = dropped.size();
  for (const auto& b : dropped) out.packets += b.count;
  return out;
}

// True when stopped, false when the time ran out. Other wake-ups, such as a new batch, do not end
// the wait.
bool PacerQueue::wait_unless_stopped(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return ready_.wait_until(lock, until, [&] { return stopped(); });
}

bool PacerQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PacerQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

// ---- PacerState ----

void PacerState::refill(Clock::time_point now) {
  // The first call only sets the clock. After that, tokens grow by rate times elapsed seconds up
  // to cap, so idle time cannot save up more than one full bucket.
  if (last_refill && now > *last_refill) tokens = std::min(cap, tokens + rate * seconds(now - *last_refill));
  last_refill = now;
}

void PacerState::begin_frame(const session::Decision& decision, std::uint64_t frame_interval_ns,
                             const PacedBatch& batch, Clock::time_point now) {
  const double group_bytes = static_cast<double>(batch.count * batch.stride);
  const double frame = std::max(group_bytes, static_cast<double>(batch.frame_bytes));
  if (!decision.smooth()) {
    // Refilled before rate and cap change, so the time already passed is credited at the old rate.
    refill(now);
    tokens = std::min(tokens, burst_cap);
    cap = burst_cap;
    rate = burst_rate;
    target = burst_rate;
    burst = max_burst;
    deadline.reset();
    return;
  }
  // A smooth frame is spread over three quarters of its interval: 20 ms gives 15 ms, which also
  // sets the deadline for catch_up.
  const double spread = 0.75 * static_cast<double>(frame_interval_ns) / 1e9;
  deadline = later(now, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spread)));
  // Kilobits per second to bytes per second, plus the share for error correction: 8,000 kbps at
  // gain 1 with 20 percent is 1,000,000 * 1.2 = 1,200,000.
  double t = decision.gain * decision.bitrate_kbps * 1000.0 * 0.125 * (decision.fec_percent + 100.0) / 100.0;
  // A large frame raises the rate so that it still fits the spread: 30,000 bytes in 15 ms need
  // 2,000,000 bytes per second.
  if (spread > 0) t = std::max(t, frame / spread);
  target = t;
  burst = burst_for(t, batch.stride);
  refill(now);
  // One burst at most; counting a stride of 0 as 1 keeps the cap above zero.
  cap = static_cast<double>(burst * std::max<std::uint64_t>(batch.stride, 1));
  rate = std::max(t, 1.0);
  tokens = std::min(tokens, cap);
}

// Raises the rate when this batch would not make the frame's deadline, and never lowers it. Past
// the deadline it asks for catch_up_limit. Frames sent without smoothing have no deadline and are
// left alone.
void PacerState::catch_up(const PacedBatch& batch, Clock::time_point now) {
  if (!deadline) return;
  const double remaining = *deadline > now ? seconds(*deadline - now) : 0.0;
  const double bytes = static_cast<double>(batch.count * batch.stride);
  const double needed = remaining > 0 ? bytes / remaining : catch_up_limit;
  if (!(needed > target)) return;
  // The outer max matters when the target is already above catch_up_limit: the limit must not pull
  // it down.
  target = std::max(std::min(needed, catch_up_limit), target);
  burst = burst_for(target, batch.stride);
  refill(now);
  cap = static_cast<double>(burst * std::max<std::uint64_t>(batch.stride, 1));
  rate = std::max(target, 1.0);
  tokens = std::min(tokens, cap);
}

TransportCheck check_transport(DatagramPath::Kind kind, std::uint64_t queued, double target,
                               std::uint64_t chunk_bytes) {
  const double by_rate = std::floor(target * 0.008);
  // Allows about 8 ms of the target rate in the transport, but at least two chunks, so low rates
  // can still move. At 2,000,000 bytes per second that is about 16,000 bytes, against 9,600 for
  // two chunks of 4,800.
  const std::uint64_t allowance =
      std::max<std::uint64_t>(by_rate > 0 ? static_cast<std::uint64_t>(by_rate) : 0, 2 * chunk_bytes);
  const std::uint64_t size = kind == DatagramPath::Kind::Quic ? quic_send_buffer : carrier_datagram_room;
  TransportCheck out;
  out.queued = queued;
  // Tested first, as the unsigned subtraction would wrap if more is queued than the buffer is
  // taken to hold.
  out.room = queued >= size ? 0 : size - queued;
  out.may_go = out.room >= chunk_bytes && queued <= allowance;
  return out;
}

// ---- the loop ----

void run(std::shared_ptr<session::VideoTrackState> track, std::shared_ptr<DatagramPath> path,
         std::shared_ptr<PacerQueue> queue, PacerHooks hooks) {
  auto& stats = track->stats;
  auto media_now = hooks.now_us != nullptr ? hooks.now_us : &brindlet_media::now_us;
  // However the pacer stops, the sink learns it at its next put.
  struct CloseOnExit {
    PacerQueue& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{*queue};
  PacerState state;
  const auto kind = path->kind();

  while (auto batch = queue->take()) {
    auto now = Clock::now();
    const auto waited = now > batch->enqueued ? now - batch->enqueued : Clock::duration::zero();
    stats.note_queue_delay(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));

    if (batch->first) {
      // The previous frame's last group may have been shed, so its start time is cleared here as
      // well as at the end.
      state.frame_started.reset();
      state.begin_frame(track->decision.read(), track->frame_interval_ns.load(std::memory_order_relaxed), *batch,
                        now);
      state.catch_up(*batch, now);
    } else if (state.deadline) {
      state.catch_up(*batch, now);
    }

    const std::uint64_t stride = batch->stride;
    std::uint64_t i = 0;
    while (i < batch->count) {
      const std::uint64_t c = std::min<std::uint64_t>(std::max<std::uint64_t>(state.burst, 1), batch->count - i);
      const std::uint64_t chunk = c * stride;

      now = Clock::now();
      state.refill(now);
      // A chunk can exceed the cap, and tokens never do, so waiting for the full size would not
      // end. With 64 packets of 1,200 bytes the chunk is 76,800, but 40,000 tokens suffice; the
      // bucket then falls to -36,800 and the next chunk waits for that debt.
      const double need = std::min(static_cast<double>(chunk), state.cap);
      if (state.tokens < need) {
        // Sleeps where the sink can wake it, then spins for the last stretch.
        const auto until = later(now, std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>((need - state.tokens) / state.rate)));
        if (queue->wait_unless_stopped(until - spin_margin)) return;
        sleep_until(until);
      } else if (queue->stopped()) {
        return;
      }

      auto check = check_transport(kind, path->queued_bytes(), state.target, chunk);
      if (!check.may_go) {
        stats.backpressure_waits.fetch_add(1, std::memory_order_relaxed);
        // Tells a full buffer apart from a queue that is merely longer than the rate allows.
        if (check.room < chunk) stats.buffer_full.fetch_add(1, std::memory_order_relaxed);
        const auto interval = std::chrono::nanoseconds(track->frame_interval_ns.load(std::memory_order_relaxed));
        // One frame interval per round, and at least 1 ms in case the interval is 0.
        const auto wait = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
        // Bounds the whole wait of a key frame, while give_up bounds one round and is renewed
        // after each keep.
        const auto waited_out = later(Clock::now(), key_frame_wait);
        auto give_up = later(Clock::now(), wait);
        auto sending = PacerQueue::Shed::Sending::burst;
        for (;;) {
          check = check_transport(kind, path->queued_bytes(), state.target, chunk);
          if (check.may_go) break;
          if (Clock::now() >= give_up) {
            check = check_transport(kind, path->queued_bytes(), state.target, chunk);
            if (check.may_go) break;
            const auto shed = queue->shed(batch->keyframe, Clock::now() < waited_out);
            stats.dropped_packets.fetch_add(shed.packets, std::memory_order_relaxed);
            sending = shed.sending;
            if (sending != PacerQueue::Shed::Sending::keep) break;
            give_up = later(Clock::now(), wait);
          }
          if (queue->wait_unless_stopped(Clock::now() + poll_step)) return;
        }
        if (!check.may_go) {
          // Lost packets take no tokens. With rest, the frame's later groups were already dropped
          // from the queue, as they stood before the waiting key frame.
          const std::uint64_t lost = sending == PacerQueue::Shed::Sending::rest ? batch->count - i : c;
          stats.dropped_packets.fetch_add(lost, std::memory_order_relaxed);
          i += lost;
          continue;
        }
      }

      now = Clock::now();
      if (!state.frame_started) {
        state.frame_started = now;
        const std::uint64_t media = media_now();
        // Time from encoding to the frame's first chunk going out, on the media clock; a clock
        // reading before the encoding counts as 0.
        stats.first_send.add(media > batch->encoded_us ? media - batch->encoded_us : 0);
      }
      for (std::uint64_t j = 0; j < c; ++j) {
        const auto sent = path->send(batch->bytes, static_cast<std::size_t>((i + j) * stride),
                                     static_cast<std::size_t>(stride));
        // Ends the pacer; the guard at the top then closes the queue, so the next put returns
        // Closed.
        if (sent == binding::DatagramSent::Closed) return;
        if (sent != binding::DatagramSent::Queued) stats.dropped_packets.fetch_add(1, std::memory_order_relaxed);
      }
      stats.packets_sent.fetch_add(c, std::memory_order_relaxed);
      stats.bytes_sent.fetch_add(chunk, std::memory_order_relaxed);
      state.refill(now);
      state.tokens -= static_cast<double>(chunk);
      i += c;
    }

    // A frame whose chunks were all given up has no start time and adds no span.
    if (batch->last && state.frame_started) {
      now = Clock::now();
      stats.send_span.add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - *state.frame_started).count()));
      if (state.first_frame) {
        state.first_frame = false;
        if (hooks.on_first_frame_sent) hooks.on_first_frame_sent();
      }
    }
    if (batch->last) state.frame_started.reset();
  }
}

std::expected<std::thread, std::string> start(std::uint16_t session_number,
                                              std::shared_ptr<session::VideoTrackState> track,
                                              std::shared_ptr<DatagramPath> path, std::shared_ptr<PacerQueue> queue) {
  std::string name = fmt::format("msp-pacer-{}-{}", session_number, track->number);
  try {
    return std::thread([name = std::move(name), track = std::move(track), path = std::move(path),
                        queue = std::move(queue)]() mutable {
      // Linux takes thread names of at most 15 characters and refuses longer ones:
      // "msp-pacer-12345-7" becomes "msp-pacer-12345".
      const std::string os_name = name.substr(0, 15);
      ::pthread_setname_np(::pthread_self(), os_name.c_str());
      PacerHooks hooks;
      hooks.on_first_frame_sent = [] { join_trace("first_frame_sent"); };
      run(std::move(track), std::move(path), std::move(queue), std::move(hooks));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace brindlet_msp_quic::pacer
