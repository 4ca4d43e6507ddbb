// Rewind update timers on the host's Asio runtime.
#include "brindlet_app_host/executor/rewind.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace brindlet_app_host::executor {
namespace {

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    // The handler holds the timer it waits on. Without that copy the timer would be destroyed when
    // after returns, which cancels the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime_, delay);
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& error) {
      // A cancelled wait arrives with an error, and its work is then dropped, not run early.
      if (!error) work();
    });
  }

 private:
  boost::asio::any_io_executor runtime_;
};

}  // namespace

std::unique_ptr<Timers> asio_timers(boost::asio::io_context& runtime) {
  return std::make_unique<AsioTimers>(runtime.get_executor());
}

std::unique_ptr<Timers> asio_timers(boost::asio::any_io_executor runtime) {
  return std::make_unique<AsioTimers>(std::move(runtime));
}

}  // namespace brindlet_app_host::executor
