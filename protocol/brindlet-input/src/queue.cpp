/*
 * Buffers input events between push and the injector task's take in a ring of fixed capacity, and
 * shortens a backlog by merging. A push into a full ring evicts one event; a take removes the
 * oldest and folds later ones of its kind into it, as merge decides event by event. The pending
 * flag links the two sides: push asks for a wake-up only when it was clear, and take or settle
 * clears it once the ring is empty. One mutex guards all of this, and erase relies on its caller
 * holding it.
 */
#include <limits>

#include "brindlet_input/runtime.hpp"

namespace brindlet_input {

namespace {

// Releases survive a full queue, so that a flood never leaves a key or a
// button held down on the host.
bool droppable(const InputEvent& e) {
  if (const auto* k = std::get_if<event::Key>(&e)) return k->down;
  if (const auto* b = std::get_if<event::MouseButton>(&e)) return b->down;
  return true;
}

bool fits(int v) { return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max(); }

enum class Step { absorb, pass, stop };

// Whether `next`, queued behind `cur`, is merged into it, passed over, or
// ends the merging.
Step merge(InputEvent& cur, const InputEvent& next) {
  if (auto* m = std::get_if<event::MouseMove>(&cur)) {
    const auto* n = std::get_if<event::MouseMove>(&next);
    if (n == nullptr) return Step::stop;
    const int dx = m->dx + n->dx, dy = m->dy + n->dy;
    // The sum is formed in int and checked before cur is written: 30000 + 5000 = 35000 exceeds
    // 32767, so cur keeps 30000 and the second move stays queued for a later take.
    if (!fits(dx) || !fits(dy)) return Step::stop;
    m->dx = static_cast<std::int16_t>(dx);
    m->dy = static_cast<std::int16_t>(dy);
    return Step::absorb;
  }
  if (auto* m = std::get_if<event::MouseAbsolute>(&cur)) {
    const auto* n = std::get_if<event::MouseAbsolute>(&next);
    if (n == nullptr) return Step::stop;
    *m = *n;
    return Step::absorb;
  }
  auto add_amount = [](auto* m, const auto* n) {
    if (n == nullptr) return Step::stop;
    const int sum = m->amount + n->amount;
    if (!fits(sum)) return Step::stop;
    m->amount = static_cast<std::int16_t>(sum);
    return Step::absorb;
  };
  if (auto* m = std::get_if<event::Scroll>(&cur)) return add_amount(m, std::get_if<event::Scroll>(&next));
  if (auto* m = std::get_if<event::HScroll>(&cur)) return add_amount(m, std::get_if<event::HScroll>(&next));
  if (auto* m = std::get_if<event::TouchSample>(&cur); m != nullptr && m->action == stage::move) {
    const auto* n = std::get_if<event::TouchSample>(&next);
    if (n == nullptr) return Step::stop;
    // Another contact's sample is passed over, so one finger's moves still merge when two fingers
    // alternate. A sample of the same finger that is not a move ends the merging, which keeps it
    // behind the moves before it.
    if (n->id != m->id) return Step::pass;
    if (n->action != m->action) return Step::stop;
    *m = *n;
    return Step::absorb;
  }
  if (auto* m = std::get_if<event::PenSample>(&cur); m != nullptr && m->action == stage::move) {
    const auto* n = std::get_if<event::PenSample>(&next);
    if (n == nullptr || n->action != m->action || n->pen_buttons != m->pen_buttons) return Step::stop;
    *m = *n;
    return Step::absorb;
  }
  if (auto* m = std::get_if<event::PadInput>(&cur)) {
    const auto* n = std::get_if<event::PadInput>(&next);
    if (n == nullptr || n->slot_bit != m->slot_bit) return Step::stop;
    if (n->slot != m->slot) return Step::pass;
    // A change of buttons must reach the host as a state of its own; only states that differ
    // elsewhere, such as in the sticks, collapse into the newest.
    if (n->state.buttons != m->state.buttons) return Step::stop;
    m->state = n->state;
    return Step::absorb;
  }
  if (auto* m = std::get_if<event::PadTouchpad>(&cur); m != nullptr && m->action == stage::move) {
    const auto* n = std::get_if<event::PadTouchpad>(&next);
    if (n == nullptr) return Step::stop;
    if (n->slot != m->slot || n->finger != m->finger) return Step::pass;
    if (n->action != m->action) return Step::stop;
    *m = *n;
    return Step::absorb;
  }
  if (auto* m = std::get_if<event::PadMotion>(&cur)) {
    const auto* n = std::get_if<event::PadMotion>(&next);
    if (n == nullptr) return Step::stop;
    if (n->slot != m->slot || n->sensor != m->sensor) return Step::pass;
    *m = *n;
    return Step::absorb;
  }
  return Step::stop;
}

}  // namespace

// The spare slot lets push store the new event first and choose a victim afterwards.
InjectorQueue::InjectorQueue() : ring_(capacity + 1) {}

void InjectorQueue::erase(std::size_t i) {
  // Close the gap from the nearer end.
  if (i < len_ / 2) {
    // With len_ 6 and i 1, only entry 0 moves up before the head advances; with i 4, only entry 5
    // moves down.
    for (std::size_t j = i; j > 0; --j) at(j) = std::move(at(j - 1));
    advance_head();
  } else {
    for (std::size_t j = i; j + 1 < len_; ++j) at(j) = std::move(at(j + 1));
  }
  --len_;
}

bool InjectorQueue::push(const InputEvent& e) {
  std::lock_guard lock(mutex_);
  at(len_) = e;
  ++len_;
  if (len_ > capacity) {
    // If the ring holds nothing but releases, the scan finds no victim and the newest entry goes.
    std::size_t victim = len_ - 1;
    for (std::size_t i = 0; i < len_; ++i) {
      if (droppable(at(i))) {
        victim = i;
        break;
      }
    }
    erase(victim);
    ++dropped_;
  }
  const bool was_pending = pending_;
  pending_ = true;
  return !was_pending;
}

std::optional<InputEvent> InjectorQueue::take() {
  std::lock_guard lock(mutex_);
  if (len_ == 0) {
    // Cleared under the same lock that saw the ring empty, so the next push returns true and its
    // event is not left waiting.
    pending_ = false;
    return std::nullopt;
  }
  InputEvent cur = std::move(at(0));
  advance_head();
  --len_;
  std::size_t j = 0;
  while (j < len_) {
    const Step step = merge(cur, at(j));
    if (step == Step::stop) break;
    if (step == Step::absorb) {
      // The erase brings the next entry to index j, so j stays where it is.
      erase(j);
    } else {
      ++j;
    }
  }
  return cur;
}

void InjectorQueue::settle() {
  std::lock_guard lock(mutex_);
  if (len_ == 0) pending_ = false;
}

std::uint64_t InjectorQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t InjectorQueue::size() const {
  std::lock_guard lock(mutex_);
  return len_;
}

}  // namespace brindlet_input
