#include "brindlet_app_host/tasks/timing.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

std::int64_t wall_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::shared_ptr<Bell> Bell::make(asio::any_io_executor executor) {
  return std::shared_ptr<Bell>(new Bell(std::move(executor)));
}

void Bell::ring() {
  {
    std::lock_guard lock(mutex_);
    rung_ = true;
  }
  // The timer is touched only on its own executor: the cancel is posted there. A
  // ring that lands between the waiter's check and its wait is still seen, since
  // the waiter checks and starts waiting without giving the thread up in between.
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_.cancel();
  });
}

bool Bell::take_ring() {
  std::lock_guard lock(mutex_);
  return std::exchange(rung_, false);
}

asio::awaitable<bool> Bell::wait_until(SteadyTime deadline) {
  auto keep = shared_from_this();
  for (;;) {
    if (take_ring()) co_return true;
    if (deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) co_return false;
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancel without a kept ring (a stale posted cancel) waits again.
  }
}

}  // namespace brindlet_app_host::tasks
