// The shared updater object, its check request and the runtime's waits.
#include "brindlet_update/task.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_update {

namespace asio = boost::asio;

void CheckRequest::raise() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    listener = listener_;
  }
  if (listener) listener();
}

bool CheckRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void CheckRequest::listen(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

namespace {

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

  asio::awaitable<bool> wait(Duration length, CheckRequest* request) override {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(length);
    StopRegistration on_stop;
    if (stop_) {
      std::weak_ptr<asio::steady_timer> weak = timer;
      on_stop.emplace(stop_->get_token(), [weak, executor] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
      if (stop_->stop_requested()) co_return false;
    }
    // The listener goes with the wait, also when the task is destroyed while it
    // waits: a later raise must not post to a runtime that may be gone.
    struct Unlisten {
      CheckRequest* request;
      ~Unlisten() {
        if (request) request->listen(nullptr);
      }
    } unlisten{request};
    if (request) {
      // The raise may come from any thread: the cancel runs on the timer's own.
      std::weak_ptr<asio::steady_timer> weak = timer;
      request->listen([weak, executor] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
      // A request kept from before the wait, or raised before the listener was set.
      if (request->take()) co_return true;
    }
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return request && request->take();
  }

 private:
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace

std::shared_ptr<Clock> steady_clock(std::shared_ptr<StopSignal> stop) {
  return std::make_shared<SteadyClock>(std::move(stop));
}

state::Ready ready_of(const Staged& staged) {
  return state::Ready{staged.version, staged.notes, std::nullopt, staged.others_need_it};
}

Updater::Updater(UpdaterConfig settings, http::Options http, std::function<void()> program_wake,
                 std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      program_wake_(std::move(program_wake)),
      stop_(http_.stop ? http_.stop : std::make_shared<StopSignal>()),
      clock_(clock ? std::move(clock) : steady_clock(stop_)) {
  http_.stop = stop_;
  // No task runs for a program that cannot be updated: nothing else listens
  // to its requests, and nothing else would end the check the model shows.
  if (settings_.cannot_update) {
    check_request_.listen([this] {
      if (check_request_.take()) set_state(state::Failed{*settings_.cannot_update, std::nullopt});
    });
  }
}

void Updater::stop() { stop_->request_stop(); }

bool Updater::stopped() const { return stop_->stop_requested(); }

void Updater::set_state(UpdateState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
  }
  if (program_wake_) program_wake_();
}

std::optional<UpdateState> Updater::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

}  // namespace brindlet_update
