/*
 * Keeps count of a group of coroutines so that they can be told to stop and waited for. abort only
 * sets the flag and wakes the sleepers and registered wake-ups; each body has to notice and return
 * before until_empty can finish.
 */
#include "brindlet_app_host/run/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brindlet_app_host::run {

TaskSet::TaskSet(boost::asio::any_io_executor executor) : executor_(executor), emptied_(executor) {}

void TaskSet::spawn(std::function<boost::asio::awaitable<void>()> body) {
  ++running_;
  // The completion handler holds the set, so it lives until its last body has ended.
  auto self = shared_from_this();
  boost::asio::co_spawn(executor_, std::move(body), [self](std::exception_ptr) {
    if (--self->running_ == 0) self->emptied_.raise();
  });
}

void TaskSet::raise_on_abort(std::shared_ptr<WakeUp> wake_up) { wake_ups_.push_back(std::move(wake_up)); }

void TaskSet::abort() {
  aborted_ = true;
  for (auto& weak : sleeps_) {
    if (auto timer = weak.lock()) timer->cancel();
  }
  sleeps_.clear();
  for (auto& w : wake_ups_) w->raise();
}

boost::asio::awaitable<bool> TaskSet::sleep(std::chrono::steady_clock::duration d) {
  if (aborted_) co_return false;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, d);
  // Sleeps that ended leave expired entries; clearing them here keeps the list from growing.
  std::erase_if(sleeps_, [](const auto& w) { return w.expired(); });
  sleeps_.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // The flag decides, not the timer's error: false tells the caller to end.
  co_return !aborted_;
}

boost::asio::awaitable<void> TaskSet::until_empty() {
  while (running_ != 0) co_await emptied_.wait();
}

}  // namespace brindlet_app_host::run
