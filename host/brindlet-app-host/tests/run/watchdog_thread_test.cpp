// A pump pass that hangs on the thread "host" while holding the model
// service's mutex is still reported by the watchdog, with the model outlets'
// line and the connections, once per pass.
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/run/watchdog_thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using namespace brindlet_app_host;
using namespace std::chrono_literals;

// A pass that enters phase 5 under the model service's mutex and stays there
// until the test lets it go.
class HangingPass final : public run::PumpPass {
 public:
  HangingPass(HostModelService& service, run::PumpProgress& progress) : service_(service), progress_(progress) {}
  void run_pass() override {
    std::lock_guard model(service_.mutex());
    progress_.phase.store(5, std::memory_order_release);
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    progress_.phase.store(0, std::memory_order_release);
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  HostModelService& service_;
  run::PumpProgress& progress_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

struct Warnings {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  // Waits, with room for a loaded machine, until there are `n` lines.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return lines.size() >= n; });
    return lines;
  }
};

TEST(WatchdogThread, APassHangingUnderTheModelMutexGetsItsThreeWarningsOnce) {
  HostModelService service;
  {
    // One participant whose model outlet has no track yet and one queued fact.
    std::lock_guard lock(service.mutex());
    (void)service.facts_outlet(brindlet_pipeline::SessionRights{.person = 1, .session = {7}});
    (void)service.queue_fact(brindlet_pipeline::SessionId{7},
                             brindlet_model::ModelRecord{brindlet_model::ModelRecord::Fact{"activity", {}}});
    (void)service.record_revision(brindlet_pipeline::SessionId{7}, "host", 12);
    service.flush();
  }
  const std::string outlets = "s7 state 0/1/0 (closed) commands 0/0/0 (closed) revs {\"host\": 12} resubscribed 0 "
                              "tracks closed 0";
  ASSERT_EQ(service.outlets_text(), outlets);

  auto progress = std::make_shared<run::PumpProgress>();
  Warnings warnings;
  run::WatchdogTexts texts;
  texts.model_outlets = [&service] { return service.outlets_text(); };
  texts.connections = [] { return std::string("s7 records 3/2 rtt 14 ms tcp"); };
  texts.warn = [&warnings](const std::string& line) { warnings.add(line); };
  run::WatchdogThread watchdog(progress, texts, 1s);

  // The pump on the thread "host" of this test.
  boost::asio::io_context io;
  auto set = std::make_shared<run::TaskSet>(io.get_executor());
  auto wake = std::make_shared<run::WakeUp>(io.get_executor());
  set->raise_on_abort(wake);
  auto pass = std::make_shared<HangingPass>(service, *progress);
  set->spawn([=, &watchdog] { return run::pump_task(set, wake, watchdog.wake(), progress, pass); });
  wake->raise();
  std::thread host([&io] { io.run(); });
  pass->wait_entered();

  const auto lines = warnings.wait_for(3);
  const std::vector<std::string> expected = {"the pump has been in 'os.sources' for 1 s", "model outlets: " + outlets,
                                             "connections: s7 records 3/2 rtt 14 ms tcp"};
  EXPECT_EQ(lines, expected);
  // Still hanging more than two intervals later: no second set for the same pass.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(warnings.wait_for(0).size(), 3u);

  pass->release();
  boost::asio::post(io, [set] { set->abort(); });
  host.join();
  watchdog.stop();
}

}  // namespace
