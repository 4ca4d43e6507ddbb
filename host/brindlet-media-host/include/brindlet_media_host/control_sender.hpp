#pragma once
// The session's control sender as the media driver sees it: the registry of the
// session's open outgoing tracks (name, 16-bit id and the sender's rate), the
// session's reserved send rate shared with the pacer, and the control messages
// that go to the viewer through the session.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlet_media_host/session_peer.hpp"

namespace brindlet_media_host {

/// One outgoing track's sending rate (kbit/s) and FEC share (percent), written by
/// its rate controller and read by others as one consistent pair without a lock.
class SenderRate {
 public:
  /// Writer side (one writer at a time).
  void set(std::uint32_t kbps, std::uint8_t fec_percent) noexcept;
  /// The pair as one reading: retried until the version is even and unchanged.
  std::pair<std::uint32_t, std::uint8_t> read() const noexcept;
  /// The track closed: the sender sends nothing more.
  void mark_closed() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> version_{0};
  std::atomic<std::uint32_t> kbps_{0};
  std::atomic<std::uint8_t> fec_{0};
  std::atomic<bool> closed_{false};
};

/// The bytes per second that closing a track at `kbps` with `fec_percent` gives
/// back: kbps × 1000 × 0.125 × (fec + 100) ÷ 100, truncated.
std::uint64_t reserved_bytes_per_second(std::uint32_t kbps, std::uint8_t fec_percent) noexcept;

/// Safe from any thread; messages are sent after the registry's lock is released.
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<SessionPeer> peer) : peer_(std::move(peer)) {}

  /// The session opened outgoing track `name` with `id`; `rate` is its sender's
  /// rate cell (none for tracks without one). A name already open is replaced.
  void track_opened(const std::string& name, std::uint16_t id, std::shared_ptr<SenderRate> rate = nullptr);
  /// The id of open track `name`.
  std::optional<std::uint16_t> track_id(const std::string& name) const;
  /// The names of the open tracks, in registry order.
  std::vector<std::string> open_tracks() const;

  /// Removes open track `name` (the last entry takes its place), marks its sender
  /// closed, gives its rate back from the reserved send rate (never below 0) and
  /// sends `TrackClosed` {name, id, reason}. Nothing (and nothing sent) when the
  /// track is not open; otherwise the send's result.
  std::optional<std::expected<void, SendFailure>> close_track(const std::string& name, const std::string& reason);
  /// Removes open track `name` when its id is still `id`, as `close_track` does, but
  /// sends nothing: its outlet was given back before the track opened (its family
  /// refused it), so the viewer never heard of it.
  void track_withdrawn(const std::string& name, std::uint16_t id);

  /// Sends `TrackRefused`.
  std::expected<void, SendFailure> send_track_refused(const std::string& track, std::uint16_t status,
                                                      const std::string& error, const std::string& message);
  /// Sends any control message.
  std::expected<void, SendFailure> send(const ControlMessage& message) { return peer_->send(message); }
  /// Closes the session with `code` (sent with the close frame).
  void close(std::uint8_t code) { peer_->close(code); }
  /// Re-sends the configuration of picture track `track`.
  void resend_video_config(const std::string& track) { peer_->resend_video_config(track); }
  /// The open picture track's state.
  VideoTrackState video_track() const { return peer_->video_track(); }
  /// The session's statistics.
  SessionSnapshot snapshot() const { return peer_->snapshot(); }

  /// The session's reserved send rate in bytes per second, shared with the pacer.
  std::atomic<std::uint64_t>& reserved_rate() noexcept { return reserved_; }

 private:
  struct OpenTrack {
    std::string name;
    std::uint16_t id = 0;
  };
  struct SenderEntry {
    std::uint16_t id = 0;
    std::shared_ptr<SenderRate> rate;
  };

  // Takes the open track at `at` out of the registry with its senders, marking them
  // closed and giving their rate back; the lock held.
  void remove_locked(std::vector<OpenTrack>::iterator at);

  std::shared_ptr<SessionPeer> peer_;
  mutable std::mutex mutex_;
  std::vector<OpenTrack> open_;
  std::vector<SenderEntry> senders_;
  std::atomic<std::uint64_t> reserved_{0};
};

}  // namespace brindlet_media_host
