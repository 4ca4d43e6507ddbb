// The host's reading end of a session's control stream: cuts `ControlFrame`s
// out of the stream's receive half and, once the session is sealed, opens each
// of them. The framing itself is the control channel of brindlet_reach/wire.hpp;
// this type gives the join and the session its error texts and its seal switch.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <functional>

#include "brindlet_msp/control_sender.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic {

/// One owner at a time: first the join, then the session's control reader.
class ControlReader {
 public:
  /// Reads from `channel`, which the control writer shares for the send half.
  explicit ControlReader(std::shared_ptr<brindlet_reach::wire::Framed> channel) : channel_(std::move(channel)) {}

  /// The next frame (the inner one once sealed), or nothing when the stream
  /// ended (an incomplete frame's bytes are dropped). Error texts: "invalid
  /// control len: < 2", "message too large: {L} bytes", "sealed control:
  /// {seal error}" (also for a plain frame once sealed), or the transport's
  /// own read error text. An error ends nothing; the caller decides.
  brindlet_reach::wire::Task<std::expected<std::optional<brindlet_reach::wire::ControlFrame>, std::string>>
  read_frame();

  /// The next frame when the stream's bytes already buffered hold all of it,
  /// handed out without waiting or copying (`brindlet_reach::wire::take_buffered`):
  /// nothing when they do not. The body's view lasts until the next read. Error
  /// texts as `read_frame`'s. A reader drains with this, then waits with `read_frame`.
  std::expected<std::optional<brindlet_reach::wire::FrameView>, std::string> take_buffered();

  /// The same, giving up at `deadline` (status `TimedOut`).
  brindlet_reach::wire::Task<std::expected<brindlet_reach::wire::Read, std::string>> read_frame_until(
      std::chrono::steady_clock::time_point deadline);

  /// From now on every frame must be sealed with `seal`, in both directions of
  /// the channel. Called once, right after the key answer has gone out.
  void attach_seal(std::shared_ptr<brindlet_msp::SessionSeal> seal);

  const std::shared_ptr<brindlet_reach::wire::Framed>& channel() const { return channel_; }

  /// The reader's text for a channel error.
  static std::string error_text(const brindlet_reach::wire::Error& error);

 private:
  std::shared_ptr<brindlet_reach::wire::Framed> channel_;
};

/// What the control writer holds.
struct ControlWriterParts {
  /// The session's control queue, filled by `ControlSender`s; its wake callback
  /// notifies `wake`, and so must whoever closes it. A closed queue that has
  /// run dry ends the writer.
  std::shared_ptr<brindlet_msp::ControlQueue> queue;
  std::shared_ptr<Wakeup> wake;
  /// The control stream (its send half); frames are sealed when its sealed
  /// switch is on (`ControlReader::attach_seal`).
  std::shared_ptr<brindlet_reach::wire::Framed> channel;
  /// Ends the send half in order after the close frame and waits, at most 2 s,
  /// until the peer has it (nothing to do on a carrier).
  std::function<brindlet_reach::wire::Task<void>()> finish;
  /// Raised once when the writer ends.
  std::shared_ptr<Signal> control_closed;
};

/// The session's only writer of its control stream once the session has
/// started: writes queued frames in queue order (sealed when the session is),
/// and after a close frame (kind 0x7F) ends the stream in order. A write
/// failure is passed over; a frame that cannot be sealed (a body over 16356
/// bytes, a malformed frame, the counter used up) is dropped before anything
/// is written and ends the writer. A malformed frame on a plain session is
/// dropped too, since writing it would break the peer's framing. Its end, for
/// whatever reason, raises `control_closed`.
brindlet_reach::wire::Task<void> control_writer(ControlWriterParts parts);

}  // namespace brindlet_msp_quic
