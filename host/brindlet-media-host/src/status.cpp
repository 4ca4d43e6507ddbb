/*
 * Turns events drained from the track table into JSON status objects and hands them on.
 * publish_track_events polls and drains the table, and deliver_track_events then walks the drained
 * list: holds-back events are noted in the budget, and every event that has a status goes as text
 * to the status subscribers and as an object to the sink. to_status picks the object's shape and
 * leaves family events to family_status. The subscriber map and its list of failures are shared
 * state, changed here only under the subscribers' mutex.
 */
#include "brindlet_media_host/status.hpp"

#include "brindlet_media_host/settings.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_pipeline/runner_events.hpp"

namespace brindlet_media_host {

namespace bp = brindlet_pipeline;
namespace te = bp::track_event;
namespace fe = bp::family_event;

namespace {

// The object grows with what the event holds: without pipeline details it is just event and track,
// and a kind other than the two handled below adds only the pipeline's name.
StatusObject track_status(const fe::Pipeline& p) {
  StatusObject o = StatusObject::object();
  o["event"] = "pipeline";
  o["track"] = std::string(p.track.text());
  if (!p.event) return o;
  o["pipeline"] = p.event->pipeline;
  if (const auto* removed = std::get_if<bp::PipelineEventKind::OutletRemoved>(&p.event->kind.value)) {
    o["cause"] = removed->cause;
    o["removed"] = removed->key;
  } else if (const auto* t = std::get_if<bp::PipelineEventKind::Transition>(&p.event->kind.value)) {
    o["from"] = std::string(bp::state_name(t->from));
    o["generation"] = p.event->generation;
    o["reason"] = bp::cause_text(t->reason);
    o["to"] = std::string(bp::state_name(t->to));
  }
  return o;
}

// An empty result means there is no status to send, and deliver_track_events then skips the event
// for subscribers and sink alike.
std::optional<StatusObject> family_status(const bp::FamilyEvent& event) {
  if (const auto* p = std::get_if<fe::Pipeline>(&event)) return track_status(*p);
  if (const auto* h = std::get_if<fe::HoldsBack>(&event)) {
    return StatusObject{{"event", "holds_back"}, {"session", h->session.value}, {"track", std::string(h->track.text())}};
  }
  if (const auto* f = std::get_if<fe::Failed>(&event)) {
    std::vector<std::uint64_t> sessions;
    for (bp::SessionId s : f->sessions) sessions.push_back(s.value);
    return StatusObject{{"event", "track_failed"}, {"reason", f->reason}, {"sessions", sessions},
                        {"track", std::string(f->track.text())}};
  }
  return std::nullopt;  // SubscriberLost: the table's own Unsubscribed event tells it
}

}  // namespace

// Tries the event's alternatives one after another; each branch builds a flat object whose "event"
// key tells a reader which other keys to expect.
std::optional<StatusObject> to_status(const bp::TrackEvent& event) {
  if (const auto* s = std::get_if<te::Session>(&event)) {
    return StatusObject{{"event", "session"},
                        {"from", std::string(bp::phase_name(s->transition.from))},
                        {"reason", bp::debug_text(s->transition.reason)},
                        {"session", s->session.value},
                        {"to", std::string(bp::phase_name(s->transition.to))}};
  }
  if (const auto* s = std::get_if<te::Subscribed>(&event)) {
    return StatusObject{
        {"event", "track"}, {"session", s->session.value}, {"subscribed", true}, {"track", std::string(s->track.text())}};
  }
  // Shares the event name "track" with the branch above; "subscribed" tells the two apart, and
  // only the false form has a cause.
  if (const auto* u = std::get_if<te::Unsubscribed>(&event)) {
    return StatusObject{{"cause", u->cause},
                        {"event", "track"},
                        {"session", u->session.value},
                        {"subscribed", false},
                        {"track", std::string(u->track.text())}};
  }
  if (const auto* r = std::get_if<te::RightsChanged>(&event)) {
    return StatusObject{{"event", "rights"}, {"role", std::string(bp::role_name(r->role))}, {"session", r->session.value}};
  }
  if (const auto* r = std::get_if<te::Refused>(&event)) {
    StatusObject o{{"code", std::string(r->refusal.code)},
                   {"event", "refused"},
                   {"message", r->refusal.message},
                   {"session", r->session.value}};
    // The key is present even when the refusal names no track; its value is then null.
    o["track"] = r->track ? StatusObject(std::string(r->track->text())) : StatusObject(nullptr);
    return o;
  }
  // Relies on Track being the one alternative left. A new alternative without its own branch above
  // would make this std::get throw std::bad_variant_access.
  return family_status(std::get<te::Track>(event).event);
}

namespace {

void send_to_subscribers(StatusSubscribers& subs, const std::string& text, std::uint64_t stamp) {
  // The record only views the text, so the caller's string has to stay alive until the loop is
  // done.
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const bp::TrackRecord record{body, stamp, 1, 0};
  // Held over the whole loop, sends included, because the loop also erases from the map and
  // appends to the failures.
  std::lock_guard lock(subs.mutex);
  for (auto it = subs.subscribers.begin(); it != subs.subscribers.end();) {
    // An entry without a sender is treated as a peer that has gone, so it is dropped below like
    // any other failed one.
    auto sent = it->second.sender ? it->second.sender->send(record)
                                  : std::expected<void, bp::OutletError>(std::unexpected(bp::OutletError::peer_gone()));
    // A full queue costs the subscriber this one record, which is not kept for a retry here; the
    // subscription itself stays.
    if (sent || sent.error().kind == bp::OutletError::Kind::QueueFull) {
      ++it;
      continue;
    }
    // Recorded before the erase, which invalidates the iterator being read. The erase returns the
    // next entry, so this path must not advance again.
    subs.failures.push_back({it->first, it->second.number, it->second.name, sent.error().display()});
    it = subs.subscribers.erase(it);
  }
}

}  // namespace

void deliver_track_events(std::span<const bp::TrackEvent> events, const MediaSettings& settings,
                          const SessionEventSink& sink, bp::MediaClock now_us) {
  // Nobody to tell: no status object need be made.
  if (!settings.budget && !settings.status_subscribers && !sink) return;
  for (const bp::TrackEvent& event : events) {
    // Done apart from the status object, so the budget learns of held-back tracks even when there
    // is neither a subscriber nor a sink.
    if (const auto* t = std::get_if<te::Track>(&event); t && settings.budget) {
      if (const auto* h = std::get_if<fe::HoldsBack>(&t->event)) {
        settings.budget->add_holds_back(h->session.value, std::string(h->track.text()));
      }
    }
    std::optional<StatusObject> status = to_status(event);
    if (!status) continue;
    if (settings.status_subscribers) {
      const std::string text = status->dump();
      // A text longer than the limit is withheld from subscribers only; the sink below still gets
      // the object. The clock is read for each event, so records of one batch can carry different
      // stamps.
      if (text.size() <= status_record_max) send_to_subscribers(*settings.status_subscribers, text, now_us());
    }
    if (sink) sink(*status);
  }
}

void publish_track_events(TrackTable& table, const MediaSettings& settings, const SessionEventSink& sink,
                          bp::MediaClock now_us) {
  // With track events off the table is not touched here: it is neither polled nor drained.
  if (!settings.track_events) return;
  // Polling comes first so that events raised by the poll are in this same batch. Delivery waits
  // until `with` has returned, so neither the sink nor a subscriber's sender runs inside the table
  // callback.
  std::vector<bp::TrackEvent> events = table.with([](bp::Tracks& t) {
    t.poll();
    return t.drain_events();
  });
  deliver_track_events(events, settings, sink, now_us);
}

}  // namespace brindlet_media_host
