// How the hub moves marks between persons: relaying to peers, the observer and the
// record sink; syncing a newcomer; queueing under back-pressure; refusals,
// pointers, ended strokes and rewind replays.
#include <algorithm>
#include <utility>

#include "brindlet_marks/hub.hpp"

namespace brindlet_marks {
namespace {

// Moves marks from one person to the others: publish encodes a message once, queues the shared
// body for the peers, sends what their outlets accept, then hands the message to the observer and
// the record sink. Marks wait in a queue per peer under back-pressure, while pointers go straight
// to their own outlet. The known bits of a peer track which chips it has been given, so a slot's
// name and colour go ahead of its first mark. queue_to and sync_peer only fill the queue, so a
// send_to or send_all must follow them.
constexpr std::string_view marks_track = "marks";

using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

Body encode_shared(const MarkMessage& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(message.encode());
}

/// The slot whose chip must precede `message`: a stroke's, or a one-slot clear's.
std::optional<std::uint8_t> chip_slot(const MarkMessage& message) {
  if (const auto* s = std::get_if<Stroke>(&message.value)) return s->slot;
  if (const auto* c = std::get_if<Clear>(&message.value); c && !c->all) return c->slot;
  // Chips and refusals need no chip ahead of them, and neither does a clear of all, since it is
  // not tied to one person's slot.
  return std::nullopt;
}

}  // namespace

// Ends the marks track of one peer and leaves its pointers outlet alone. The failure is noted
// before the reset because it takes the track from the outlet. The queue and queued_bytes are
// emptied together, as the count must equal the sum of the queued body sizes.
void MarksHub::fail_marks(SessionId key, MarkPeer& peer, std::string text) {
  if (peer.marks_outlet) failures.push_back(PeerFailure{peer.marks_outlet->track, key, std::move(text)});
  peer.marks_outlet.reset();
  peer.queue.clear();
  peer.queued_bytes = 0;
}

bool MarksHub::push_frame(SessionId key, MarkPeer& peer, QueuedFrame frame) {
  if (!peer.marks_outlet) return false;
  const std::uint64_t size = frame.body->size();
  // A frame that lands exactly on the bound still fits. One byte more fails the peer's whole marks
  // track instead of dropping this frame, so false means the outlet is gone.
  if (peer.queued_bytes + size > peer_queue_bytes) {
    fail_marks(key, peer, std::string(queue_over_bound_text));
    return false;
  }
  peer.queued_bytes += size;
  peer.queue.push_back(std::move(frame));
  return true;
}

bool MarksHub::push_message(SessionId key, MarkPeer& peer, const MarkMessage& message, std::uint64_t time) {
  // A time of 0 is raised to 1, so a queued frame never carries time 0.
  return push_frame(key, peer, QueuedFrame{encode_shared(message), std::max<std::uint64_t>(time, 1), message.kind()});
}

// Queues one message behind the chip it depends on. The body comes already encoded, so peers share
// one buffer, and each queued frame keeps it alive until it is sent or discarded.
void MarksHub::queue_encoded(SessionId key, MarkPeer& peer, const MarkMessage& message, const Body& body) {
  if (!peer.marks_outlet) return;
  if (const auto slot = chip_slot(message); slot && !peer.known.test(*slot)) {
    peer.known.set(*slot);
    if (const auto chip = chip_for(*slot)) {
      // A failed push has closed the outlet and emptied the queue, so the message itself has
      // nowhere to go.
      if (!push_message(key, peer, *chip, now())) return;
    }
  }
  std::uint64_t time = 0;
  if (const auto* s = std::get_if<Stroke>(&message.value)) {
    time = s->start;
    // Above the lower bound only middle pieces are dropped. First and last pieces still go in,
    // because a receiver needs them to start a stroke over and to finish it for fading.
    if (!s->first && !s->last && peer.queued_bytes + body->size() > droppable_queue_bytes) {
      ++counters.queue_full_drops;
      return;
    }
  } else if (const auto* c = std::get_if<Clear>(&message.value)) {
    time = c->time;
  } else {
    time = now();
  }
  push_frame(key, peer, QueuedFrame{body, std::max<std::uint64_t>(time, 1), message.kind()});
}

void MarksHub::queue_to(SessionId session, const MarkMessage& message) {
  const auto peer = peers.find(session);
  if (peer == peers.end() || !peer->second.marks_outlet) return;
  queue_encoded(session, peer->second, message, encode_shared(message));
}

void MarksHub::send_to(SessionId session) {
  const auto found = peers.find(session);
  if (found == peers.end()) return;
  MarkPeer& peer = found->second;
  // The outlet is tested on each round because fail_marks resets it inside the loop, which also
  // ends the loop.
  while (peer.marks_outlet && !peer.queue.empty()) {
    const QueuedFrame& frame = peer.queue.front();
    const brindlet_pipeline::TrackRecord record{.body = *frame.body, .time_us = frame.time, .kind = frame.kind, .flags = 0};
    const auto sent = peer.marks_outlet->sender->send(record);
    if (sent) {
      // The size is subtracted before the pop, since frame refers to the queue's front element and
      // dangles afterwards.
      peer.queued_bytes -= frame.body->size();
      peer.queue.pop_front();
    } else if (sent.error().kind == brindlet_pipeline::OutletError::Kind::QueueFull) {
      // The refused frame stays at the front, so order is kept and the next send_to starts with
      // it.
      if (waker) waker();
      return;
    } else {
      fail_marks(session, peer, sent.error().display());
    }
  }
}

void MarksHub::send_all() {
  for (auto& [key, peer] : peers) send_to(key);
}

void MarksHub::tell_observer_chip(std::uint8_t slot) {
  if (!observer) return;
  auto chip = chip_for(slot);
  if (!chip) return;
  // The observer sees marks as the owner does, so only the owner's chip is marked as its own.
  chip->mine = chip->person == owner_person;
  observer_known.set(slot);
  observer->message(*chip);
}

void MarksHub::publish(const MarkMessage& message, bool skip_sender, SessionId sender) {
  const Body body = encode_shared(message);
  for (auto& [key, peer] : peers) {
    if (!(skip_sender && key == sender)) queue_encoded(key, peer, message, body);
  }
  // Sending is a second pass, after the message has been queued for all receiving peers.
  for (auto& [key, peer] : peers) {
    if (!(skip_sender && key == sender)) send_to(key);
  }
  if (observer) {
    if (const auto slot = chip_slot(message); slot && !observer_known.test(*slot)) tell_observer_chip(*slot);
    observer->message(message);
  }
  if (record_sink) {
    // Strokes and clears with a time of 0 are not recorded. Chips and refusals are not recorded
    // either; a replay gets its chips from queue_encoded.
    if (const auto* s = std::get_if<Stroke>(&message.value); s && s->start != 0) {
      record_sink->record(marks_track, 1, s->start, *body);
    } else if (const auto* c = std::get_if<Clear>(&message.value); c && c->time != 0) {
      record_sink->record(marks_track, 2, c->time, *body);
    }
  }
}

void MarksHub::set_person(std::string_view person, std::string_view name, std::string_view display_name) {
  const std::string_view label = first_word(display_name);
  MarkPerson& entry = slot_for(person, name);
  if (entry.label == label) return;
  entry.label = std::string(label);
  const std::uint8_t slot = entry.slot;
  for (auto& [key, peer] : peers) {
    // Peers that have not been given this slot's chip are skipped; they get the new label with the
    // first mark or pointer of the slot.
    if (!peer.known.test(slot) || !peer.marks_outlet) continue;
    auto chip = chip_for(slot);
    chip->mine = peer.person == person;
    push_message(key, peer, *chip, now());
    send_to(key);
  }
  observer_known.reset(slot);
  tell_observer_chip(slot);
}

void MarksHub::set_settings(const MarksSettings& next) {
  // Compared before write_settings overwrites the old value. Chips go out again only for a new
  // keep time, not for other settings.
  const bool keep_changed = next.keep_ms != settings.keep_ms;
  if (write_settings(next) && keep_changed) resend_own_chips();
}

bool MarksHub::write_settings(const MarksSettings& next) {
  if (next == settings) return false;
  settings = next;
  if (observer) observer->settings(settings);
  return true;
}

void MarksHub::resend_own_chips() {
  for (auto& [key, peer] : peers) {
    if (!peer.marks_outlet || !peer.person) continue;
    const auto person = persons.find(*peer.person);
    if (person == persons.end()) continue;
    auto chip = chip_for(person->second.slot);
    // Each peer gets its own person's chip, marked as its own, because a view takes its own keep
    // time from the chip with that mark.
    chip->mine = true;
    peer.known.set(chip->slot);
    push_message(key, peer, *chip, now());
    send_to(key);
  }
  if (const auto owner = persons.find(owner_person); owner != persons.end()) tell_observer_chip(owner->second.slot);
}

bool MarksHub::frames_waiting() const noexcept {
  return std::ranges::any_of(peers, [](const auto& p) { return p.second.marks_outlet && !p.second.queue.empty(); });
}

void MarksHub::accept_stroke(StrokePiece piece, SessionId sender) {
  counters.points_forwarded += piece.points.size();
  // The history takes the piece first, since the move in the next step leaves its points empty.
  add_stroke(piece);
  publish(MarkMessage(std::move(piece)), true, sender);
}

void MarksHub::sync_peer(SessionId session, bool with_history) {
  const auto found = peers.find(session);
  if (found == peers.end()) return;
  MarkPeer& peer = found->second;
  if (peer.marks_outlet && peer.person) {
    if (const auto person = persons.find(*peer.person); person != persons.end()) {
      const std::uint8_t slot = person->second.slot;
      // Set here so that queue_encoded does not later put a second chip, without the own mark,
      // ahead of this person's strokes.
      peer.known.set(slot);
      auto chip = chip_for(slot);
      chip->mine = true;
      push_message(session, peer, *chip, 1);
    }
  }
  if (!with_history) return;
  const std::uint64_t t = now();
  for (const HistoryStroke& stroke : history) {
    if (expired(stroke, t)) continue;
    for (const StrokePiece& piece : stroke.pieces) queue_to(session, MarkMessage(piece));
  }
}

void MarksHub::refuse(SessionId session, std::uint32_t stroke_id, std::string_view code) {
  ++counters.refusals_sent;
  const auto found = peers.find(session);
  if (found == peers.end()) return;
  MarkPeer& peer = found->second;
  // Id 0 stands for no particular stroke and is not remembered. For other ids the oldest are
  // forgotten once the list exceeds refused_memory.
  if (stroke_id != 0) {
    peer.refused.push_back(stroke_id);
    while (peer.refused.size() > refused_memory) peer.refused.pop_front();
  }
  if (peer.marks_outlet) push_message(session, peer, Refused{std::string(code), stroke_id}, now());
  send_to(session);
}

// Drops the strokes from the history before telling the others, so a later sync_peer does not
// bring them back. An unknown person clears nothing.
void MarksHub::clear(std::string_view person, bool all, std::uint64_t time, bool skip_sender, SessionId sender) {
  const auto found = persons.find(person);
  if (found == persons.end()) return;
  const std::uint8_t slot = found->second.slot;
  std::erase_if(history, [&](const HistoryStroke& s) { return all || s.slot == slot; });
  recount_history();
  publish(Clear{time, slot, all}, skip_sender, sender);
}

void MarksHub::relay_pointer(bool from_viewer, SessionId session, const PointerMessage& pointer, std::uint64_t now_us) {
  ++counters.pointers_received;
  std::string who(owner_person);
  if (from_viewer) {
    const auto pp = peer_person(session);
    if (!pp || pp->right != MarkRight::may_draw) {
      ++counters.pointers_refused;
      return;
    }
    who = pp->person;
  }
  const auto found = persons.find(who);
  if (found == persons.end()) return;
  MarkPerson& person = found->second;
  // Bit 0 skips the budget entirely: the test short-circuits and no token is taken.
  if ((pointer.flags & 1) == 0 && !person.pointer.take(1, now_us)) {
    ++counters.pointers_refused;
    return;
  }
  // The slot comes from the hub's own table, not from the sender, and only flag bits 0 and 1 pass:
  // flags 7 become 3.
  const PointerMessage relayed{.slot = person.slot,
                               .flags = static_cast<std::uint8_t>(pointer.flags & 3),
                               .x = pointer.x,
                               .y = pointer.y,
                               .time = viewer_time(pointer.time, now_us)};
  const auto body = relayed.encode();
  for (auto& [key, peer] : peers) {
    if (from_viewer && key == session) continue;
    // The chip travels on the marks outlet, as a pointer body carries only a slot. Without that
    // outlet the known bit stays clear.
    if (!peer.known.test(relayed.slot) && peer.marks_outlet) {
      peer.known.set(relayed.slot);
      if (const auto chip = chip_for(relayed.slot)) push_message(key, peer, *chip, now_us);
      send_to(key);
    }
    if (!peer.pointers_outlet) continue;
    const auto sent =
        peer.pointers_outlet->sender->send({.body = body, .time_us = relayed.time, .kind = 1, .flags = 0});
    // A full outlet just loses this position, with no queue and no retry. Other errors close the
    // pointers outlet while marks go on.
    if (!sent && sent.error().kind != brindlet_pipeline::OutletError::Kind::QueueFull) {
      failures.push_back(PeerFailure{peer.pointers_outlet->track, key, sent.error().display()});
      peer.pointers_outlet.reset();
    }
  }
  if (observer) {
    if (!observer_known.test(relayed.slot)) tell_observer_chip(relayed.slot);
    observer->pointer(relayed.time, relayed.x, relayed.y, relayed.slot, relayed.flags & 1, (relayed.flags >> 1) & 1);
  }
}

// Finishes the strokes a peer left open by publishing an empty last piece for each. The open list
// is swapped out first, so a second call finds nothing to end.
void MarksHub::end_peer_strokes(SessionId key, MarkPeer& peer, std::uint64_t time) {
  const auto open = std::exchange(peer.open, {});
  std::optional<std::uint8_t> person_slot;
  if (peer.person) {
    if (const auto p = persons.find(*peer.person); p != persons.end()) person_slot = p->second.slot;
  }
  for (const auto& [own, host_id] : open) {
    std::optional<std::uint8_t> slot = person_slot;
    if (!slot) {
      // The person lost its slot meanwhile: the stroke still ends under the slot it was drawn with.
      const auto kept = std::ranges::find(history, host_id, &HistoryStroke::id);
      if (kept == history.end()) continue;
      slot = kept->slot;
    }
    // The start is at least 1, as publish would not record a piece with start 0.
    StrokePiece piece{.points = {},
                      .start = std::max<std::uint64_t>(time, 1),
                      .id = host_id,
                      .keep_ms = settings.keep_ms,
                      .first = false,
                      .last = true,
                      .slot = *slot};
    add_stroke(piece);
    publish(MarkMessage(std::move(piece)), true, key);
  }
}

void MarksHub::end_open_strokes(std::string_view person, std::uint64_t time) {
  // A person may be connected through several sessions, so the search does not stop at the first
  // match.
  for (auto& [key, peer] : peers) {
    if (peer.person == person) end_peer_strokes(key, peer, time);
  }
  if (person == owner_person) owner_open.clear();
}

void MarksHub::remove_peer(SessionId session, std::uint64_t time) {
  const auto found = peers.find(session);
  if (found == peers.end()) return;
  // Must come before the erase, as it reads the peer's person and open strokes.
  end_peer_strokes(session, found->second, time);
  peers.erase(session);
}

void MarksHub::replay_rewind(SessionId session, std::uint64_t from, std::uint64_t to) {
  if (!record_sink) return;
  std::vector<MarkMessage> kept;
  record_sink->records_between(marks_track, from, to,
                               [&](std::uint64_t, std::uint8_t kind, std::span<const std::uint8_t> body) {
                                 // Bodies that do not decode are skipped. Messages are gathered
                                 // first and queued once the sink has finished its pass, for this
                                 // session alone.
                                 if (auto m = MarkMessage::decode(kind, body)) kept.push_back(std::move(*m));
                               });
  for (const MarkMessage& m : kept) queue_to(session, m);
  send_to(session);
}

}  // namespace brindlet_marks
