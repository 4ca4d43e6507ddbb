// One page connection with the timer that bounds its waits, and the list of
// open connections that keeps their number under the cap. Everything here runs
// on the runtime thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/page/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <list>
#include <memory>

namespace brindlet_app_host::page {

class Connections;

/// One accepted connection. It is listed in its `Connections` from its start
/// until it ends or is closed to make room.
struct Connection {
  Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<Connections> list);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::ip::tcp::socket socket;
  /// Closes the socket when it fires; each arming gets a new generation, so a
  /// firing that was already queued for an earlier arming does nothing.
  boost::asio::steady_timer timer;
  std::uint64_t generation = 0;
  /// Waiting for the request head, or lingering after the answer: the first
  /// to be closed when room is needed.
  bool idle = true;
  /// Bytes of the answer handed to the socket so far, and the answer's size.
  std::uint64_t sent = 0;
  std::uint64_t answer_size = 0;
  /// Bytes the peer had taken when the current progress period began.
  std::uint64_t taken_mark = 0;

 private:
  friend class Connections;
  std::shared_ptr<Connections> list_;
  std::list<Connection*>::iterator place_;
  bool listed_ = false;
};

/// The open connections of one server, oldest first.
class Connections {
 public:
  std::size_t size() const { return order_.size(); }

  /// Closes the oldest idle connection gently or, when none is idle, the
  /// oldest of all with a reset. False when there was nothing to close.
  bool close_oldest();

  /// Closes every connection as `close_oldest` would (the server stops).
  void close_all();

 private:
  friend struct Connection;
  std::list<Connection*> order_;
};

/// Arms `connection`'s timer to close it after `after`.
void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after);

/// Stops `connection`'s timer.
void disarm(Connection& connection);

/// Starts the progress rule of `limits` for an answer of `answer_size` bytes
/// (see `ServeLimits::write_stall`): at the end of each period the connection
/// is closed unless the peer took enough of it meanwhile.
void watch_progress(const std::shared_ptr<Connection>& connection, const ServeLimits& limits,
                    std::uint64_t answer_size);

}  // namespace brindlet_app_host::page
