// Moving the Model's records into the participants' slots, sending the slots, the
// answer barrier, lost outlets and the outlets summary.
#include "brindlet_host/model_service.hpp"

#include "log.hpp"

#include <fmt/format.h>

namespace brindlet_host {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;

// Moves the outcomes the program has queued into handed_outcomes_ and adds their number to
// handed_, the running total that route compares with done_ to decide whether an answer must wait.
// The source queue is cleared explicitly because moving from its elements leaves them in place.
// With nothing queued the program is not woken.
void ModelService::hand_over_outcomes() {
  bm::Outcomes& queued = program_->host_state().outcomes;
  if (queued.empty()) return;
  handed_ += queued.size();
  for (bm::Outcome& outcome : queued) handed_outcomes_.push_back(std::move(outcome));
  queued.clear();
  wake_program();
}

// Returns true only when the send failed and the outlet was lost just now. A slot without a track
// or sender, or with nothing queued, is left alone and gives false. After a failure the sender is
// dropped, so later calls skip this slot, and the loss waits in lost_outlets_ until poll reports
// it.
bool ModelService::send_slot(std::uint64_t session, OutletSlot& slot) {
  if (!slot.track || !slot.sender || slot.queue.empty()) return false;
  outlets_dirty_ = true;
  auto sent = slot.flush_records(clock_);
  if (sent) return false;
  slot.sender.reset();
  lost_outlets_.push_back(LostOutlet{SessionId{session}, *slot.track, std::move(sent.error())});
  return true;
}

void ModelService::route(std::uint64_t session, Participant& p, bm::ModelRecord record) {
  outlets_dirty_ = true;
  OutletSlot* slot = &p.state;
  if (record.get_if<bm::ModelRecord::Answer>() != nullptr) {
    slot = &p.commands;
    // An answer leaves only after the outcomes handed over before it were carried
    // out, and never ahead of an answer held earlier.
    if (program_waker_ && handed_ > done_) {
      // The answer is held under the current total: with handed_ at 5 and done_ at 3 it is stored
      // with 5, and release_due lets it go once done_ has reached 5.
      slot->held.emplace_back(handed_, std::move(record));
      return;
    }
    if (!slot->held.empty()) {
      // The mark 0 is due at any value of done_, so this answer waits for nothing but the ones in
      // front of it, which release_due takes strictly from the front.
      slot->held.emplace_back(0, std::move(record));
      return;
    }
  } else if (record.get_if<bm::ModelRecord::Fact>() != nullptr) {
    slot = &p.facts;
    // A fact for a participant without a facts outlet is dropped here, while state and command
    // records are queued even when their outlet is closed.
    if (!slot->has_outlet()) return;
  } else if (const auto* patch = record.get_if<bm::ModelRecord::Patch>()) {
    // `patch` points into `record`, so the domain and rev have to be noted before the record is
    // moved into the queue below.
    slot->revs.insert_or_assign(patch->domain, patch->rev);
    slot->revs_left = 15;
  } else if (const auto* snapshot = record.get_if<bm::ModelRecord::Snapshot>()) {
    slot->revs.insert_or_assign(snapshot->domain, snapshot->rev);
    slot->revs_left = 15;
  }
  enqueue(session, *slot, std::move(record));
  if (send_slot(session, *slot)) wake_program();
}

// Drops from the front, so a slot that cannot send keeps its newest queue_limit records. The
// warning gives the size before the drop.
void ModelService::enqueue(std::uint64_t session, OutletSlot& slot, bm::ModelRecord record) {
  outlets_dirty_ = true;
  slot.queue.push_back(std::move(record));
  if (slot.queue.size() > OutletSlot::queue_limit) {
    log::warn("model", fmt::format("s{}: {} model messages waiting, the oldest dropped", session, slot.queue.size()));
    while (slot.queue.size() > OutletSlot::queue_limit) slot.queue.pop_front();
  }
}

// The outcomes must be handed over before the outbox is routed: route holds an answer by comparing
// handed_ with done_, and with the old total an answer could leave ahead of outcomes queued before
// it. Records for participants who are no longer known are discarded.
void ModelService::flush() {
  hand_over_outcomes();
  std::vector<bm::Outgoing> out = model().take_outbox();
  for (bm::Outgoing& outgoing : out) {
    const auto key = sessions_by_id_.find(outgoing.participant);
    if (key == sessions_by_id_.end()) continue;
    const auto it = participants_.find(key->second);
    if (it == participants_.end()) continue;
    route(key->second, it->second, std::move(outgoing.record));
  }
  note_outlets();
}

// The results of send_slot are ignored because a loss is already noted in lost_outlets_, which
// poll empties right after this call.
void ModelService::send_all() {
  for (auto& [session, p] : participants_) {
    send_slot(session, p.state);
    send_slot(session, p.commands);
    send_slot(session, p.facts);
  }
  note_outlets();
}

// Frees the held answers that done_ has caught up with. With marks 4, 0, 6 and done_ at 5, the
// first two move to the queue and the third stays. The scan stops at the first mark that is not
// due, which keeps the answers in order.
void ModelService::release_due() {
  bool lost = false;
  for (auto& [session, p] : participants_) {
    auto& held = p.commands.held;
    if (held.empty() || held.front().first > done_) continue;
    outlets_dirty_ = true;
    while (!held.empty() && held.front().first <= done_) {
      p.commands.queue.push_back(std::move(held.front().second));
      held.pop_front();
    }
    // send_slot stands on the left of the `||` so that it still runs for this participant after an
    // earlier one lost its outlet.
    lost = send_slot(session, p.commands) || lost;
  }
  if (lost) wake_program();
  note_outlets();
}

void ModelService::poll(std::vector<bp::FamilyEvent>& events) {
  std::lock_guard lock(mutex_);
  send_all();
  std::vector<LostOutlet> lost = std::exchange(lost_outlets_, {});
  for (LostOutlet& outlet : lost) {
    // Logged before the event is built, since that moves the error text out; the session and track
    // are only copied and still serve the loop below.
    log::warn("host",
              fmt::format("s{} lost its {} outlet: {}", outlet.session.value, outlet.track.text(), outlet.error));
    events.emplace_back(bp::family_event::SubscriberLost{outlet.session, outlet.track, std::move(outlet.error)});
  }
  // The pipeline ends a lost subscription without closing it here. A participant left
  // with no model outlet at all would never see a close again: it goes now, as it
  // would had its last model track closed, instead of queueing for nobody forever.
  for (const LostOutlet& outlet : lost) {
    // Looked up afresh for each outlet, because one session can have lost several and the first
    // may already have removed the participant. A facts outlet alone does not keep a participant.
    const auto it = participants_.find(outlet.session.value);
    if (it != participants_.end() && !it->second.state.has_outlet() && !it->second.commands.has_outlet()) remove(it);
  }
}

// The third number differs by slot: for state it is the `full` counter, for commands the number of
// held answers. The revs are those route noted on the state slot.
std::string ModelService::outlets_summary() const {
  std::string line;
  for (const auto& [session, p] : participants_) {
    if (!line.empty()) line += "; ";
    std::string revs = "{";
    for (const auto& [domain, rev] : p.state.revs) {
      if (revs.size() > 1) revs += ", ";
      fmt::format_to(std::back_inserter(revs), "\"{}\": {}", domain, rev);
    }
    revs += "}";
    fmt::format_to(std::back_inserter(line),
                   "s{} state {}/{}/{}{} commands {}/{}/{}{} revs {} resubscribed {} tracks closed {}", session,
                   p.state.sent, p.state.queue.size(), p.state.full, p.state.has_outlet() ? "" : " (closed)",
                   p.commands.sent, p.commands.queue.size(), p.commands.held.size(),
                   p.commands.has_outlet() ? "" : " (closed)", revs, p.state.resubscribed, p.tracks_closed);
  }
  return line;
}

// Takes no lock: the loaded shared pointer keeps its string alive until the copy is made, even if
// note_outlets stores a new one meanwhile. A string must have been stored before the first call.
std::string ModelService::outlets_text() const { return *outlets_line_.load(std::memory_order_acquire); }

// Publishes a new string instead of changing the old one, so a concurrent outlets_text keeps
// reading a complete line. The dirty flag saves the rebuild when nothing has changed.
void ModelService::note_outlets() {
  if (!outlets_dirty_) return;
  outlets_dirty_ = false;
  outlets_line_.store(std::make_shared<const std::string>(outlets_summary()), std::memory_order_release);
}

}  // namespace brindlet_host
