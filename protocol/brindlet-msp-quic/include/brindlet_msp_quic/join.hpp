// The native door's join: one task per accepted connection that waits for the
// QUIC handshake, reads the first control frame within 5 s, runs the join
// handshake, starts the admitted client's session and hands the session's
// handle to the program through the door's session channel.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/handshake.hpp"
#include "brindlet_msp_quic/server.hpp"

namespace brindlet_msp_quic::server {

/// A door's channel of started sessions, in the order their joins finished.
/// At most 16 wait to be taken; a join whose session does not fit waits for
/// room. Runtime thread only.
class SessionChannel {
 public:
  static constexpr std::size_t capacity = 16;

  /// Queues `session`, waiting while 16 are queued. False when the channel is
  /// closed (before or during the wait): the session is then dropped.
  brindlet_reach::wire::Task<bool> send(session::SessionHandle session);
  /// The next session, waiting for one; nothing once closed and empty.
  brindlet_reach::wire::Task<std::optional<session::SessionHandle>> recv();
  /// The next session if one is queued.
  std::optional<session::SessionHandle> try_recv();
  /// The program no longer takes sessions: queued ones stay readable, waiting
  /// and later senders drop theirs.
  void close();
  std::size_t size() const { return queue_.size(); }
  bool closed() const { return closed_; }

 private:
  void wake();
  brindlet_reach::wire::Task<void> park();

  std::deque<session::SessionHandle> queue_;
  bool closed_ = false;
  std::vector<std::shared_ptr<void>> waiters_;
};

/// The handshake part of a native door's join: waits for the QUIC handshake,
/// reads the first control frame within 5 s and runs the join handshake.
/// Gives the admitted client's join, or nothing when the join failed or was
/// refused (the connection is then closed or closing). A failed join is logged
/// at debug level on `brindlet_msp_quic::server` as "msp: handshake failed:
/// {}"; a refused one is not logged.
brindlet_reach::wire::Task<std::optional<JoinedSession>> join_connection(JoinStart start, JoinWaits waits = {});

/// The join of one accepted connection of the native door: `join_connection`,
/// then `session::start` on the caller's executor, then the handle into
/// `sessions`. When the channel is closed the session's link is closed with
/// code 2.
brindlet_reach::wire::Task<void> join_task(JoinStart start, std::shared_ptr<SessionChannel> sessions,
                                           JoinWaits waits = {}, session::SessionTimings timings = {});

/// The door's `JoinFn`: spawns `join_task` on `executor` for every connection.
/// It holds `sessions` weakly: once the program drops the channel, admitted
/// sessions are closed.
JoinFn join_with(boost::asio::any_io_executor executor, std::shared_ptr<SessionChannel> sessions,
                 JoinWaits waits = {}, session::SessionTimings timings = {});

}  // namespace brindlet_msp_quic::server
