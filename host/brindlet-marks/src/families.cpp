// The `marks` and `pointers` track families over the hub.
#include "brindlet_marks/families.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brindlet_marks {
namespace bp = brindlet_pipeline;

namespace {

// Connects two record-carrying track families to one shared hub. Opening a track gives the hub a
// sender for the session, incoming records are decoded before they may change hub state, and
// polling turns the hub's stored failures into events. Hub access goes through `hub_->with`, and
// the helpers that take a `MarksHub&` run inside that callback. A viewer's stroke is checked for
// person, earlier refusal, right and budgets in that order, then reissued under an id, slot and
// keep time that the hub chooses.
constexpr std::string_view marks_family = "marks";
constexpr std::string_view pointers_family = "pointers";

/// The outlet's records sender, or the open's refusal (the outlet is dropped either way).
std::expected<std::unique_ptr<bp::RecordsSender>, bp::Refusal> take_sender(const bp::TrackName& track,
                                                                           bp::Outlet& outlet) {
  auto sender = outlet.take_records();
  if (!sender) return std::unexpected(bp::Refusal{"bad_outlet", "marks need a records outlet", {}});
  // A variant is refused even with a good outlet; the sender just taken is then destroyed on
  // return.
  if (track.variant()) {
    return std::unexpected(bp::Refusal{"unknown_track", fmt::format("{} has no variants", track.text()), {}});
  }
  return sender;
}

bp::Refusal malformed(const MarkWireError& error) { return bp::Refusal{"malformed", error.message(), {}}; }

/// Moves the hub's failures of `family` into `events`; the other family's stay.
void report_failures(MarksHub& hub, std::string_view family, std::vector<bp::FamilyEvent>& events) {
  auto& failures = hub.failures;
  // The partition moves this family's failures to the back and returns that tail, both groups
  // keeping their order. The family is the text before the first dot; without a dot, `find` gives
  // npos and the whole name is compared.
  const auto mine = std::ranges::stable_partition(failures, [&](const PeerFailure& f) {
    return std::string_view(f.track).substr(0, f.track.find('.')) != family;
  });
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    // A track name that does not parse yields no event, yet its failure is still erased below.
    if (auto name = bp::TrackName::parse(it->track)) {
      events.emplace_back(bp::family_event::Failed{*name, {it->session}, std::move(it->error)});
    }
  }
  failures.erase(mine.begin(), mine.end());
}

void forget_refused(MarkPeer& peer, std::uint32_t id) {
  if (const auto at = std::ranges::find(peer.refused, id); at != peer.refused.end()) peer.refused.erase(at);
}

void accept_clear(MarksHub& hub, bp::SessionId session, const Clear& clear, std::uint64_t now) {
  // A session without a person, or one that may not draw, is ignored without a refusal.
  const auto who = hub.peer_person(session);
  if (!who || who->right != MarkRight::may_draw) return;
  // Only the host's own user clears everyone's marks; anyone else clears their own.
  const bool all = clear.all && who->person == owner_person;
  hub.clear(who->person, all, viewer_time(clear.time, now), true, session);
}

// The viewer's own id leads to the host id through `peer.open`, so two sessions may use the same
// id without their strokes mixing.
void accept_piece(MarksHub& hub, bp::SessionId session, Stroke& s, std::uint64_t now) {
  // Counted before the checks, so the total includes points of pieces that are dropped later.
  hub.counters.points_received += s.points.size();
  const std::uint32_t own = s.id;
  const auto who = hub.peer_person(session);
  if (!who) {
    // Told on the first piece alone; otherwise the rest of the stroke would bring a refusal per
    // piece.
    if (s.first) hub.refuse(session, own, "point_and_draw_off");
    ++hub.counters.pieces_dropped;
    return;
  }
  MarkPeer& peer = hub.peer_entry(session);
  if (std::ranges::find(peer.refused, own) != peer.refused.end()) {
    // The viewer already knows; the rest of the stroke goes nowhere.
    ++hub.counters.pieces_dropped;
    // The stroke is over, so a new one may use the id again.
    if (s.last) forget_refused(peer, own);
    return;
  }
  if (who->right != MarkRight::may_draw) {
    ++hub.counters.pieces_dropped;
    // `refuse` remembers the id, which sends the stroke's later pieces into the branch above. If
    // this piece is also the last, none follow and the id is forgotten at once.
    hub.refuse(session, own, who->right == MarkRight::squad ? "not_for_squad" : "point_and_draw_off");
    if (s.last) forget_refused(hub.peer_entry(session), own);
    return;
  }
  // No check of `find` is needed: `peer_person` has just found this key in `persons`.
  MarkPerson& person = hub.persons.find(who->person)->second;
  std::uint32_t host_id = 0;
  bool fresh = false;
  if (const auto open = peer.open.find(own); open != peer.open.end()) {
    host_id = open->second;
  } else {
    // Eight strokes may be open at once; a ninth is refused. The size test comes first, so that
    // refusal spends no stroke token.
    if (peer.open.size() > 7 || !person.strokes.take(1, now)) {
      ++hub.counters.budget_refusals;
      hub.refuse(session, own, "over_budget");
      return;
    }
    // Whether a piece counts as first depends on the id being new here, not on the viewer's own
    // flag.
    fresh = true;
    host_id = hub.take_stroke_id();
    peer.open.emplace(own, host_id);
  }
  const std::uint8_t slot = person.slot;
  // The cost is the number of points, so an empty piece costs 0 and passes. A refused take spends
  // no point tokens.
  if (!person.points.take(static_cast<double>(s.points.size()), now)) {
    // The stroke ends here for everyone else; its later pieces are dropped.
    ++hub.counters.budget_refusals;
    peer.open.erase(own);
    hub.accept_stroke(Stroke{.points = {},
                             .start = std::max<std::uint64_t>(now, 1),
                             .id = host_id,
                             .keep_ms = hub.settings.keep_ms,
                             .first = false,
                             .last = true,
                             .slot = slot},
                      session);
    hub.refuse(session, own, "over_budget");
    return;
  }
  // `host_id` is a copy and outlives this erase; the viewer's id is free for another stroke.
  if (s.last) peer.open.erase(own);
  // Slot and keep time come from the hub, so a viewer cannot draw under someone else's slot.
  hub.accept_stroke(Stroke{.points = std::move(s.points),
                           .start = viewer_time(s.start, now),
                           .id = host_id,
                           .keep_ms = hub.settings.keep_ms,
                           .first = fresh,
                           .last = s.last,
                           .slot = slot},
                    session);
}

}  // namespace

std::expected<bp::TrackMedia, bp::Refusal> MarksFamily::open(const bp::SessionRights& rights,
                                                             const bp::TrackName& track, bp::Outlet outlet) {
  // Taken before the hub is touched, so a refused open leaves an existing outlet as it was.
  auto sender = take_sender(track, outlet);
  if (!sender) return std::unexpected(std::move(sender.error()));
  hub_->with([&](MarksHub& hub) {
    MarkPeer& peer = hub.peer_entry(rights.session);
    peer.marks_outlet = PeerOutlet{std::move(*sender), std::string(track.text())};
    // A new outlet starts from nothing: chips must be sent again and frames waiting for the old
    // one are dropped. `queued_bytes` counts the queue's bytes, so the two are reset together.
    peer.known.reset();
    peer.queue.clear();
    peer.queued_bytes = 0;
    hub.sync_peer(rights.session, true);
    hub.send_to(rights.session);
  });
  return bp::TrackMedia{bp::RecordsMedia{bp::infos::marks.schema_version}};
}

// The peer entry stays with its person and open strokes; just the outlet and waiting frames go.
// `find` avoids creating an entry for an unknown session.
void MarksFamily::close(bp::SessionId session, const bp::TrackName&) {
  hub_->with([&](MarksHub& hub) {
    const auto found = hub.peers.find(session);
    if (found == hub.peers.end()) return;
    found->second.marks_outlet.reset();
    found->second.queue.clear();
    found->second.queued_bytes = 0;
  });
}

std::expected<void, bp::Refusal> MarksFamily::accept_records(bp::SessionId session, const bp::TrackName&,
                                                             const bp::TrackRecord& record) {
  auto message = MarkMessage::decode(record.kind, record.body);
  if (!message) {
    // A record of an unknown kind is accepted without effect, while other decoding errors refuse
    // the record.
    if (message.error().kind == MarkWireError::Kind::UnknownKind) return {};
    return std::unexpected(malformed(message.error()));
  }
  hub_->with([&](MarksHub& hub) {
    const std::uint64_t now = hub.now();
    if (auto* stroke = std::get_if<Stroke>(&message->value)) {
      accept_piece(hub, session, *stroke, now);
    } else if (const auto* clear = std::get_if<Clear>(&message->value)) {
      accept_clear(hub, session, *clear, now);
    }
    // Chips and refusals are the host's alone to make: one from a viewer means nothing.
  });
  return {};
}

void MarksFamily::poll(std::vector<bp::FamilyEvent>& events) {
  hub_->with([&](MarksHub& hub) {
    // Sending comes first so that failures it raises are reported in the same poll.
    hub.send_all();
    report_failures(hub, marks_family, events);
  });
}

std::expected<bp::TrackMedia, bp::Refusal> PointersFamily::open(const bp::SessionRights& rights,
                                                                const bp::TrackName& track, bp::Outlet outlet) {
  auto sender = take_sender(track, outlet);
  if (!sender) return std::unexpected(std::move(sender.error()));
  hub_->with([&](MarksHub& hub) {
    // Unlike the marks track, nothing is synced here: a new pointers outlet just receives the
    // pointers relayed from now on.
    hub.peer_entry(rights.session).pointers_outlet = PeerOutlet{std::move(*sender), std::string(track.text())};
  });
  return bp::TrackMedia{bp::RecordsMedia{bp::infos::pointers.schema_version}};
}

void PointersFamily::close(bp::SessionId session, const bp::TrackName&) {
  hub_->with([&](MarksHub& hub) {
    if (const auto found = hub.peers.find(session); found != hub.peers.end()) found->second.pointers_outlet.reset();
  });
}

std::expected<void, bp::Refusal> PointersFamily::accept_records(bp::SessionId session, const bp::TrackName&,
                                                                const bp::TrackRecord& record) {
  // Other kinds are accepted and ignored before their body is decoded.
  if (record.kind != 1) return {};
  const auto pointer = PointerMessage::decode(record.body);
  if (!pointer) return std::unexpected(malformed(pointer.error()));
  hub_->with([&](MarksHub& hub) { hub.relay_pointer(true, session, *pointer, hub.now()); });
  return {};
}

void PointersFamily::poll(std::vector<bp::FamilyEvent>& events) {
  hub_->with([&](MarksHub& hub) { report_failures(hub, pointers_family, events); });
}

}  // namespace brindlet_marks
