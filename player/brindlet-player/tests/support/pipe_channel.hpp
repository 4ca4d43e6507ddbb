// Two control channels joined back to back in memory, for tests that play the
// host's side of a join: what one side writes, the other reads. Header-only;
// one single-threaded io_context.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/wire.hpp"

namespace player_test {

// One direction of the pipe, shared by its sender and its receiver. The timer serves as a wake-up
// signal: cancelling it resumes a reader waiting on it.
struct PipeBuffer {
  explicit PipeBuffer(boost::asio::io_context& io) : wake(io) {}
  std::deque<std::uint8_t> bytes;
  bool ended = false;
  boost::asio::steady_timer wake;
};

class PipeRecv : public brindlet_reach::wire::RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<PipeBuffer> b) : b_(std::move(b)) {}
  brindlet_reach::wire::Task<brindlet_reach::wire::StreamRead> read(
      std::span<std::uint8_t> out, brindlet_reach::wire::Clock::time_point deadline) override {
    using brindlet_reach::wire::StreamRead;
    // The coroutine holds its own reference, so the buffer outlives a PipeRecv destroyed while a
    // read is suspended.
    auto b = b_;
    for (;;) {
      // Checked before ended, so bytes written before the end are still delivered. A read may be
      // short: ten bytes queued and room for four give four and leave six.
      if (!b->bytes.empty()) {
        const std::size_t n = std::min(out.size(), b->bytes.size());
        std::copy_n(b->bytes.begin(), n, out.begin());
        b->bytes.erase(b->bytes.begin(), b->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return StreamRead{StreamRead::Status::Data, n, {}};
      }
      if (b->ended) co_return StreamRead{StreamRead::Status::End, 0, {}};
      if (brindlet_reach::wire::Clock::now() >= deadline) co_return StreamRead{StreamRead::Status::TimedOut, 0, {}};
      b->wake.expires_at(deadline);
      boost::system::error_code ec;
      // Expiry and cancellation both resume here. The error code is taken so that a cancelled wait
      // does not throw, and the loop looks at the buffer again to learn what happened.
      co_await b->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  std::shared_ptr<PipeBuffer> b_;
};

class PipeSend : public brindlet_reach::wire::SendStream {
 public:
  explicit PipeSend(std::shared_ptr<PipeBuffer> b) : b_(std::move(b)) {}
  // Dropping the sender ends the stream, so the peer reads End instead of waiting for its
  // deadline.
  ~PipeSend() override { end(); }
  brindlet_reach::wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    // Everything is queued at once with no size limit, so a write never waits for the reader.
    b_->bytes.insert(b_->bytes.end(), bytes.begin(), bytes.end());
    b_->wake.cancel();
    co_return std::expected<void, std::string>{};
  }
  void end() {
    b_->ended = true;
    b_->wake.cancel();
  }

 private:
  std::shared_ptr<PipeBuffer> b_;
};

/// The client's and the host's ends.
struct PipePair {
  std::shared_ptr<brindlet_reach::wire::Framed> client;
  std::shared_ptr<brindlet_reach::wire::Framed> host;
};

// The buffers are crossed: each end sends into the one the other receives from.
inline PipePair pipe_pair(boost::asio::io_context& io) {
  auto to_host = std::make_shared<PipeBuffer>(io);
  auto to_client = std::make_shared<PipeBuffer>(io);
  PipePair p;
  p.client = std::make_shared<brindlet_reach::wire::Framed>(std::make_unique<PipeSend>(to_host),
                                                            std::make_unique<PipeRecv>(to_client));
  p.host = std::make_shared<brindlet_reach::wire::Framed>(std::make_unique<PipeSend>(to_client),
                                                          std::make_unique<PipeRecv>(to_host));
  return p;
}

}  // namespace player_test
