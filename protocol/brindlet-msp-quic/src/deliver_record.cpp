/*
 * Checks a record against its track and passes it on as an event, after charging input batches to
 * the session's limits. The tracks, limits and input-times locks are taken one after another,
 * never nested, and the event is emitted with none held.
 */
#include <utility>
#include <mutex>
#include <string>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/track_streams.hpp"

namespace brindlet_msp_quic::session {

namespace {

bool input_track(std::string_view name) { return name == "input" || name.starts_with("input."); }

}  // namespace

void deliver_record(SessionShared& shared, const brindlet_msp::RecordView& record, bool from_stream) {
  const std::size_t body = record.body.size();
  std::string name;
  {
    std::lock_guard lock(shared.tracks_mutex);
    const LiveTrack* track = shared.live.find(record.track);
    // The track's limit includes the record header, so the header size is added to the body before
    // comparing; the 64-bit cast keeps the comparison unsigned and wide.
    if (track == nullptr || track->track_class != brindlet_msp::TrackClass::records ||
        track->direction == brindlet_msp::Direction::host_to_client ||
        static_cast<std::uint64_t>(track->max_record) < body + brindlet_msp::RecordHeader::size) {
      return;
    }
    name = track->name;
  }

  constexpr std::uint8_t input_batch_kind = 1;
  if (input_track(name) && record.kind == input_batch_kind && body >= 14 && record.body[0] == 1) {
    const std::uint32_t events = record.body[1];
    const std::uint32_t stamp = brindlet_msp::load_u32(record.body.data() + 2);
    {
      std::lock_guard lock(shared.limits_mutex);
      // A batch over the limit is dropped before its stamp is noted, so input_times holds stamps
      // of admitted batches only.
      if (!shared.limits.admit_input(events, from_stream, Clock::now())) return;
    }
    std::lock_guard lock(shared.input_times_mutex);
    shared.input_times.push(stamp);
  }

  shared.emit(event::Record{std::move(name), record.track, static_cast<const brindlet_msp::RecordHeader&>(record),
                            std::vector<std::uint8_t>(record.body.begin(), record.body.end())});
}

}  // namespace brindlet_msp_quic::session
