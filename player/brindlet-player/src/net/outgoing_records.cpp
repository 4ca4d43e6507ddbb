/*
 * Sends the player's own model and mark records over a session. Model records and reliable marks
 * wait in queues until their track is known, then go out on streams opened at first use; the other
 * marks go as datagrams. The queues, sequence numbers and stream slots are members, so they carry
 * over from one call to the next, and a call can leave records for a later one.
 */
#include "brindlet_player/net/outgoing_records.hpp"

#include <utility>

#include "brindlet_msp/record.hpp"
#include "brindlet_player/net/track_streams.hpp"

namespace brindlet_player::net {

namespace {

std::vector<std::uint8_t> own_record(std::uint16_t track, std::uint16_t sequence, std::uint8_t flags,
                                     std::uint64_t time_us, std::uint8_t kind, std::span<const std::uint8_t> body) {
  brindlet_msp::RecordHeader header;
  header.track = track;
  header.sequence = sequence;
  header.flags = flags;
  header.kind = kind;
  header.schema = OutgoingRecords::own_schema;
  header.time_us = time_us;
  return brindlet_msp::Record::to_vec(header, body);
}

}  // namespace

std::optional<std::uint64_t> marks_host_time(const StatsCounters& shared, std::uint64_t local_us) {
  // The acquire load keeps the offset from being read ahead of the flag that announces it.
  if (!shared.clock_known.load(std::memory_order_acquire)) return std::nullopt;
  const std::int64_t offset = shared.clock_offset_us.load(std::memory_order_relaxed);
  if (offset >= 0) return local_us + static_cast<std::uint64_t>(offset);
  const auto behind = static_cast<std::uint64_t>(-(offset + 1)) + 1;  // |offset| without overflow
  // With an offset of -5, behind is 5: a local time of 12 gives 7 and one of 3 gives 0.
  return local_us > behind ? local_us - behind : 0;
}

Task<void> OutgoingRecords::write_on(RecordSession& session, Slot& slot, std::uint16_t track,
                                     const std::vector<std::uint8_t>& record) {
  if (!slot) {
    auto opened = co_await open_track_stream(session.link, session.seal, track);
    if (!opened) co_return;
    slot.emplace(std::move(*opened));
  }
  auto written = co_await brindlet_reach::wire::write_unit(*slot, {}, record);
  // The record is not written again; the next one for this slot opens a fresh stream.
  if (!written) slot.reset();
}

Task<void> OutgoingRecords::send_model(RecordSession session) {
  while (!model_queue_.empty()) {
    const bool command = model_queue_.front().get_if<brindlet_model::ModelRecord::Command>() != nullptr;
    const auto track = command ? session.tracks.model_commands : session.tracks.model_state;
    if (!track) co_return;  // it and everything behind it wait for the next call
    const brindlet_model::ModelRecord record = std::move(model_queue_.front());
    // Taken off the queue before the await, because records can be added while the write is
    // pending. A failed write loses the record and leaves a gap in the sequence.
    model_queue_.pop_front();
    const std::uint16_t sequence = model_sequence_++;
    const auto encoded = record.encode();
    co_await write_on(session, model_slots_[command ? 1 : 0], *track,
                      own_record(*track, sequence, 0, 0, encoded.kind, encoded.body));
  }
}

Task<void> OutgoingRecords::send_marks(RecordSession session, std::optional<std::uint64_t> host_time) {
  const std::uint8_t flags = host_time ? brindlet_msp::RecordHeader::flag_host_time : 0;
  const std::uint64_t time_us = host_time.value_or(0);
  // The queue is emptied first, so records added during an await land in a fresh deque and cannot
  // disturb this loop.
  std::deque<MarksRecord> taken = std::exchange(marks_queue_, {});
  std::deque<MarksRecord> keep;
  for (auto& mark : taken) {
    if (mark.reliable) {
      if (!session.tracks.marks) {
        keep.push_back(std::move(mark));
        continue;
      }
      // Both paths draw on one sequence, and a kept mark uses no number until it is sent.
      const auto record = own_record(*session.tracks.marks, marks_sequence_++, flags, time_us, mark.kind, mark.body);
      co_await write_on(session, marks_slot_, *session.tracks.marks, record);
    } else {
      // A mark that is not reliable is dropped when its track is missing, not kept for later.
      if (!session.tracks.pointers) continue;
      session.datagrams.send(own_record(*session.tracks.pointers, marks_sequence_++, flags, time_us, mark.kind,
                                        mark.body));
    }
  }
  // Records handed over while this call waited on a stream come after the
  // ones it kept.
  for (auto& later : marks_queue_) keep.push_back(std::move(later));
  marks_queue_ = std::move(keep);
}

}  // namespace brindlet_player::net
