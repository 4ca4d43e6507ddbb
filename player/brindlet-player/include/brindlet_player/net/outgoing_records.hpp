// `OutgoingRecords`: the records the Player sends on its own tracks, queued
// by the session loop and written in order by two senders.
//
// Model records go on one outgoing track stream per model track (Command on
// `model.commands`, Open, Close and Ack on `model.state`), marks records on
// the `marks` stream when reliable and as datagrams on `pointers` otherwise.
// A stream is opened when the first record needs it; when an open or a write
// fails the record is dropped, the stream forgotten and the next record opens
// a new one. Nothing is sent twice.
//
// Waiting: a model record for a track the host has not configured yet stays at
// the front of the queue and holds back everything behind it; a reliable marks
// record waits for `marks` without holding back lossy ones; a lossy one for an
// unconfigured `pointers` is dropped. Whatever waits goes out at the next
// sender call after the track is configured: the session loop calls the
// senders when the main thread hands over a record and again right after a
// model, `marks` or `pointers` track is configured, so that a record never
// waits for a later one.
//
// Sequence numbers: one u16 counter shared by both model tracks and one shared
// by `marks` and `pointers`; a record dropped for want of a stream still uses
// its number.
//
// Threading: the net thread alone, inside the session loop, which awaits a
// sender to completion before it does anything else.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_reach/track_stream.hpp"

namespace brindlet_player::net {

/// The numbers of the Player's own sending tracks that the host has
/// configured (each absent until its `TrackConfig` arrived).
struct OwnRecordTracks {
  std::optional<std::uint16_t> model_state;
  std::optional<std::uint16_t> model_commands;
  std::optional<std::uint16_t> marks;
  std::optional<std::uint16_t> pointers;
};

/// What the senders write through: the link, its sending seal (null for a
/// plain session) and the session's datagram sender, with the track numbers
/// as they stand at the call.
struct RecordSession {
  brindlet_msp_quic::binding::Link& link;
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal;
  DatagramOut& datagrams;
  OwnRecordTracks tracks;
};

/// The host-clock time the marks sender stamps: the Player's clock `local_us`
/// plus the clock offset, never below 0, while the offset is known; nothing
/// otherwise.
std::optional<std::uint64_t> marks_host_time(const StatsCounters& shared, std::uint64_t local_us);

class OutgoingRecords {
 public:
  /// The byte after the record kind in the Player's own records.
  static constexpr std::uint8_t own_schema = 1;

  /// Appends to the back of the model queue.
  void queue_model(brindlet_model::ModelRecord record) { model_queue_.push_back(std::move(record)); }
  /// Appends to the back of the marks queue.
  void queue_marks(MarksRecord record) { marks_queue_.push_back(std::move(record)); }

  /// Writes queued model records in order until the queue is empty or its
  /// first record's track is not configured. Never fails.
  Task<void> send_model(RecordSession session);

  /// Takes the whole marks queue and sends, keeps or drops each record in
  /// order; kept records (reliable ones waiting for `marks`) are the queue
  /// afterwards. With `host_time` the records carry flags 1 and that time,
  /// otherwise flags 0 and time 0. Never fails.
  Task<void> send_marks(RecordSession session, std::optional<std::uint64_t> host_time);

  /// Lets go of the open streams of the tracks the host closed; the next
  /// record for such a track opens a new stream (under its new number).
  void drop_streams(bool model_state, bool model_commands, bool marks) {
    if (model_state) model_slots_[0].reset();
    if (model_commands) model_slots_[1].reset();
    if (marks) marks_slot_.reset();
  }

  std::size_t model_waiting() const { return model_queue_.size(); }
  std::size_t marks_waiting() const { return marks_queue_.size(); }
  std::uint16_t model_sequence() const { return model_sequence_; }
  std::uint16_t marks_sequence() const { return marks_sequence_; }

 private:
  using Slot = std::optional<brindlet_reach::wire::TrackStreamWriter>;

  // Writes one record on `slot`'s stream, opening it first when empty; a
  // failed open or write drops the record and leaves the slot empty.
  static Task<void> write_on(RecordSession& session, Slot& slot, std::uint16_t track,
                             const std::vector<std::uint8_t>& record);

  std::deque<brindlet_model::ModelRecord> model_queue_;
  std::deque<MarksRecord> marks_queue_;
  std::array<Slot, 2> model_slots_;  // 0: model.state, 1: model.commands
  Slot marks_slot_;
  std::uint16_t model_sequence_ = 0;
  std::uint16_t marks_sequence_ = 0;
};

}  // namespace brindlet_player::net
