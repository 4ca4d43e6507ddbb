// The session's tracks as the host configures them: reading a `TrackConfig`
// (control frame kind 4), the session's track table (`SessionTracks`), the
// shared track numbers other threads send on (`TrackNumbers`), the sound path
// with its packet ring (`AudioRoute`), the colour message for the video thread,
// and the handling of one kind-4 frame in its fixed order (`TrackSession`).
//
// Messages to the main loop are `NetEvent`s, the main loop's `LoopMessage`:
// the track configuration hands it `VideoConfigured`, `SoundConfigured` (the
// sound layout with the new ring's consumer end), `ModelRenewed` (a model track
// came back), `Cursor` (a cursor state parked before its track was known) and
// `ClipboardTrackOpen`; the notices and subscriptions add `HostNotice` and
// `Shift` (notices.hpp, subscriptions.hpp).
//
// Threading: the net thread alone, inside the session loop; `TrackNumbers`
// cells are written with release stores for the threads that read them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/reassembly.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/audio.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"

namespace brindlet_player::net {

/// A message of the net thread to the main loop.
using NetEvent = LoopMessage;

namespace control {

/// Reads a `TrackConfig` body: one JSON value (object or positional array),
/// nested at most 127 deep, followed by white space only. A missing required
/// field, a repeated key, an unlisted enum word, a number out of range, a
/// `video` part that is not an object or lacks `view` refuse the whole body.
brindlet_msp::JsonResult<brindlet_msp::TrackConfig> read_track_config(std::span<const std::uint8_t> body);

}  // namespace control

/// The session's track table, by role: which track number each role has (none:
/// not configured), the names the host gave the video and audio tracks, the
/// input record limit and the cursor states that arrived on numbers not yet
/// configured. Made empty for each session.
struct SessionTracks {
  /// Input record limit when the input track's configuration has no `records`.
  static constexpr std::uint32_t default_input_limit = 65536;
  /// Track numbers whose early cursor state is kept.
  static constexpr std::size_t max_parked = 32;

  std::optional<std::uint16_t> video;
  std::optional<std::uint16_t> audio;  ///< class audio, any name but "voice"
  std::optional<std::uint16_t> voice;
  std::optional<std::uint16_t> input;
  std::optional<std::uint16_t> facts;
  std::optional<std::uint16_t> marks;
  std::optional<std::uint16_t> pointers;
  std::optional<std::uint16_t> cursor;
  std::optional<std::uint16_t> clipboard;
  std::optional<std::uint16_t> model_state;
  std::optional<std::uint16_t> model_commands;
  std::optional<std::string> video_name;
  std::optional<std::string> audio_name;
  std::uint32_t input_limit = default_input_limit;
  /// The latest cursor state per track number not yet configured.
  std::map<std::uint16_t, loop::Cursor> parked_cursors;

  /// Files `config` under its role (by class, records tracks by exact name;
  /// other names change nothing) and gives the event the role calls for: the
  /// video configuration when a video track carries one, the parked cursor
  /// state of a new cursor track, the clipboard track's opening.
  std::optional<NetEvent> note_config(const brindlet_msp::TrackConfig& config);

  /// Keeps `state` as the latest cursor state of track `number`, which is not
  /// configured yet. A new number while 32 are kept is refused (false): the
  /// states already kept are the earlier arrivals.
  bool park_cursor(std::uint16_t number, const loop::Cursor& state);

  /// The host closed track `number`: every role holding that number is cleared
  /// but `clipboard`, which only the viewer's own unsubscribing clears (the
  /// names stay, so that a returning track keeps its subscriptions). Gives the
  /// roles cleared.
  struct Cleared {
    bool input = false;
    bool model_state = false;
    bool model_commands = false;
    bool marks = false;
  };
  Cleared clear_number(std::uint16_t number);
};

/// The numbers of the record tracks other threads send on, in the run's
/// `StatsCounters` (0: not configured).
struct TrackNumbers {
  /// Stores `config.id` in the cell of its name: "model.state",
  /// "model.commands", "marks", "shapes", "clipboard" or "input" (the class
  /// plays no part); other names change nothing. Release stores.
  static void publish(StatsCounters& shared, const brindlet_msp::TrackConfig& config);
};

/// The session's sound path: the Opus layout in use and the producer end of the
/// packet ring that feeds the playout, or none yet.
class AudioRoute {
 public:
  /// A `SoundConfigured` with a new ring when `config` carries an audio part
  /// with a usable layout that differs from the one in use (or no ring exists
  /// yet); nothing otherwise, the current route staying as it is.
  std::optional<NetEvent> configure(const brindlet_msp::TrackConfig& config);

  /// The layout in use, when a ring exists.
  const std::optional<audio::OpusLayout>& layout() const { return layout_; }
  /// The newest ring's producer end (empty while none exists).
  audio::PacketRing::Producer& packets() { return producer_; }

 private:
  std::optional<audio::OpusLayout> layout_;
  audio::PacketRing::Producer producer_;
};

/// The video thread's colour message of a video track.
struct ColourMessage {
  /// The track's colour description, always; its HDR metadata only when `hdr`
  /// is true and `hdr_metadata` is given (a missing part reads as zeros).
  static video::VideoMessage::Colour from_video_config(const brindlet_msp::VideoConfig& config);
};

/// What the handling of one kind-4 frame reaches besides the session's tables.
struct TrackConfigPorts {
  StatsCounters& shared;
  const video::VideoQueueSender& video;
  brindlet_msp::reassembly::Reassembler& reassembler;
  brindlet_msp::reassembly::LostRange& lost;
  /// Hands a message to the main loop.
  std::function<void(NetEvent)> to_loop;
  /// Writes one line on standard error (the "brindlet-player: " prefix is the
  /// writer's).
  std::function<void(std::string_view)> error_line;
  /// Writes a stream-trace line when tracing is on.
  std::function<void(std::string_view)> trace;
};

/// Which record senders the session loop runs once a configuration is filed.
/// They belong to the outgoing records, which wait for their track's number.
struct RecordSenders {
  bool model = false;  ///< a model track was configured: send what waits for it
  bool marks = false;  ///< the marks or pointers track was configured
  friend bool operator==(const RecordSenders&, const RecordSenders&) = default;
};

/// The track state of one session and its handling of track messages.
class TrackSession {
 public:
  /// One control frame of kind 4, in order: read (an unreadable body is
  /// dropped without a trace and gives nothing); keep it as the current
  /// configuration; for a video part the trace line, the frame rate and the
  /// video thread's configuration message (sent waiting for room);
  /// `SessionTracks::note_config`; a changed video number resets reassembly,
  /// the lost range and the video thread; the sound route (never for
  /// "voice"); the shared numbers; a model track asked for again is reported
  /// back. Gives the record senders to run.
  ///
  /// `replayed`: a frame that came before the `Welcome`, handled at set-up:
  /// no reset, no report of a model track, no record senders, and the shared
  /// numbers are published before the sound route is set up.
  RecordSenders on_track_config(std::span<const std::uint8_t> body, const TrackConfigPorts& ports,
                                bool replayed = false);

  /// The host closed a track: its role is cleared (not `clipboard`'s), and a
  /// model track is noted as asked for again when `asked_again`, so that its
  /// next configuration reports it back.
  SessionTracks::Cleared on_track_closed(const brindlet_msp::TrackClosed& closed, bool asked_again = true);
  /// Notes that model track `model.commands` (`commands`) or `model.state`
  /// was asked for again: its next configuration is reported back.
  void ask_again(bool commands) { (commands ? model_commands_closed_ : model_state_closed_) = true; }

  SessionTracks& tracks() { return tracks_; }
  const SessionTracks& tracks() const { return tracks_; }
  AudioRoute& audio() { return audio_; }
  const std::optional<brindlet_msp::TrackConfig>& current() const { return current_; }

 private:
  SessionTracks tracks_;
  AudioRoute audio_;
  std::optional<brindlet_msp::TrackConfig> current_;
  bool model_state_closed_ = false;
  bool model_commands_closed_ = false;
};

}  // namespace brindlet_player::net
