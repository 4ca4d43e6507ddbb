/*
 * Passes control messages from senders to whoever drains the queue. A `ControlSender` builds a
 * JSON body, frames it and offers it to its `ControlQueue`, which checks the frame, stores it in
 * order and then calls the wake callback. One mutex guards the frames and the closed flag.
 */
#include "brindlet_msp/control_sender.hpp"

#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

std::string SendError::text() const {
  switch (kind_) {
    case Kind::Closed: return "control queue closed";
    case Kind::Full: return "control queue full";
    case Kind::Wire: return wire_.message();
  }
  // Reached only for a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind lacks a case.
  return "control queue error";
}

std::ostream& operator<<(std::ostream& os, const SendError& e) { return os << e.text(); }

// The size checks need no lock and come first. A queue that is both closed and full reports
// closed, and a refused frame does not trigger the wake callback.
std::expected<void, SendError> ControlQueue::offer(ControlFrameBytes frame) {
  if (frame.size() < control_frame_head) {
    return std::unexpected(SendError::wire(WireError::truncated(control_frame_head, frame.size())));
  }
  const std::size_t body = frame.size() - control_frame_head;
  if (body > max_body()) return std::unexpected(SendError::wire(WireError::too_large(body)));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError::closed());
    if (frames_.size() >= capacity) return std::unexpected(SendError::full());
    frames_.push_back(std::move(frame));
  }
  // Called after the lock is released, so the callback may itself call `take()`; with the mutex
  // still held that would deadlock.
  if (wake_) wake_();
  return {};
}

// Does not look at the closed flag, so frames queued before `close()` can still be drained. An
// empty result does not tell whether the queue is closed.
std::optional<ControlFrameBytes> ControlQueue::take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  ControlFrameBytes frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Other threads may change the queue right after the lock is released, so the number is only a
// snapshot.
std::size_t ControlQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

// Sets the flag and leaves the queued frames in place; from then on `offer` refuses new ones.
void ControlQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ControlQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::expected<void, SendError> ControlSender::offer(ControlFrameBytes frame) const {
  return queue_->offer(std::move(frame));
}

// The queue's own body limit is used, so an oversized body is refused before a frame is allocated.
// `offer` repeats the check for frames that were built elsewhere.
std::expected<void, SendError> ControlSender::send(ControlKind kind, std::string_view body) const {
  auto frame = frame_control(kind, body, queue_->max_body());
  if (!frame) return std::unexpected(SendError::wire(std::move(frame.error())));
  return queue_->offer(std::move(*frame));
}

std::expected<void, SendError> ControlSender::send_notice(const Notice& notice) const {
  return send(ControlKind::notice, notice.to_json_text());
}

std::expected<void, SendError> ControlSender::send_track_config(const TrackConfig& config) const {
  std::string body;
  body.reserve(128);
  write_json(body, config);
  return send(ControlKind::track_config, body);
}

std::expected<void, SendError> ControlSender::send_track_closed(std::string_view track,
                                                                std::uint16_t id,
                                                                std::string_view reason) const {
  std::string body;
  body.reserve(128);
  // The writer appends to `body`, so a string written straight into `body` lands as the value of
  // the key before it. `close()` must run before `body` is sent.
  ObjectWriter o(body);
  o.key("track");
  write_json_string(body, track);
  o.field("id", id);
  o.key("reason");
  write_json_string(body, reason);
  o.close();
  return send(ControlKind::track_closed, body);
}

std::expected<void, SendError> ControlSender::send_track_refused(std::string_view track,
                                                                 std::uint16_t status,
                                                                 std::string_view error,
                                                                 std::string_view message) const {
  std::string body;
  body.reserve(128);
  // Uses the same alternation of `key` and direct string writes; each string must directly follow
  // its key.
  ObjectWriter o(body);
  o.key("track");
  write_json_string(body, track);
  o.field("status", status);
  o.key("error");
  write_json_string(body, error);
  o.key("message");
  write_json_string(body, message);
  o.close();
  return send(ControlKind::track_refused, body);
}

}  // namespace brindlet_msp
