// In-memory stand-ins for the two sides of a QUIC bidirectional stream.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/wire.hpp"

namespace reach_test {

// Hands out scripted chunks, one per read (a chunk larger than the read is
// split). When the script is used up it ends the stream, or with `hang` waits
// until the read's deadline.
class ScriptedRecv : public brindlet_reach::wire::RecvStream {
 public:
  struct Script {
    std::deque<std::vector<std::uint8_t>> chunks;
    bool hang = false;
    std::string fail;  // when not empty: fail with this text once the chunks are used up
  };
  explicit ScriptedRecv(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  brindlet_reach::wire::Task<brindlet_reach::wire::StreamRead> read(
      std::span<std::uint8_t> out, brindlet_reach::wire::Clock::time_point deadline) override {
    using brindlet_reach::wire::StreamRead;
    auto script = script_;
    if (!script->chunks.empty()) {
      auto& front = script->chunks.front();
      const std::size_t n = std::min(out.size(), front.size());
      std::copy(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      if (front.empty()) script->chunks.pop_front();
      co_return StreamRead{StreamRead::Status::Data, n, {}};
    }
    if (!script->fail.empty()) co_return StreamRead{StreamRead::Status::Failed, 0, script->fail};
    if (!script->hang) co_return StreamRead{StreamRead::Status::End, 0, {}};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return StreamRead{StreamRead::Status::TimedOut, 0, {}};
  }

 private:
  std::shared_ptr<Script> script_;
};

// Collects everything written.
class CollectingSend : public brindlet_reach::wire::SendStream {
 public:
  explicit CollectingSend(std::shared_ptr<std::vector<std::uint8_t>> sink) : sink_(std::move(sink)) {}
  brindlet_reach::wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    sink_->insert(sink_->end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> sink_;
};

}  // namespace reach_test
