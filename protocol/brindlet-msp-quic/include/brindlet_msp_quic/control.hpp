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

#include "brindlet_msp/seal.hpp"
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

}  // namespace brindlet_msp_quic
