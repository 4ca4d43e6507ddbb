// A session's control queue and the `ControlSender` handle through which any
// task or thread offers control frames to it.
//
// The queue is a bounded first-in first-out list of framed control messages that
// the session's control writer sends to its peer in queue order. At most 256
// frames wait in it. Offering never waits: when the session has closed the queue
// the offer fails as `Closed`; when 256 frames wait it fails as `Full`; either
// way the offered frame is dropped and nothing else changes. A successful offer
// wakes the session's sending side. Frames hold plain control frames; the
// session's writer seals them when the session is sealed.
//
// The message writers (`send_notice`, `send_track_config`, ...) write the JSON
// body, check it against the largest body the session can carry (16382 bytes on
// a plain session, 16356 once it is sealed: a body the seal could not carry is
// refused here, not dropped later), frame it and offer it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

// Why a frame was not queued.
class SendError {
 public:
  enum class Kind : std::uint8_t {
    Closed,  // the session's control queue accepts nothing any more
    Full,    // the queue holds its maximum number of frames
    Wire,    // the message could not be written: `TooLarge` or `Json`
  };

  static SendError closed() { return SendError(Kind::Closed, {}); }
  static SendError full() { return SendError(Kind::Full, {}); }
  static SendError wire(WireError e) { return SendError(Kind::Wire, std::move(e)); }

  Kind kind() const { return kind_; }
  // The protocol error for `Wire`.
  const WireError& wire_error() const { return wire_; }
  // "control queue closed", "control queue full", or the protocol error's text.
  std::string text() const;

  bool operator==(const SendError&) const = default;

 private:
  SendError(Kind kind, WireError wire) : kind_(kind), wire_(std::move(wire)) {}
  Kind kind_;
  WireError wire_;
};

std::ostream& operator<<(std::ostream& os, const SendError& e);

class ControlQueue {
 public:
  static constexpr std::size_t capacity = 256;

  // `wake` is called (outside the queue's lock, on the offering thread) after
  // every successful offer; the session uses it to wake its sending side.
  explicit ControlQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  // Queues a whole frame behind the frames already there. A frame whose body is
  // longer than `max_body()` is refused as `TooLarge` (its body length); a frame
  // shorter than its head is refused as `Truncated`.
  std::expected<void, SendError> offer(ControlFrameBytes frame);

  // The session's control writer: the oldest frame, or nothing when none waits.
  std::optional<ControlFrameBytes> take();
  std::size_t size() const;

  // The session is ending: every later offer fails as `Closed`. Frames already
  // queued stay for `take`.
  void close();
  bool is_closed() const;

  // The session's control writer seals from now on; bodies are limited to
  // `max_sealed_control_body`.
  void set_sealed() { max_body_.store(max_sealed_control_body, std::memory_order_relaxed); }
  // The largest body a frame offered now may carry.
  std::size_t max_body() const { return max_body_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::deque<ControlFrameBytes> frames_;
  bool closed_ = false;
  std::atomic<std::size_t> max_body_{max_control_body};
  const std::function<void()> wake_;
};

// The sending end of a session's control queue. Cheap to copy; every copy offers
// to the same queue, and each sender's frames keep the order it sent them in.
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {}

  // Offers a whole frame (see `ControlQueue::offer`).
  std::expected<void, SendError> offer(ControlFrameBytes frame) const;
  // Frames `body` as `kind` and offers it.
  std::expected<void, SendError> send(ControlKind kind, std::string_view body) const;

  // Writes the notice, frames it as kind 14 and offers it.
  std::expected<void, SendError> send_notice(const Notice& notice) const;
  // Writes the configuration, frames it as kind 4 and offers it.
  std::expected<void, SendError> send_track_config(const TrackConfig& config) const;
  // Writes `TrackClosed`, frames it as kind 16 and offers it.
  std::expected<void, SendError> send_track_closed(std::string_view track, std::uint16_t id,
                                                   std::string_view reason) const;
  // Writes `TrackRefused`, frames it as kind 6 and offers it.
  std::expected<void, SendError> send_track_refused(std::string_view track, std::uint16_t status,
                                                    std::string_view error,
                                                    std::string_view message) const;

  // The largest body the session can carry now.
  std::size_t max_body() const { return queue_->max_body(); }

 private:
  std::shared_ptr<ControlQueue> queue_;
};

}  // namespace brindlet_msp
