// Letting a session go gently: the last model changes should reach the viewer
// before the connection closes. `flush_tracks` asks the records streams of
// named tracks to write what they hold, finish and be acknowledged, and waits
// for them up to a deadline. Once flushed, a track's records stream is over:
// records sent on it later are lost.
//
// `flush_model_tracks` and `end_session_gently` are the program's two short
// tasks built on it; both run on the host's runtime and nobody waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/end_reason.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::session {

/// How long the wind-down tasks wait for records streams to drain.
inline constexpr std::chrono::milliseconds flush_limit{2'000};

/// Flushes the records streams of the open tracks `names`, in that order,
/// within `timeout` in all: for each, a flush marker is queued behind its
/// records (waiting for room while the channel is full) and its answer is
/// awaited. Names that match no open records track with a stream, and
/// channels already closed, are passed over. Returns at the deadline at the
/// latest. The tracks lock is held only while the senders are collected.
boost::asio::awaitable<void> flush_tracks(std::shared_ptr<SessionShared> shared, std::vector<std::string> names,
                                          std::chrono::milliseconds timeout);

/// Flushes "model.state" and "model.commands" within 2 s.
boost::asio::awaitable<void> flush_model_tracks(std::shared_ptr<SessionShared> shared);

/// Ends the session in the program's track table with the reason; the
/// program's table lives above this component, so it is handed in.
using EndInTable = std::function<void(EndReason)>;

/// Ends a session for `reason`: sets its paused flag (so no further picture
/// goes out), flushes "model.state" within 2 s, ends the session in the track
/// table (its result is not looked at), then closes the session with the
/// close code of the reason (`close_code`).
boost::asio::awaitable<void> end_session_gently(ControlSender control, EndInTable end_in_table, EndReason reason);

}  // namespace brindlet_msp_quic::session
