/*
 * Builds the shared state that a session's senders work on, with a scripted link in place of a
 * connection, and drives it by hand. The constructor sets the binding and the `sealed` flag,
 * `live` adds tracks under the tracks mutex, and work posted to `io` moves only while `run` or
 * `run_for` is running.
 */
#include "support/session_parts.hpp"

#include <stdexcept>

namespace brindlet_msp_quic::test_support {

SessionParts::SessionParts(bool sealed, DatagramPrefix prefix, std::size_t max_datagram) {
  if (sealed) seal = host_seal();
  shared = std::make_shared<session::SessionShared>(io.get_executor(), DoorLimits::none());
  shared->binding = fake_binding(link, prefix, max_datagram, seal);
  shared->sealed = sealed;
}

std::uint16_t SessionParts::live(brindlet_msp::TrackOffer offer, std::uint32_t max_record) {
  std::lock_guard lock(shared->tracks_mutex);
  shared->offers.push_back(offer);
  auto entry = session::make_live(shared->offers, shared->live, offer.name, offer.track_class);
  if (!entry) throw std::runtime_error(entry.error());
  // `entry` is a value of its own, so the limit has to be written to the element of the shared
  // list with the same number.
  for (auto& e : shared->live.entries) {
    if (e.number == entry->number) e.max_record = max_record;
  }
  return entry->number;
}

void SessionParts::run(std::chrono::milliseconds limit) {
  // A context that ran out of work stays stopped, and without `restart` a second run would return
  // at once.
  io.restart();
  io.run_for(limit);
}

void SessionParts::run_for(std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
}

// Takes frames until the queue is empty, so a later call reports just those queued since. The kind
// is a frame's third byte; a frame of two bytes or fewer gives 0.
std::vector<std::uint8_t> SessionParts::control_kinds() {
  std::vector<std::uint8_t> kinds;
  while (auto frame = shared->control->take()) kinds.push_back(frame->size() > 2 ? (*frame)[2] : 0);
  return kinds;
}

brindlet_msp::TrackOffer records_offer(std::string name, std::uint8_t priority, brindlet_msp::Reliability reliability,
                                       brindlet_msp::Direction direction) {
  brindlet_msp::TrackOffer offer;
  offer.name = std::move(name);
  offer.track_class = brindlet_msp::TrackClass::records;
  offer.direction = direction;
  offer.reliability = reliability;
  offer.priority = priority;
  return offer;
}

}  // namespace brindlet_msp_quic::test_support
