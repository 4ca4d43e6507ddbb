/*
 * Counts the sinks still alive in a session so that a coroutine can wait for them to go. A
 * SinkLease adds one when built from a SinkLeases and takes it off once, when destroyed or
 * assigned over; an empty lease counts nothing.
 */
#include "brindlet_msp_quic/sink_leases.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_msp_quic::session {

SinkLease::SinkLease(std::shared_ptr<SinkLeases> leases) : leases_(std::move(leases)) {
  if (leases_) leases_->out_.fetch_add(1, std::memory_order_relaxed);
}

SinkLease& SinkLease::operator=(SinkLease&& other) noexcept {
  if (this != &other) {
    // The old lease is returned first; the one moved in keeps its count, so nothing is added.
    give_back();
    leases_ = std::move(other.leases_);
  }
  return *this;
}

SinkLease::~SinkLease() { give_back(); }

void SinkLease::give_back() noexcept {
  // Released after everything the sink held: the waiting runtime then sees
  // the sink's references gone too.
  if (auto leases = std::exchange(leases_, nullptr)) leases->out_.fetch_sub(1, std::memory_order_release);
}

boost::asio::awaitable<bool> SinkLeases::all_back(std::chrono::steady_clock::time_point deadline) const {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Polls at most 5 ms apart, since give_back wakes nobody. A deadline already past gives the
  // answer at once.
  while (out() > 0 && Clock::now() < deadline) {
    timer.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return out() == 0;
}

}  // namespace brindlet_msp_quic::session
