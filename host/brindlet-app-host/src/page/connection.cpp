#include "connection.hpp"

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>

namespace brindlet_app_host::page {

namespace {

using boost::system::error_code;

// Bytes of the answer the peer has acknowledged: handed to the socket minus
// what still waits in its send queue. What the kernel buffers for a peer that
// does not read is no progress.
std::uint64_t taken_by_peer(Connection& c) {
  int queued = 0;
  if (!c.socket.is_open() || ::ioctl(c.socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  const auto waiting = static_cast<std::uint64_t>(std::max(queued, 0));
  return c.sent > waiting ? c.sent - waiting : 0;
}

// Closes with a reset: the kernel drops what it still holds for the peer at
// once instead of keeping it, possibly megabytes, for a peer that does not read.
void drop(Connection& c) {
  error_code ignored;
  c.socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  c.socket.close(ignored);
}

void rearm_progress(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds period,
                    std::uint64_t min_progress) {
  const std::uint64_t generation = ++connection->generation;
  connection->timer.expires_after(period);
  connection->timer.async_wait([weak = std::weak_ptr<Connection>(connection), generation, period,
                                min_progress](error_code ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c || c->generation != generation) return;
    const std::uint64_t taken = taken_by_peer(*c);
    const std::uint64_t rest = c->answer_size > c->taken_mark ? c->answer_size - c->taken_mark : 0;
    if (taken < c->taken_mark || taken - c->taken_mark < std::min(min_progress, rest)) {
      drop(*c);
      return;
    }
    c->taken_mark = taken;
    rearm_progress(c, period, min_progress);
  });
}

}  // namespace

Connection::Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<Connections> list)
    : socket(std::move(s)), timer(socket.get_executor()), list_(std::move(list)) {
  place_ = list_->order_.insert(list_->order_.end(), this);
  listed_ = true;
}

Connection::~Connection() {
  if (listed_) list_->order_.erase(place_);
}

bool Connections::close_oldest() {
  auto victim = std::find_if(order_.begin(), order_.end(), [](Connection* c) { return c->idle; });
  if (victim == order_.end()) {
    if (order_.empty()) return false;
    victim = order_.begin();
  }
  Connection& c = **victim;
  order_.erase(victim);
  c.listed_ = false;
  // Its task wakes with an error and ends; until then it no longer counts. An
  // idle one is closed gently, so an answer it already wrote still arrives.
  if (c.idle) {
    error_code ignored;
    c.socket.close(ignored);
  } else {
    drop(c);
  }
  return true;
}

void Connections::close_all() {
  while (close_oldest()) {
  }
}

void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after) {
  const std::uint64_t generation = ++connection->generation;
  connection->timer.expires_after(after);
  connection->timer.async_wait(
      [weak = std::weak_ptr<Connection>(connection), generation](error_code ec) {
        if (ec) return;
        const auto c = weak.lock();
        if (!c || c->generation != generation) return;
        error_code ignored;
        c->socket.close(ignored);
      });
}

void disarm(Connection& connection) {
  ++connection.generation;
  connection.timer.cancel();
}

void watch_progress(const std::shared_ptr<Connection>& connection, const ServeLimits& limits,
                    std::uint64_t answer_size) {
  connection->answer_size = answer_size;
  connection->sent = 0;
  connection->taken_mark = 0;
  rearm_progress(connection, limits.write_stall, limits.min_progress);
}

}  // namespace brindlet_app_host::page
