#include "brindlet_app_host/run/wake_up.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_app_host::run {

WakeUp::WakeUp(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void WakeUp::raise() {
  std::shared_ptr<boost::asio::steady_timer> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      stored_ = true;
      return;
    }
    waiter = std::move(waiter_);
  }
  // The timer belongs to the runtime thread: it is cancelled there.
  boost::asio::post(executor_, [waiter] { waiter->cancel(); });
}

boost::asio::awaitable<void> WakeUp::wait() {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, boost::asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    if (stored_) {
      stored_ = false;
      co_return;
    }
    waiter_ = timer;
  }
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  // Cancelled from outside (the task set's abort) rather than raised: no longer waiting.
  if (waiter_ == timer) waiter_.reset();
}

}  // namespace brindlet_app_host::run
