/*
 * Turns the callbacks of a QUIC connection into streams that coroutines accept, read and write.
 * The handlers installed by attach file arriving bytes, ends and resets in a record per stream,
 * queue the streams the peer opens, and wake whoever is parked in wait_event; a woken coroutine
 * looks at the shared state again before it waits once more. Writes go straight to the connection.
 * Nothing here locks, so handlers and coroutines must not run at the same time.
 */
#include "brindlet_msp_quic/quic_streams.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quic/internal.hpp"

namespace brindlet_msp_quic::binding {

namespace asio = boost::asio;
using brindlet_reach::wire::StreamRead;
using Clock = std::chrono::steady_clock;

namespace {

bool peer_opened(std::int64_t stream, bool we_are_server) {
  // The low bit of a stream id tells who opened it: 0 the client, 1 the server.
  return ((stream & 1) == 0) == we_are_server;
}

class RecvHalf : public brindlet_reach::wire::RecvStream {
 public:
  RecvHalf(std::shared_ptr<QuicStreams> hub, std::int64_t stream) : hub_(std::move(hub)), stream_(stream) {}

  asio::awaitable<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    for (;;) {
      // Looked up anew on each turn, because let_go may erase records while this coroutine waits.
      auto& in = hub_->inbound(stream_);
      if (in.forgotten) co_return StreamRead{StreamRead::Status::Failed, 0, "the stream was stopped"};
      // Buffered bytes go out before a reset, an end or a closed connection is reported, so what
      // arrived earlier is not lost. The deadline comes last: a read whose deadline has passed
      // still returns what is there.
      if (!in.bytes.empty()) {
        std::size_t n = std::min(out.size(), in.bytes.size());
        std::copy_n(in.bytes.begin(), n, out.begin());
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return StreamRead{StreamRead::Status::Data, n, {}};
      }
      if (in.reset) {
        co_return StreamRead{StreamRead::Status::Failed, 0, fmt::format("stream reset by peer: code {}", *in.reset)};
      }
      if (in.fin) co_return StreamRead{StreamRead::Status::End, 0, {}};
      if (hub_->closed()) co_return StreamRead{StreamRead::Status::Failed, 0, hub_->close_text()};
      if (Clock::now() >= deadline) co_return StreamRead{StreamRead::Status::TimedOut, 0, {}};
      co_await hub_->wait_event(deadline);
    }
  }

 private:
  std::shared_ptr<QuicStreams> hub_;
  std::int64_t stream_;
};

class SendHalf : public brindlet_reach::wire::SendStream {
 public:
  SendHalf(std::shared_ptr<QuicStreams> hub, std::int64_t stream) : hub_(std::move(hub)), stream_(stream) {}

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    // The layer copies the bytes and keeps them until acknowledged.
    co_return hub_->connection()->write(stream_, bytes);
  }

 private:
  std::shared_ptr<QuicStreams> hub_;
  std::int64_t stream_;
};

}  // namespace

std::shared_ptr<QuicStreams> QuicStreams::attach(std::shared_ptr<quic::Connection> connection,
                                                 quic::ConnectionHandlers others) {
  std::shared_ptr<QuicStreams> hub(new QuicStreams(connection));
  // The handlers hold the hub weakly, so the connection does not keep it alive; once it is gone
  // they only pass events on to the caller's own handlers.
  std::weak_ptr<QuicStreams> weak = hub;
  const bool server = connection->impl().server;
  quic::ConnectionHandlers h = others;
  h.on_stream_data = [weak, server](std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    auto self = weak.lock();
    if (!self) return;
    // Has to be asked before operator[] makes the record: a stream is offered to the accept calls
    // only with its first data.
    bool known = self->inbound_.contains(stream);
    auto& in = self->inbound_[stream];
    if (!in.forgotten) in.bytes.insert(in.bytes.end(), data.begin(), data.end());
    in.fin = in.fin || fin;
    if (!known && peer_opened(stream, server)) {
      // The second bit of a stream id marks a one-way stream. On a server, id 4 is a client's
      // two-way stream and id 6 a client's one-way stream.
      if ((stream & 2) == 0) {
        self->peer_bidi_.push_back(stream);
      } else {
        self->peer_uni_.push_back(stream);
      }
    }
    self->wake();
  };
  h.on_stream_reset = [weak, server](std::int64_t stream, std::uint64_t code) {
    auto self = weak.lock();
    if (!self) return;
    // A peer's one-way stream nothing holds was let go here, or was reset
    // before its first byte and so never offered: nobody reads it.
    if ((stream & 2) != 0 && peer_opened(stream, server) && !self->inbound_.contains(stream)) return;
    self->inbound_[stream].reset = code;
    self->wake();
  };
  h.on_datagram = [weak, on_datagram = std::move(others.on_datagram)] {
    if (auto self = weak.lock()) self->wake();
    if (on_datagram) on_datagram();
  };
  h.on_close = [weak, on_close = std::move(others.on_close)](const quic::CloseInfo& info) {
    if (auto self = weak.lock()) {
      // Set before wake, so that the coroutines it resumes find the connection closed and do not
      // park again.
      self->closed_ = true;
      self->close_info_ = info;
      self->close_text_ = info.reason.empty() ? fmt::format("connection closed: code {}", info.code)
                                              : fmt::format("connection closed: code {} {}", info.code, info.reason);
      self->wake();
    }
    if (on_close) on_close(info);
  };
  connection->set_handlers(std::move(h));
  return hub;
}

std::unique_ptr<brindlet_reach::wire::RecvStream> QuicStreams::recv(std::int64_t stream) {
  return std::make_unique<RecvHalf>(shared_from_this(), stream);
}

std::unique_ptr<brindlet_reach::wire::SendStream> QuicStreams::send(std::int64_t stream) {
  return std::make_unique<SendHalf>(shared_from_this(), stream);
}

void QuicStreams::wake() {
  // The list is taken whole before any timer is cancelled, so a coroutine that parks again joins a
  // fresh list.
  auto parked = std::move(waiters_);
  waiters_.clear();
  for (auto& w : parked) static_cast<asio::steady_timer*>(w.get())->cancel();
}

// Returns on a wake or at the deadline without telling which, so callers loop and test their own
// condition. The timer itself is the parking place: wake cancels it, and the error that gives is
// swallowed.
asio::awaitable<void> QuicStreams::wait_event(Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // After a wake the list no longer holds this timer; after a timeout it still does and must be
  // removed.
  std::erase(waiters_, std::static_pointer_cast<void>(timer));
}

asio::awaitable<std::optional<std::int64_t>> QuicStreams::accept_bidi(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    // Streams are taken by index and stay in the list. One already queued is returned even after
    // the close or the deadline.
    if (accepted_bidi_ < peer_bidi_.size()) co_return peer_bidi_[accepted_bidi_++];
    if (closed_ || Clock::now() >= deadline) co_return std::nullopt;
    co_await wait_event(deadline);
  }
}

asio::awaitable<std::optional<std::int64_t>> QuicStreams::accept_uni() {
  auto self = shared_from_this();
  for (;;) {
    if (!peer_uni_.empty()) {
      const auto stream = peer_uni_.front();
      peer_uni_.pop_front();
      co_return stream;
    }
    if (closed_) co_return std::nullopt;
    // There is no deadline here: only a new stream or the close ends the wait.
    co_await wait_event(Clock::time_point::max());
  }
}

// The record stays, marked, so that later data is dropped and a later read fails instead of
// waiting.
void QuicStreams::forget(std::int64_t stream) {
  auto& in = inbound_[stream];
  in.forgotten = true;
  in.bytes.clear();
  in.bytes.shrink_to_fit();
}

void QuicStreams::let_go(std::int64_t stream, std::uint64_t code) {
  auto it = inbound_.find(stream);
  // The peer is told to stop only when the stream has not ended, been reset or been forgotten; no
  // record at all counts as unfinished.
  const bool unfinished =
      it == inbound_.end() || (!it->second.fin && !it->second.reset && !it->second.forgotten);
  if (unfinished && !closed_) connection_->reset_stream(stream, code);
  if (it != inbound_.end()) inbound_.erase(it);
}

asio::awaitable<void> QuicStreams::finish_and_wait(std::int64_t stream, std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + limit;
  // An empty write carries just the end of the stream; if it is refused, there is nothing to wait
  // for.
  if (!connection_->write(stream, {}, true)) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  // The layer reports no acknowledgement event: look again every few milliseconds.
  // Looked up, never made: a record per stream sent would outlive it.
  auto stopped = [&] {
    auto it = inbound_.find(stream);
    return it != inbound_.end() && it->second.reset.has_value();
  };
  while (!closed_ && connection_->unacked_bytes(stream) > 0 && !stopped() && Clock::now() < deadline) {
    // Never sleeps past the deadline: with a limit of 25 ms the looks come at about 10, 20 and 25
    // ms.
    tick.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace brindlet_msp_quic::binding
