/*
 * Lets coroutines sleep until told to go on, by cancelling the timers they wait on. Signal stays
 * raised for good and wakes every parked waiter, while Wakeup keeps one waiter and one pending
 * mark that each completed wait uses up. Several notifies before a wait therefore end only one
 * wait.
 */
#include "brindlet_msp_quic/signal.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_msp_quic {

namespace asio = boost::asio;

void Signal::raise() {
  raised_ = true;
  auto parked = std::move(waiters_);
  waiters_.clear();
  for (auto& w : parked) static_cast<asio::steady_timer*>(w.get())->cancel();
}

asio::awaitable<void> Signal::wait(std::chrono::steady_clock::time_point deadline) {
  if (raised_) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiters_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // After a timeout this removes the waiter's own entry; after a raise the list was already
  // emptied and nothing matches.
  std::erase(waiters_, std::static_pointer_cast<void>(timer));
}

void Wakeup::notify() {
  asio::post(executor_, [self = shared_from_this()] { self->fire(); });
}

void Wakeup::fire() {
  pending_ = true;
  if (waiter_) static_cast<asio::steady_timer*>(waiter_.get())->cancel();
}

asio::awaitable<void> Wakeup::wait() {
  auto self = shared_from_this();
  // The mark decides, not the timer, so a notify that came before the wait is not lost.
  while (!pending_) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
    waiter_ = timer;
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiter_.reset();
  }
  pending_ = false;
}

}  // namespace brindlet_msp_quic
