// `Event`: one event line on standard output, the channel through which the
// Player tells its parent (the shell, or a test harness) what happens.
//
// A line is one compact JSON object whose first member `event` names the kind,
// followed by the kind's fields in the order declared below. An optional field
// without a value is left out (never written as null); texts are JSON strings
// in UTF-8 (only `"`, `\` and control characters escaped); f32 values use the
// shortest form that reads back as the same float, and a value that is not
// finite is written as null.
//
// No secret (a ticket, a key) is ever put into an event.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlet_player {

/// One event line. Each kind's `event` is the value of the line's `event` member.
struct Event {
  /// The client identity's certificate file.
  struct Identity {
    static constexpr std::string_view event = "identity";
    std::string cert;
  };
  struct Connecting {
    static constexpr std::string_view event = "connecting";
    std::string host;
    std::string transport;
  };
  struct FirstPicture {
    static constexpr std::string_view event = "first_picture";
    std::uint64_t elapsed_ms = 0;  ///< from the start of the run
    std::uint64_t unix_us = 0;     ///< wall-clock time of the picture
    bool offscreen = false;        ///< drawn off-screen rather than presented
  };
  struct Connected {
    static constexpr std::string_view event = "connected";
    std::string via;
    std::string transport;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string codec;
    std::optional<std::string> view;
  };
  /// The session statistics of one period.
  struct Stats {
    static constexpr std::string_view event = "stats";
    float rtt_ms = 0;
    float loss_pct = 0;
    float decode_ms = 0;
    std::uint32_t bitrate_kbps = 0;
    float fps = 0;
    float present_ms = 0;
    float capture_to_glass_ms = 0;
    std::uint32_t dropped_frames = 0;
    float decoded_fps = 0;
    float decode_gap_max_ms = 0;
    std::uint32_t recoveries = 0;
    std::uint32_t audio_packets = 0;
    std::uint32_t audio_decoded = 0;
    float audio_played_ms = 0;
    std::uint32_t audio_underruns = 0;
    std::uint32_t audio_concealed = 0;
    float audio_trimmed_ms = 0;
    float audio_queue_ms = 0;
    float audio_target_ms = 0;
    float audio_jitter_ms = 0;
    std::int32_t audio_speed_ppm = 0;  ///< negative: slower
    std::uint32_t voice_sent = 0;
    std::uint32_t voice_unsent = 0;
    float voice_gap_max_ms = 0;
    std::uint32_t occluded_frames = 0;
    bool covered = false;
    std::uint32_t model_stalls = 0;
    std::uint32_t model_renewals = 0;
    bool shown_hdr = false;
    bool shown_444 = false;
  };
  /// `code` is a snake_case word ("usage", "identity", ...); `message` a
  /// sentence for people.
  struct Error {
    static constexpr std::string_view event = "error";
    std::optional<std::string> code;
    std::string message;
  };
  struct Ended {
    static constexpr std::string_view event = "ended";
    std::string reason;
  };
  struct Session {
    static constexpr std::string_view event = "session";
    std::string phase;
    std::string level;
    bool controls_off = false;
    std::optional<std::string> ask;
  };
  struct Moment {
    static constexpr std::string_view event = "moment";
    std::string kind;
  };
  struct Stalled {
    static constexpr std::string_view event = "stalled";
    std::string domain;  ///< the model domain whose state stopped arriving
    bool renew_link = false;
  };
  struct ModelRenewed {
    static constexpr std::string_view event = "model_renewed";
    bool commands = false;
  };
  struct Shift {
    static constexpr std::string_view event = "shift";
    bool behind = false;
    std::optional<std::uint64_t> from_us;
    std::optional<std::string> refused;
  };
  struct Clip {
    static constexpr std::string_view event = "clip";
    std::optional<std::string> path;
    std::optional<std::string> error;
    std::uint64_t bytes = 0;
  };
  struct Mark {
    static constexpr std::string_view event = "mark";
    std::uint32_t stroke = 0;
    std::string person;
    std::uint64_t picture_us = 0;
    std::uint64_t seen_host_us = 0;
  };
  struct MarkRefused {
    static constexpr std::string_view event = "mark_refused";
    std::string code;
  };
  struct Drawing {
    static constexpr std::string_view event = "drawing";
    bool on = false;
  };
  struct MarkDown {
    static constexpr std::string_view event = "mark_down";
    std::uint64_t host_us = 0;  ///< host-clock time of the stroke's first point
  };
  struct Microphone {
    static constexpr std::string_view event = "microphone";
    bool on = false;
    std::optional<std::string> why;
  };
  struct Control {
    static constexpr std::string_view event = "control";
    bool controlling = false;
    std::optional<std::string> pointer;
    std::string system_keys;
    bool fullscreen = false;
  };
  struct Cursor {
    static constexpr std::string_view event = "cursor";
    std::uint32_t shape_id = 0;
    float x = 0;
    float y = 0;
    bool visible = false;
    bool clipped = false;
  };

  /// Evidence runs only: the waiting or ended screen the interface now shows
  /// over the picture, by its texts (`title` empty when none shows).
  struct Screen {
    static constexpr std::string_view event = "screen";
    std::string phase;
    std::string title;
    std::optional<std::string> line;
    friend bool operator==(const Screen&, const Screen&) = default;
  };

  /// Evidence runs only: a notice as the interface first shows it, by its
  /// text and tone ("positive", "neutral" or "problem").
  struct Notice {
    static constexpr std::string_view event = "notice";
    std::string text;
    std::string tone;
  };

  using Kind = std::variant<Identity, Connecting, FirstPicture, Connected, Stats, Error, Ended, Session, Moment,
                            Stalled, ModelRenewed, Shift, Clip, Mark, MarkRefused, Drawing, MarkDown, Microphone,
                            Control, Cursor, Screen, Notice>;
  Kind kind;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  Event(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT: any kind is an event

  /// The kind's name, the value of the `event` member ("first_picture", ...).
  std::string_view name() const;

  /// The JSON object, without the line feed.
  std::string line() const;
};

namespace events {

/// The process-wide lock of standard output. Whatever else writes to standard
/// output takes it too, so that event lines never interleave with other text.
std::mutex& stdout_mutex();

/// Writes `event` as one line (one write of the whole line and its line feed)
/// on standard output under `stdout_mutex`. Callable from any thread. A failed
/// write (a closed pipe, a full disk) is ignored: the line is lost and the
/// caller carries on. SIGPIPE is ignored from the first call on, so that a
/// parent that stopped reading never ends the Player.
void emit(const Event& event);

/// Writes `text` to standard output as it is, under the same lock and with the
/// same treatment of failures (help and version texts).
void print_text(std::string_view text);

}  // namespace events

}  // namespace brindlet_player
