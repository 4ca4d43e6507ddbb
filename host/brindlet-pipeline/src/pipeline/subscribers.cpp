/*
 * Attaches subscribers to a fixed set of slots and runs one thread for each, which takes items
 * from the slot's ring and hands them to a sink. Slot states change by compare-and-swap, because
 * the subscriber's thread, a detaching caller and the supervisor may all try to end the same one.
 * A separate tenancy word settles who cleans up: normally the thread itself, but
 * check_subscribers() can take the slot from a thread stuck in send. That thread then leaves
 * without touching the slot, which may already serve someone else.
 */
#include <algorithm>

#include <fmt/format.h>

#include "brindlet_pipeline/runner.hpp"
#include "pipeline/us_of.hpp"

namespace brindlet_pipeline {
namespace {

// A slot goes from free to starting when claimed and to running once its thread is ready. It
// leaves through stopping, or through ended when the watchdog finds it stalled, and free_slot()
// makes it free again.
constexpr std::uint8_t kFree = 0;
constexpr std::uint8_t kStarting = 1;
constexpr std::uint8_t kRunning = 2;
constexpr std::uint8_t kStopping = 3;
constexpr std::uint8_t kEnded = 4;

// `from` is a copy, so a failed exchange does not tell the caller the actual state.
bool cas(std::atomic<std::uint8_t>& a, std::uint8_t from, std::uint8_t to) {
  return a.compare_exchange_strong(from, to);
}

// Starting → stopping, else running → stopping.
bool to_stopping(SubscriberSlot& s) { return cas(s.state, kStarting, kStopping) || cas(s.state, kRunning, kStopping); }

void drain(SubscriberSlot& s) {
  RingItem item;
  while (s.ring.take(item)) item = RingItem{};
}

void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop also ends when another thread has stored a value
  // at least as large.
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Claims a free slot and starts its thread. With no free slot it retries for about 20 ms, but only
// while some slot is stopping or ended; if all are in steady use it returns NoFreeSlot at once.
AttachResult Runner::spawn_subscriber(std::uint64_t session, std::unique_ptr<SubscriberSink> sink) {
  if (state() == RunnerState::Stopped || stop_requested()) return AttachResult::Stopped;
  for (auto& s : slots_) {
    const auto st = s->state.load();
    if ((st == kStarting || st == kRunning) && s->session.load() == session) return AttachResult::AlreadyAttached;
  }
  const auto deadline = clock().now_us() + 20'000;
  for (;;) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto& s = *slots_[i];
      // The exchange is the claim: of several callers that see the slot free, one gets it.
      if (!cas(s.state, kFree, kStarting)) continue;
      s.session.store(session);
      s.paused.store(0);
      s.wake_request.store(0);
      s.wants_key.store(0);
      // The tenancy word holds a count in its upper bits and "inside send" in bit 0, so 6 means
      // tenancy 3, outside send.
      const auto tenancy = s.tenancy.load() >> 1;
      // Keeps the runner alive for as long as the subscriber's thread runs.
      auto self = shared_from_this();
      // std::function needs a copyable body: the sink travels in a shared holder.
      auto holder = std::make_shared<std::unique_ptr<SubscriberSink>>(std::move(sink));
      auto started = start_named_thread(fmt::format("{}-s{}", config_.name, i), [self, i, tenancy, holder] {
        self->serve_subscriber(i, std::move(*holder), tenancy);
      });
      if (!started) {
        s.state.store(kFree);
        return AttachResult::ThreadRefused;
      }
      wake_worker();
      return AttachResult::Attached;
    }
    bool stopping = std::any_of(slots_.begin(), slots_.end(), [](const auto& s) {
      const auto st = s->state.load();
      return st == kStopping || st == kEnded;
    });
    if (!stopping || clock().now_us() >= deadline) return AttachResult::NoFreeSlot;
    clock().sleep(std::chrono::microseconds(100));
  }
}

// Detaches the subscriber of this session; the pipeline's worker is only woken, not stopped. The
// slot is freed later by the subscriber's own thread, or by the watchdog if that thread is stuck.
void Runner::stop_worker(std::uint64_t session) {
  for (auto& s : slots_) {
    const auto st = s->state.load();
    if ((st != kStarting && st != kRunning) || s->session.load() != session) continue;
    if (to_stopping(*s)) {
      s->wake.wake();
      wake_worker();
      return;
    }
  }
}

void Runner::close_slots() {
  for (auto& s : slots_) {
    to_stopping(*s);
    s->wake.wake();
  }
}

// A starting subscriber counts already; a paused one does not.
std::size_t Runner::active_subscribers() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) {
    const auto st = s->state.load();
    return (st == kStarting || st == kRunning) && s->paused.load() == 0;
  }));
}

void Runner::set_paused(std::uint64_t session, bool paused) {
  for (auto& s : slots_) {
    const auto st = s->state.load();
    if ((st == kStarting || st == kRunning) && s->session.load() == session) {
      s->paused.store(paused ? 1 : 0);
      // Set before the wake, so the thread finds it and asks for a key frame to resume from.
      if (!paused) s->wake_request.store(1);
      s->wake.wake();
    }
  }
  wake_worker();
}

// The supervisor's watchdog for subscribers. It looks only at threads marked Packetize, the mark
// they carry during a send, and measures from the progress time stored just before it.
void Runner::check_subscribers(std::uint32_t current_generation) {
  const auto limit_us = us_of(config_.stall_after);
  for (auto& sp : slots_) {
    auto& s = *sp;
    const auto st = s.state.load();
    if ((st != kRunning && st != kStopping) ||
        s.phase.load() != static_cast<std::uint8_t>(PipelineStage::Packetize)) {
      continue;
    }
    const auto now = clock().now_us();
    const auto progress = s.progress.load();
    // The thread may store a newer progress time after `now` was read; without the test the
    // subtraction would wrap to a huge stall.
    const auto elapsed_us = now > progress ? now - progress : 0;
    if (elapsed_us <= limit_us) continue;
    if (st == kStopping) {
      // Already detached, but its thread is stuck in send: free the slot all the same.
      auto t = s.tenancy.load();
      if ((t & 1) != 0 && s.tenancy.compare_exchange_strong(t, ((t >> 1) + 1) << 1)) free_slot(s);
      continue;
    }
    // Whoever moves the state out of running reports the removal, so it is counted and announced
    // once.
    if (!cas(s.state, kRunning, kEnded)) continue;
    counters_.subscribers_ended.fetch_add(1, std::memory_order_relaxed);
    emit(current_generation, PipelineEventKind::OutletRemoved{
                                 s.session.load(), fmt::format("stalled: {} ms inside send", elapsed_us / 1000)});
    // Take the consumer side away from a thread still inside send, so the slot is
    // free for the next subscriber even if that send never returns.
    auto t = s.tenancy.load();
    // Succeeds only if the send is still going on: tenancy 3 inside send is 7, which becomes 8,
    // tenancy 4 outside send. The thread's own exchange from 7 then fails. If the send has just
    // returned, the thread keeps the slot and frees it itself.
    if ((t & 1) != 0 && s.tenancy.compare_exchange_strong(t, ((t >> 1) + 1) << 1)) {
      free_slot(s);
    } else {
      s.wake.wake();
    }
  }
}

// Clean-up of a slot whose consumer side nobody else holds: items released, wake
// cell cleared, slot free again.
void Runner::free_slot(SubscriberSlot& s) {
  drain(s);
  s.starts.store(0);
  s.wake.set(nullptr);
  s.phase.store(static_cast<std::uint8_t>(PipelineStage::Idle));
  // Last, because from here on spawn_subscriber() may claim the slot.
  s.state.store(kFree);
}

void Runner::serve_subscriber(std::size_t index, std::unique_ptr<SubscriberSink> sink, std::uint64_t tenancy) {
  config_.thread_hook->thread_started(ThreadRole::Subscriber);
  auto& s = *slots_[index];
  auto& clk = clock();
  Parker parker;
  drain(s);
  s.starts.store(0);
  s.wake.set(&parker);

  // Fails when the subscriber was detached before its thread got this far; then only the clean-up
  // below runs.
  if (cas(s.state, kStarting, kRunning)) {
    // `waiting` means nothing may be delivered until a frame that can be started from, and `armed`
    // that a key frame should still be requested. `inside` means that a frame has been begun but
    // its last unit not yet passed on.
    bool waiting = true;
    bool armed = true;
    bool inside = false;
    bool delivered_one = false;
    std::uint32_t expected = 0;
    std::uint32_t last_generation = 0;
    KeySpacing spacing(config_.key_interval);
    const std::uint64_t session = s.session.load();
    const auto in_send = (tenancy << 1) | 1;
    const auto out_of_send = tenancy << 1;

    auto request_key = [&] {
      const auto now = clk.now_us();
      // Repeated on each pass while armed, so the spacing is what keeps requests from flooding the
      // worker.
      if (!spacing.may_request(now)) return;
      key_frame_.store(true, std::memory_order_release);
      wake_worker();
      spacing.requested(now);
    };
    // Ends the subscriber with a reason; silent when someone else ended it first.
    auto end_with = [&](std::string reason) {
      if (cas(s.state, kRunning, kStopping)) {
        counters_.subscribers_ended.fetch_add(1, std::memory_order_relaxed);
        emit(last_generation, PipelineEventKind::OutletRemoved{session, std::move(reason)});
      }
    };

    while (s.state.load() == kRunning) {
      // The exchange takes the request once. After a resume the rest of a half-sent frame is
      // skipped and delivery starts afresh.
      if (s.wake_request.exchange(0) != 0) {
        inside = false;
        delivered_one = false;
        request_key();
        waiting = true;
        armed = true;
      } else if (waiting && armed) {
        request_key();
      }

      RingItem item;
      if (!s.ring.take(item)) {
        if (stop_requested()) break;
        parker.park(clk, config_.idle_wait);
        continue;
      }
      last_generation = item.generation;

      bool deliver = false;
      if (item.first_unit != 0) {
        s.starts.fetch_sub(1);
        // A gap is a new frame while the last one is unfinished, or a jump in numbers: after frame
        // 7, frame 8 is expected, so 9 is a gap. The first frame after a start or resume has
        // nothing to be compared with.
        const bool gap = !waiting && (inside || (delivered_one && item.frame != expected));
        if (gap) {
          spacing.on_gap(clk.now_us());
          s.wants_key.store(0);
          armed = true;
        }
        const bool key_usable = item.key != 0 && item.reserved_high == 0;
        // Video cannot be decoded from the middle, so it drops frames until a usable key frame;
        // other kinds go on with the next frame.
        if (kind_ == RingKind::Video && (waiting || gap) && !key_usable) {
          inside = false;
          waiting = true;
          armed = armed || s.wants_key.load() != 0;
          continue;  // the item (and its lease) is released here
        }
        waiting = false;
        armed = false;
        expected = item.frame + 1;
        delivered_one = true;
        deliver = true;
      } else {
        // Later units share the fate of their frame's first unit, so a sink is not given the tail
        // of a skipped frame.
        deliver = inside;
      }
      if (!deliver) continue;

      // Deliver.
      s.progress.store(clk.now_us());
      s.phase.store(static_cast<std::uint8_t>(PipelineStage::Packetize));
      const std::uint64_t cost_before = config_.cost_clock ? config_.cost_clock() : 0;
      const auto began = clk.now_us();
      s.tenancy.store(in_send);
      std::expected<void, SinkError> answer;
      std::string crash;
      bool crashed = false;
      // An exception leaving the thread would end the process; caught here, it ends only this
      // subscriber.
      try {
        answer = sink->send(item, item.flags());
      } catch (...) {
        crashed = true;
        crash = crash_text(std::current_exception());
      }
      auto mine = in_send;
      if (!s.tenancy.compare_exchange_strong(mine, out_of_send)) {
        // The watchdog gave this slot away while the send was stuck: touch nothing of it.
        sink.reset();
        return;
      }
      const auto done = clk.now_us();
      const auto elapsed = static_cast<std::uint32_t>(std::min<std::uint64_t>(done - began, UINT32_MAX));
      std::uint32_t cost = 0;
      if (config_.cost_clock) {
        const auto after = config_.cost_clock();
        cost = after > cost_before ? static_cast<std::uint32_t>(std::min<std::uint64_t>(after - cost_before, UINT32_MAX))
                                   : 0;
      }
      s.progress.store(done);
      s.phase.store(static_cast<std::uint8_t>(PipelineStage::Idle));
      s.delivered.fetch_add(1, std::memory_order_relaxed);
      s.send_us.fetch_add(elapsed, std::memory_order_relaxed);
      atomic_max(s.send_us_max, elapsed);
      if (config_.delivery_observer) {
        config_.delivery_observer->delivered(DeliveryRecord{session, item.capture_us, item.publish_us, done,
                                                            config_.pipeline_id, item.generation, item.frame, elapsed,
                                                            cost, static_cast<std::uint8_t>(index), item.first_unit,
                                                            item.completion, item.refresh});
      }
      // Updated before the answer is looked at, so a unit refused with QueueFull is lost but the
      // frame's remaining units are still offered.
      inside = item.completion != 1;
      if (crashed) {
        end_with("panicked: " + crash);
        break;
      }
      if (!answer) {
        if (answer.error().kind == SinkError::Kind::QueueFull) {
          s.sink_full.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        end_with(answer.error().kind == SinkError::Kind::PeerGone ? std::string("closed")
                                                                  : "failed: " + answer.error().text);
        break;
      }
    }
  }
  // The sink is destroyed before the slot becomes free, so its successor in the slot does not
  // overlap with it.
  sink.reset();
  free_slot(s);
}

}  // namespace brindlet_pipeline
