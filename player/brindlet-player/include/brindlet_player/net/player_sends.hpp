// `PlayerSends`: what the session runner sends the host besides
// subscriptions, on behalf of the run's other threads: the viewer's voice as
// datagrams, input records (reliable ones on the `input` track's stream,
// others as datagrams), clipboard records on the `clipboard` track's stream,
// frame acknowledgements and recovery requests. Failed sends are ignored;
// a failed stream write drops the stream, and the next record opens a new one.
//
// The record streams are reached through `RecordStreamOut`, which frames and
// seals each record on the carrier's one-way stream of its track.
//
// Threading: the net thread alone, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// The outgoing records stream of one sending track.
class RecordStreamOut {
 public:
  virtual ~RecordStreamOut() = default;
  /// Writes one record (its 16-byte header and body), framed and sealed as
  /// the stream's carrier needs. False when the write failed: the stream is
  /// of no further use.
  virtual Task<bool> write(std::span<const std::uint8_t> record) = 0;
};

/// Opens the records stream of a track; nothing when it cannot be opened.
using OpenRecordStream = std::function<Task<std::unique_ptr<RecordStreamOut>>(std::uint16_t track)>;

/// Where the sends go.
struct SendPorts {
  /// Sends one plain datagram (sealed on the way when the session is).
  std::function<void(std::span<const std::uint8_t>)> datagram;
  /// Writes one control frame; its failure is ignored.
  std::function<Task<void>(std::uint8_t kind, std::span<const std::uint8_t> body)> control;
  /// Absent: reliable records have nowhere to go and are dropped.
  OpenRecordStream open_stream;
  /// The Player clock (µs); absent: `brindlet_media::now_us`.
  std::function<std::uint64_t()> player_us;
};

class PlayerSends {
 public:
  /// `max_datagram`: the session's `max_datagram`.
  PlayerSends(StatsCounters& shared, SendPorts ports, std::size_t max_datagram);

  /// The session's `voice` and video tracks as the track configuration
  /// settles them (nothing: not configured).
  void set_voice_track(std::optional<std::uint16_t> track) { voice_track_ = track; }
  void set_video_track(std::optional<std::uint16_t> track) { video_track_ = track; }
  std::optional<std::uint16_t> video_track() const { return video_track_; }

  /// One voice packet: sent and counted when `voice` is configured (the
  /// longest gap between two voice datagrams raised), else counted unsent.
  void voice(const VoicePacket& packet);
  /// One input packet; dropped while `input` is not configured.
  Task<void> input(const InputPacketOut& packet);
  /// One clipboard record, `kind` its record kind; dropped while `clipboard`
  /// is not configured.
  Task<void> clipboard(std::uint8_t kind, std::span<const std::uint8_t> body);
  /// The viewer stopped taking part in clipboard exchange: the open
  /// clipboard stream is let go; a record after the host configures the track
  /// again opens a new one.
  void forget_clipboard_stream() { clipboard_stream_ = {}; }
  /// One presented picture's acknowledgement (the runner asks only when the
  /// `Welcome` enabled them).
  void frame_timing(const video::PresentedFrame& frame);
  /// One recovery request of the video thread; dropped without a video track.
  Task<void> recovery(const video::RecoveryRequest& request);

 private:
  struct OpenStream {
    std::uint16_t track = 0;
    std::unique_ptr<RecordStreamOut> stream;
  };
  std::uint64_t now_us() const;
  std::optional<std::uint64_t> host_time(std::uint64_t player_us) const;
  /// Builds the record into the buffer; its size, or 0 when it cannot be built.
  std::size_t build_record(std::uint16_t track, RecordClass what, std::uint8_t kind,
                           std::span<const std::uint8_t> body);
  Task<void> write_on_stream(OpenStream& open, std::uint16_t track, std::size_t size);

  StatsCounters& shared_;
  SendPorts ports_;
  std::size_t max_datagram_;
  std::optional<std::uint16_t> voice_track_;
  std::optional<std::uint16_t> video_track_;
  std::optional<std::uint64_t> last_voice_us_;
  RecordSequences sequences_;
  OpenStream input_stream_;
  OpenStream clipboard_stream_;
  std::vector<std::uint8_t> record_;
  std::array<std::uint8_t, voice_datagram_max> voice_buffer_{};
};

}  // namespace brindlet_player::net
