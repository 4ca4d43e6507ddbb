/*
 * Merges the sources of a running session into events that next() hands out one at a time. Network
 * reads run in detached pumps that fill small lookahead queues, two more coroutines drive the tick
 * and grace timers, and the inbox holds what the rest of the player sends. Pumps and timers share
 * State and signal one wakeup; next() looks through the sources in a fixed order, returns the
 * first thing ready, and waits on that wakeup when there is none.
 */
#include "brindlet_player/net/receive_step.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_player/net/datagrams.hpp"

namespace brindlet_player::net {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

// With period 10 and deadline 100, a now of 103 that is within late gives 110. A now of 137 that
// is beyond late gives 100 + (37 / 10 + 1) * 10 = 140, so the missed points are skipped and the
// ticks stay on the same grid.
Clock::time_point TickGrid::next(Clock::time_point deadline, Clock::time_point now) {
  if (now - deadline <= late) return deadline + period;
  // The first grid point after now.
  const auto behind = now - deadline;
  return deadline + (behind / period + 1) * period;
}

std::string status_labels(bool hdr, bool full_chroma) {
  std::string text;
  if (hdr) text += " \u00b7 HDR";
  if (full_chroma) text += " \u00b7 4:4:4";
  return text;
}

// Held by shared_ptr in the step and in each coroutine, so a pump still waiting on its source when
// the step is destroyed keeps valid memory. Nothing in it is locked: the executor must not run two
// of these tasks, or one of them and next(), at once.
struct ReceiveStep::State {
  using ControlRead = ReceiveEvent::ControlRead;

  // Declared ahead of intake, whose initializer reads it.
  Parts parts;
  std::shared_ptr<mq::Wakeup> ready;
  Lookahead<std::vector<std::uint8_t>> datagrams;
  Lookahead<ControlRead> control;
  Lookahead<std::unique_ptr<mq::binding::RecvStream>> streams;
  Lookahead<LoopMessage> stream_records;
  DatagramIntake intake;
  // An unsealed datagram's event is a view into these bytes, so it holds only until next() takes
  // another datagram.
  std::vector<std::uint8_t> current;  // the plain datagram last handed out
  // Set once the link's end has been reported, so that next() gives it a single time and then
  // treats the source as ended.
  bool datagram_error_given = false;
  bool stream_error_given = false;
  std::optional<Clock::time_point> tick_deadline;  // set when the tick timer fires
  bool tick_due = false;
  bool grace_armed = false;
  bool grace_due = false;
  // Grows with each arm_grace(); a timer coroutine holding an older number does nothing.
  std::uint64_t grace_generation = 0;
  unsigned spent = 0;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> tick_timer;
  std::shared_ptr<asio::steady_timer> grace_timer;

  explicit State(Parts p)
      : parts(std::move(p)),
        intake(parts.binding->control()->sealed() ? parts.binding->control()->receiving_seal() : nullptr) {}

  std::string link_error() const {
    if (parts.link_error) return parts.link_error();
    const auto& link = *parts.binding->link();
    if (link.kind() == mq::binding::Link::Kind::Carrier) return "carrier ended";
    switch (link.ended()) {
      case mq::binding::LinkEnd::Application: return "connection closed by peer";
      case mq::binding::LinkEnd::IdleTimeout: return "connection timed out";
      case mq::binding::LinkEnd::SessionError: return "the session failed";
      case mq::binding::LinkEnd::Open:
      case mq::binding::LinkEnd::Other: break;
    }
    return "the connection closed";
  }

  void stop() {
    stopped = true;
    // Wakes pumps that wait for room in a full queue. One that is awaiting its source sees stopped
    // only when that read returns.
    for (auto* taken : {&datagrams.taken, &control.taken, &streams.taken, &stream_records.taken}) (*taken)->notify();
    tick_timer->cancel();
    grace_timer->cancel();
  }
};

namespace {

using State = ReceiveStep::State;

template <class T>
Lookahead<T> lookahead(const asio::any_io_executor& ex, std::size_t bound) {
  Lookahead<T> slot;
  slot.bound = bound;
  slot.taken = std::make_shared<mq::Wakeup>(ex);
  return slot;
}

// Reads one source ahead of the step until it stops. The reader's `next()`
// gives the next item, or nothing once the source has ended; `last(item)`
// tells the source's final item (a control stream's end or failure);
// `waiting()` gives an item that has arrived already, so that what came
// together is taken in one go.
template <class T, class Reader>
Task<void> pump(std::shared_ptr<State> s, Lookahead<T>* slot, Reader reader) {
  for (;;) {
    while (slot->items.size() >= slot->bound && !s->stopped) co_await slot->taken->wait();
    if (s->stopped) co_return;
    std::optional<T> item = co_await reader.next();
    if (s->stopped) co_return;
    const bool last = !item || reader.last(*item);
    if (item) slot->items.push_back(std::move(*item));
    // Takes what is there without suspending, up to the bound, so a burst costs one notify.
    while (!last && slot->items.size() < slot->bound) {
      auto more = reader.waiting();
      if (!more) break;
      slot->items.push_back(std::move(*more));
    }
    // ended() also asks for an empty queue, so a final item queued above is still delivered after
    // closed is set.
    if (last) slot->closed = true;
    s->ready->notify();
    if (last) co_return;
  }
}

struct DatagramReader {
  std::shared_ptr<mq::binding::Link> link;
  Task<std::optional<std::vector<std::uint8_t>>> next() { co_return co_await link->recv_datagram(); }
  static bool last(const std::vector<std::uint8_t>&) { return false; }
  std::optional<std::vector<std::uint8_t>> waiting() { return link->try_recv_datagram(); }
};

struct ControlReader {
  std::shared_ptr<wire::Framed> control;
  Task<std::optional<State::ControlRead>> next() { co_return co_await wire::read_control(*control); }
  // A failed read or an empty one is the last, yet it is queued like any other, so next() can hand
  // it on.
  static bool last(const State::ControlRead& read) { return !read || !*read; }
  static std::optional<State::ControlRead> waiting() { return std::nullopt; }
};

struct StreamReader {
  std::shared_ptr<mq::binding::Link> link;
  Task<std::optional<std::unique_ptr<mq::binding::RecvStream>>> next() {
    auto stream = co_await link->accept_uni();
    if (!stream) co_return std::nullopt;
    co_return std::move(stream);
  }
  static bool last(const std::unique_ptr<mq::binding::RecvStream>&) { return false; }
  static std::optional<std::unique_ptr<mq::binding::RecvStream>> waiting() { return std::nullopt; }
};

struct RecordReader {
  // Points into State::parts, which the pump's own shared_ptr to State keeps alive.
  Rx<LoopMessage>* rx;
  Task<std::optional<LoopMessage>> next() { co_return co_await rx->recv(); }
  static bool last(const LoopMessage&) { return false; }
  std::optional<LoopMessage> waiting() { return rx->try_recv(); }
};

Task<void> tick_pump(std::shared_ptr<State> s) {
  auto deadline = Clock::now();
  for (;;) {
    s->tick_timer->expires_at(deadline);
    boost::system::error_code ec;
    co_await s->tick_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stopped) co_return;
    // A flag, not a count: ticks that next() has not yet taken merge into one with the newest
    // deadline.
    s->tick_due = true;
    s->tick_deadline = deadline;
    s->ready->notify();
    deadline = TickGrid::next(deadline, Clock::now());
  }
}

Task<void> grace_pump(std::shared_ptr<State> s, Clock::time_point at, std::uint64_t generation) {
  s->grace_timer->expires_at(at);
  boost::system::error_code ec;
  co_await s->grace_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The error code is not read: a wait cancelled by stop() or by a newer arm_grace() is recognised
  // by these two tests.
  if (s->stopped || generation != s->grace_generation) co_return;
  s->grace_due = true;
  s->ready->notify();
}

// A channel source of the inbox: a ready item, or whether it has ended.
template <class T>
bool ended(const Lookahead<T>& slot) {
  return slot.closed && slot.items.empty();
}

}  // namespace

ReceiveStep::ReceiveStep(const asio::any_io_executor& executor, Parts parts)
    : state_(std::make_shared<State>(std::move(parts))) {
  auto& s = *state_;
  // The inbox's own wakeup also serves the pumps, so the single wait in next() covers both.
  s.ready = s.parts.inbox->ready;
  // A bound of 0 would keep the pump waiting for room forever, as an empty queue would already
  // count as full.
  s.datagrams = lookahead<std::vector<std::uint8_t>>(executor, std::max<std::size_t>(1, s.parts.datagram_lookahead));
  s.control = lookahead<State::ControlRead>(executor, 1);
  s.streams = lookahead<std::unique_ptr<mq::binding::RecvStream>>(executor, 1);
  s.stream_records = lookahead<LoopMessage>(executor, 1);
  s.tick_timer = std::make_shared<asio::steady_timer>(executor);
  s.grace_timer = std::make_shared<asio::steady_timer>(executor);
  const auto& link = s.parts.binding->link();
  asio::co_spawn(executor, pump(state_, &s.datagrams, DatagramReader{link}), asio::detached);
  asio::co_spawn(executor, pump(state_, &s.control, ControlReader{s.parts.binding->control()}), asio::detached);
  asio::co_spawn(executor, pump(state_, &s.streams, StreamReader{link}), asio::detached);
  if (s.parts.stream_records) {
    asio::co_spawn(executor, pump(state_, &s.stream_records, RecordReader{&*s.parts.stream_records}), asio::detached);
  } else {
    s.stream_records.closed = true;
  }
  asio::co_spawn(executor, tick_pump(state_), asio::detached);
}

ReceiveStep::~ReceiveStep() { state_->stop(); }

void ReceiveStep::arm_grace(Clock::time_point at) {
  auto& s = *state_;
  s.grace_armed = true;
  s.grace_due = false;
  // Raised before the cancel, so the older coroutine finds itself out of date when it wakes, even
  // if its timer had already expired.
  const auto generation = ++s.grace_generation;
  s.grace_timer->cancel();
  asio::co_spawn(s.grace_timer->get_executor(), grace_pump(state_, at, generation), asio::detached);
}

std::uint64_t ReceiveStep::refused() const { return state_->intake.refused(); }

// Sources tested earlier win while they have something ready, voice ahead of all others. off
// leaves sources out of the search and out of the test for anything left; what they have queued
// stays there.
Task<ReceiveEvent> ReceiveStep::next(SourceMask off) {
  auto& s = *state_;
  auto& inbox = *s.parts.inbox;
  // After receive_budget events without a wait, one NotReady goes out, so the caller gets a chance
  // to let other work run.
  if (s.spent >= receive_budget) {
    s.spent = 0;
    co_return ReceiveEvent{ReceiveEvent::NotReady{}};
  }
  const auto on = [&off](Source source) { return !off.test(static_cast<std::size_t>(source)); };
  for (;;) {
    // Tells waiting from finished. It is complete only when no event was found, since a found
    // event stops the later live() calls, and that is the sole case that reads it.
    bool alive = false;
    // Marks a source that may still give something; returns whether it is on.
    const auto live = [&](Source source, bool source_ended) {
      if (!on(source) || source_ended) return false;
      alive = true;
      return true;
    };
    std::optional<ReceiveEvent> event;
    if (live(Source::Voice, ended(inbox.voice)) && inbox.voice.ready()) {
      event = ReceiveEvent{ReceiveEvent::Voice{inbox.voice.take()}};
    }
    if (!event && live(Source::Datagram, s.datagram_error_given)) {
      while (s.datagrams.ready()) {
        s.current = s.datagrams.take();
        auto plain = s.intake.open(s.current);
        if (!plain) continue;  // refused and counted: the next one, in this same call
        event = ReceiveEvent{ReceiveEvent::Datagram{*plain}};
        break;
      }
      // Reached only once the queued datagrams are used up, so the link's error follows the last
      // of them.
      if (!event && s.datagrams.closed) {
        s.datagram_error_given = true;
        event = ReceiveEvent{ReceiveEvent::Datagram{std::unexpected(s.link_error())}};
      }
    }
    if (!event && live(Source::Control, ended(s.control)) && s.control.ready()) {
      event = ReceiveEvent{ReceiveEvent::Control{s.control.take()}};
    }
    // With no grace armed the source counts as ended, and cannot by itself keep next() waiting.
    if (!event && live(Source::ErrorDeadline, !s.grace_armed) && s.grace_due) {
      s.grace_due = false;
      s.grace_armed = false;
      event = ReceiveEvent{ReceiveEvent::Grace{}};
    }
    if (!event && live(Source::Stream, s.stream_error_given)) {
      if (s.streams.ready()) {
        const auto& control = *s.parts.binding->control();
        IncomingStream incoming{s.streams.take(), control.sealed() ? control.receiving_seal() : nullptr};
        event = ReceiveEvent{ReceiveEvent::Stream{std::move(incoming)}};
      } else if (s.streams.closed) {
        s.stream_error_given = true;
        event = ReceiveEvent{ReceiveEvent::Stream{std::unexpected(s.link_error())}};
      }
    }
    if (!event && live(Source::StreamRecord, ended(s.stream_records)) && s.stream_records.ready()) {
      event = ReceiveEvent{ReceiveEvent::StreamRecord{s.stream_records.take()}};
    }
    if (!event && live(Source::Input, ended(inbox.input)) && inbox.input.ready()) {
      event = ReceiveEvent{ReceiveEvent::Input{inbox.input.take()}};
    }
    if (!event && live(Source::Model, ended(inbox.model)) && inbox.model.ready()) {
      event = ReceiveEvent{ReceiveEvent::Model{inbox.model.take()}};
    }
    if (!event && live(Source::Marks, ended(inbox.marks)) && inbox.marks.ready()) {
      event = ReceiveEvent{ReceiveEvent::Marks{inbox.marks.take()}};
    }
    if (!event && live(Source::FrameTiming, ended(inbox.frame_timing)) && inbox.frame_timing.ready()) {
      event = ReceiveEvent{ReceiveEvent::FrameTiming{inbox.frame_timing.take()}};
    }
    if (!event && live(Source::Recovery, ended(inbox.recovery)) && inbox.recovery.ready()) {
      event = ReceiveEvent{ReceiveEvent::Recovery{inbox.recovery.take()}};
    }
    if (!event && live(Source::Command, ended(inbox.commands)) && inbox.commands.ready()) {
      event = ReceiveEvent{ReceiveEvent::Command{inbox.commands.take()}};
    }
    // Tick never ends, so NothingLeft can come only when off includes it.
    if (!event && live(Source::Tick, false) && s.tick_due) {
      s.tick_due = false;
      event = ReceiveEvent{ReceiveEvent::Tick{*s.tick_deadline}};
    }
    if (event) {
      ++s.spent;
      co_return std::move(*event);
    }
    if (!alive) co_return ReceiveEvent{ReceiveEvent::NothingLeft{}};
    // A wait lets every other task run: the budget starts afresh.
    s.spent = 0;
    co_await s.ready->wait();
  }
}

}  // namespace brindlet_player::net
