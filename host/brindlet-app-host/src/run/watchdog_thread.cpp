#include "brindlet_app_host/run/watchdog_thread.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include <boost/asio/post.hpp>

#include <pthread.h>

namespace brindlet_app_host::run {

WatchdogThread::WatchdogThread(std::shared_ptr<PumpProgress> progress, WatchdogTexts texts,
                               std::chrono::steady_clock::duration interval)
    : wake_(std::make_shared<WakeUp>(io_.get_executor())), set_(std::make_shared<TaskSet>(io_.get_executor())) {
  set_->raise_on_abort(wake_);
  set_->spawn([set = set_, wake = wake_, progress = std::move(progress), texts = std::move(texts), interval] {
    return watchdog_task(set, wake, progress, texts, interval);
  });
  // The task keeps the runtime busy until the set is aborted and it returns.
  thread_ = std::thread([this] {
    brindlet_pipeline::name_this_thread("pump-watchdog");
    io_.run();
  });
}

WatchdogThread::~WatchdogThread() { stop(); }

void WatchdogThread::stop() {
  if (!thread_.joinable()) return;
  // The set belongs to the watchdog's runtime: it is aborted there.
  boost::asio::post(io_, [set = set_] { set->abort(); });
  thread_.join();
}

}  // namespace brindlet_app_host::run
