// Where a track family delivers to one session: an `Outlet` holding the session's
// sender of one class (video, audio, records) or nothing (class none, for tracks that
// only flow from the client); the send errors; and the flushing of a participant's
// queued records outlet (`OutletQueue`).
//
// Senders belong to the session; they are safe to use from any thread and never
// block: a full queue is answered with `QueueFull`.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brindlet_model/record.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

/// Why a send failed.
struct OutletError {
  enum class Kind : std::uint8_t {
    PeerGone,     ///< "peer gone"
    QueueFull,    ///< "send queue full, frame dropped"
    Unsupported,  ///< "not supported by this transport: " + what
    Other,        ///< its own text
  };
  Kind kind = Kind::Other;
  /// What is unsupported (static text) for `Unsupported`; the whole text for `Other`.
  std::string text;

  static OutletError peer_gone() { return {Kind::PeerGone, {}}; }
  static OutletError queue_full() { return {Kind::QueueFull, {}}; }
  static OutletError unsupported(std::string_view what) { return {Kind::Unsupported, std::string(what)}; }
  static OutletError other(std::string text) { return {Kind::Other, std::move(text)}; }

  /// The display text of the table above.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const OutletError&, const OutletError&) = default;
};

/// One record on a records track, in either direction. The body is a view: the
/// receiver copies what it keeps.
struct TrackRecord {
  std::span<const std::uint8_t> body;
  std::uint64_t time_us = 0;  ///< media-clock stamp, never 0 on records the host sends
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
};

/// One audio packet a client sent on an audio track. The payload is a view: the
/// receiver copies what it keeps. `sent_us` is the sender's own clock, meaningful only
/// in differences between packets of one sender; `arrived_us` is the media clock.
struct VoicePacket {
  std::span<const std::uint8_t> payload;
  std::uint64_t sent_us = 0;     ///< the sender's time stamp of the packet
  std::uint64_t arrived_us = 0;  ///< when it arrived here, `brindlet_media::now_us`
  std::uint16_t seq = 0;         ///< the sender's packet sequence number
};

/// The session's sender of a records track: sends one record; never blocks.
class RecordsSender {
 public:
  virtual ~RecordsSender() = default;
  /// Hands one record to the session's transport, from any thread.
  [[nodiscard]] virtual std::expected<void, OutletError> send(const TrackRecord& record) = 0;
};

/// One unit a media pipeline hands to its subscribers (defined with the rings).
struct RingItem;

/// The session's sender of a video track: takes the encoded access units of the video
/// pipelines, one unit at a time, on the pipeline's subscriber thread.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  /// Hands one access unit (a picture, or one part of it) with its flags word (bit 0
  /// first unit, bits 8-15 completion, bit 16 refresh) to the session. The item stays
  /// the caller's: the sender clones the lease it keeps. Never blocks: a full queue
  /// answers `QueueFull`.
  [[nodiscard]] virtual std::expected<void, OutletError> send(const RingItem& unit, std::uint32_t flags) = 0;
};

/// The session's sender of an audio track: takes the encoded packets of the sound
/// pipeline, on the pipeline's subscriber thread.
class AudioSender {
 public:
  virtual ~AudioSender() = default;
  /// Hands one packet with its flags word to the session; as `VideoSender::send`.
  [[nodiscard]] virtual std::expected<void, OutletError> send(const RingItem& packet, std::uint32_t flags) = 0;
};

/// The class of an outlet: 0 video, 1 audio, 2 records, 3 none (the same numbers as
/// `TrackClass` for the first three).
enum class OutletClass : std::uint8_t { video = 0, audio = 1, records = 2, none = 3 };

/// Where a family delivers to one session, made by the session for one opened track
/// and owned by whoever holds it. Dropping an outlet drops its sender; an outlet of
/// class none holds nothing. Move-only.
///
/// A session may enter the track in its own books (a track number, a registry entry)
/// as it makes the outlet, before the family has said whether it opens the track. It
/// then gives the outlet a withdrawal, which the track table takes out before the
/// family sees the outlet and runs when the family refuses: the refused track leaves
/// nothing behind, and a later subscription of the same name finds it free.
class Outlet {
 public:
  /// Class none.
  Outlet() = default;
  explicit Outlet(std::unique_ptr<VideoSender> sender) : sender_(std::move(sender)) {}
  explicit Outlet(std::unique_ptr<AudioSender> sender) : sender_(std::move(sender)) {}
  explicit Outlet(std::unique_ptr<RecordsSender> sender) : sender_(std::move(sender)) {}

  [[nodiscard]] OutletClass outlet_class() const noexcept;

  /// Takes the sender out when the outlet is of that class (the outlet is then of
  /// class none); nullptr otherwise, leaving the outlet as it was.
  [[nodiscard]] std::unique_ptr<VideoSender> take_video() noexcept;
  [[nodiscard]] std::unique_ptr<AudioSender> take_audio() noexcept;
  [[nodiscard]] std::unique_ptr<RecordsSender> take_records() noexcept;

  /// Sets what undoes the making of this outlet in the session's books (see the class
  /// comment). Called by the session that makes the outlet, on the thread making it.
  void set_withdrawal(std::function<void()> withdrawal) { withdrawal_ = std::move(withdrawal); }
  /// Takes the withdrawal out (empty when there is none or it was taken already).
  /// Dropping it undoes nothing; only running it does.
  [[nodiscard]] std::function<void()> take_withdrawal() noexcept { return std::exchange(withdrawal_, nullptr); }

 private:
  std::variant<std::unique_ptr<VideoSender>, std::unique_ptr<AudioSender>, std::unique_ptr<RecordsSender>,
               std::monostate>
      sender_{std::monostate{}};
  std::function<void()> withdrawal_;
};

/// The media clock, in microseconds since a process-wide origin plus one (never 0).
/// `brindlet_media::now_us` in the host; tests give their own.
using MediaClock = std::uint64_t (*)();

/// A participant's records outlet as the model service keeps it: the model records
/// waiting to go out, and the sender once a track is attached.
struct OutletQueue {
  std::optional<TrackName> track;  ///< the track the outlet serves; none when not open
  std::deque<brindlet_model::ModelRecord> queue;
  std::unique_ptr<RecordsSender> sender;
  std::uint64_t sent = 0;  ///< records handed to the sender
  std::uint64_t full = 0;  ///< times the sender answered `QueueFull`

  /// Sends the queued records in one pass, oldest first, each encoded with its model
  /// record kind byte as the record kind, flags 0, stamped with `now` (a reading of 0
  /// is sent as 1). A record is removed only once the sender took it. `QueueFull`
  /// stops the pass without failing (the record waits for the next flush); any other
  /// send error stops it and is returned as its display text. With no track, no
  /// sender or no records nothing is sent.
  [[nodiscard]] std::expected<void, std::string> flush_records(MediaClock now);
};

}  // namespace brindlet_pipeline
