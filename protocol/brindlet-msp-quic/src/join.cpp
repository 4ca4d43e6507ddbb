#include "brindlet_msp_quic/join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_reach/tls.hpp"

namespace brindlet_msp_quic::server {

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;

void SessionChannel::wake() {
  auto parked = std::move(waiters_);
  waiters_.clear();
  for (auto& w : parked) static_cast<asio::steady_timer*>(w.get())->cancel();
}

wire::Task<void> SessionChannel::park() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

wire::Task<bool> SessionChannel::send(session::SessionHandle session) {
  while (!closed_ && queue_.size() >= capacity) co_await park();
  if (closed_) co_return false;
  queue_.push_back(std::move(session));
  wake();
  co_return true;
}

wire::Task<std::optional<session::SessionHandle>> SessionChannel::recv() {
  while (queue_.empty() && !closed_) co_await park();
  co_return try_recv();
}

std::optional<session::SessionHandle> SessionChannel::try_recv() {
  if (queue_.empty()) return std::nullopt;
  session::SessionHandle s = std::move(queue_.front());
  queue_.pop_front();
  wake();  // a sender waiting for room
  return s;
}

void SessionChannel::close() {
  closed_ = true;
  wake();
}

namespace {

void log_failed(const std::string& text) {
  log::to(log::server_target)->debug("msp: handshake failed: {}", text);
}

}  // namespace

wire::Task<std::optional<JoinedSession>> join_connection(JoinStart start, JoinWaits waits) {
  auto connection = start.connection;
  // 1. The QUIC handshake (the layer ends one that takes too long).
  auto settled = std::make_shared<Signal>();
  quic::ConnectionHandlers others;
  others.on_handshake = [settled] { settled->raise(); };
  others.on_close = [settled](const quic::CloseInfo&) { settled->raise(); };
  auto hub = binding::QuicStreams::attach(connection, std::move(others));
  if (connection->handshake_complete() || connection->closed()) settled->raise();
  co_await settled->wait();
  if (!connection->handshake_complete() || hub->closed()) {
    log_failed(hub->close_text().empty() ? std::string("the connection closed during its handshake")
                                         : hub->close_text());
    co_return std::nullopt;
  }

  // 2. The control stream and its first frame, within 5 s.
  const auto deadline = Clock::now() + waits.hello;
  auto stream = co_await hub->accept_bidi(deadline);
  if (!stream) {
    if (hub->closed()) {
      connection->close(4, "protocol error");
      log_failed(hub->close_text());
    } else {
      connection->close(5, "no hello");
      log_failed("no Hello within 5 s");
    }
    co_return std::nullopt;
  }
  auto channel = std::make_shared<wire::Framed>(hub->send(*stream), hub->recv(*stream));
  ControlReader reader(channel);
  auto first = co_await reader.read_frame_until(deadline);
  FirstFrame first_frame;
  if (!first) {
    first_frame = std::unexpected(first.error());
  } else if (first->status == wire::Read::Status::TimedOut) {
    connection->close(5, "no hello");
    log_failed("no Hello within 5 s");
    co_return std::nullopt;
  } else if (first->status == wire::Read::Status::Frame) {
    first_frame = std::optional<wire::ControlFrame>(std::move(first->frame));
  } else {
    first_frame = std::optional<wire::ControlFrame>();
  }

  // 3-4. What the handshake needs of the connection.
  const std::size_t max_datagram = connection->max_datagram_payload();
  std::optional<std::string> fingerprint;
  // The layer kept the chain only after checking the certificate's handshake signature.
  if (auto chain = connection->peer_certificates(); !chain.empty()) {
    fingerprint = brindlet_reach::tls::sha256_hex(chain.front());
  }
  auto bound = std::make_shared<Binding>(binding::quic_link(hub, *stream), channel, DatagramPrefix{}, max_datagram);
  HandshakeInput input{bound,       std::move(reader), std::move(fingerprint), std::nullopt, std::nullopt,
                       start.rate,  std::move(first_frame), start.config, start.acceptor, waits};

  // 5-8.
  auto outcome = co_await handshake(std::move(input));
  if (auto* joined = std::get_if<JoinedSession>(&outcome)) co_return std::move(*joined);
  if (auto* failed = std::get_if<Failed>(&outcome)) log_failed(failed->text);
  co_return std::nullopt;
}

wire::Task<void> join_task(JoinStart start, std::shared_ptr<SessionChannel> sessions, JoinWaits waits,
                           session::SessionTimings timings) {
  // The handshake limit counts this connection until its join has been
  // answered, not only until TLS is done.
  auto permit = std::move(start.permit);
  auto joined = co_await join_connection(std::move(start), waits);
  permit.reset();
  if (!joined) co_return;
  auto binding = joined->binding;
  auto handle = session::start(std::move(*joined), co_await asio::this_coro::executor, timings);
  // A session nobody takes would run on with nobody listening to it.
  if (!co_await sessions->send(std::move(handle))) binding->close(2, "");
}

JoinFn join_with(asio::any_io_executor executor, std::shared_ptr<SessionChannel> sessions, JoinWaits waits,
                 session::SessionTimings timings) {
  // The door keeps this function and admitted sessions keep their connection,
  // which keeps the door: only the program's own reference may keep the channel.
  std::weak_ptr<SessionChannel> weak = sessions;
  return [executor, weak, waits, timings](JoinStart start) {
    auto sessions = weak.lock();
    if (!sessions) {
      sessions = std::make_shared<SessionChannel>();
      sessions->close();  // nobody takes sessions any more: a join that succeeds drops its session
    }
    asio::co_spawn(executor, join_task(std::move(start), std::move(sessions), waits, timings), asio::detached);
  };
}

}  // namespace brindlet_msp_quic::server
