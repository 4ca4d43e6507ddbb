// `Tracks`: one connection's track messages from the host and the records the
// Player sends on its own tracks. It keeps the track table (`TrackSession`),
// the model tracks' re-asks, the outboxes of model and marks messages
// (`OutgoingRecords`) and sorts the records that arrive as datagrams.
//
// - `TrackConfig` (kind 4): `TrackSession::on_track_config`, then the outboxes
//   whose track just came are flushed.
// - `TrackRefused` (kind 6): a refusal of the video track moves the picture
//   (`Shift` with the refusal's word); other refusals are dropped.
// - `Notice` (kind 14): a behind notice for the video track brings the sound
//   along and shifts the picture; every notice goes to the main loop.
// - `TrackClosed` (kind 16): a closed video track resets the video (and
//   "live" brings the sound back to live); the closed number's entries are
//   emptied but `clipboard`'s; a closed model track is asked for again, at
//   most 8 times per connection.
//
// Bodies that do not read are dropped without a trace. Failed writes are
// ignored.
//
// Threading: the net thread, inside the session loop, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_model/record.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_player/net/outgoing_records.hpp"
#include "brindlet_player/net/tracks.hpp"

namespace brindlet_player::net {

/// What `Tracks` reaches beyond its tables.
struct TracksPorts {
  /// The shared record, the video queue, the reassembler and lost range, the
  /// main loop, standard error and the trace.
  TrackConfigPorts config;
  /// Writes one `Subscribe` (kind 3); its failure is ignored.
  std::function<Task<void>(brindlet_msp::Subscribe)> subscribe;
  /// The link the outgoing records go on, its sending seal and the datagram
  /// sender (the track numbers are filled in by `Tracks`); absent: records wait.
  std::function<std::optional<RecordSession>()> records;
  /// The Player clock (µs), for the marks' host time; absent: `brindlet_media::now_us`.
  std::function<std::uint64_t()> player_us;
};

class Tracks {
 public:
  /// Re-asks for closed model tracks per connection.
  static constexpr int max_reasks = 8;

  explicit Tracks(TracksPorts ports) : ports_(std::move(ports)) {}

  /// A `TrackConfig`; `replayed`: one that came before the `Welcome`.
  Task<void> on_track_config(std::span<const std::uint8_t> body, bool replayed);
  Task<void> on_track_refused(std::span<const std::uint8_t> body);
  Task<void> on_notice(std::span<const std::uint8_t> body);
  Task<void> on_track_closed(std::span<const std::uint8_t> body);

  /// One datagram of unit kind 4 (a record), by the track it is on: facts,
  /// cursor, pointers and input records reach the main loop; a cursor
  /// position on a number not yet configured is kept until its track comes.
  void on_record_datagram(std::span<const std::uint8_t> datagram);

  /// Appends one model message to the outbox and sends what its track allows.
  Task<void> push_model(brindlet_model::ModelRecord record);
  /// Appends the marks messages to the outbox and sends what their tracks allow.
  Task<void> push_marks(std::vector<MarksRecord> records);

  /// The viewer stopped taking part in clipboard exchange: the `clipboard`
  /// entry and its shared number are cleared until the host configures it again.
  void forget_clipboard();

  /// The picture starts afresh: the reassembler forgets its units, the lost
  /// range is cleared and the video thread is sent `Reset` (waiting for room).
  void reset_video();

  TrackSession& session() { return session_; }
  const SessionTracks& table() const { return session_.tracks(); }
  int reasks() const { return reasks_; }
  const OutgoingRecords& outbox() const { return records_; }

 private:
  Task<void> flush_model();
  Task<void> flush_marks();
  std::optional<RecordSession> record_session() const;


  TracksPorts ports_;
  TrackSession session_;
  OutgoingRecords records_;
  int reasks_ = 0;
};

}  // namespace brindlet_player::net
