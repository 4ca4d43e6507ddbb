// The page server task: it serves while its set runs, follows the door's
// certificate, and is gone (port closed) once the set is aborted.
#include "brindlet_app_host/run/page_task.hpp"

#include "page/page_server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <mutex>

namespace {

using namespace page_test;
using namespace brindlet_app_host;

// Serves pages on a real loopback port and queries them over HTTP from the test's thread. The
// io_context runs on `thread_`, which stands for the runtime: the task set is created, filled and
// aborted there through on_runtime. The certificate hash is shared between the threads and guarded
// by `mutex_`.
class PageTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_.path() / "next/watch.html", "watch");
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The work guard still holds the io_context here, so without stop() run() would not return and
    // the join would wait forever.
    io_.stop();
    thread_.join();
    pool_.join();
  }
  // Runs `work` on the runtime thread and waits for it.
  void on_runtime(std::function<void()> work) {
    // The posted handler uses `work` and `done` by reference, which holds because the caller
    // blocks until the value is set. Calling this from the runtime thread itself would deadlock.
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string certificate() {
    std::lock_guard lock(mutex_);
    return hash_;
  }

  TempDir folder_;
  boost::asio::io_context io_;
  // Keeps run() from returning while nothing is queued, as between SetUp and the first on_runtime
  // call.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::thread_pool pool_{1};
  std::thread thread_;
  std::mutex mutex_;
  std::string hash_ = std::string(64, 'a');
};

TEST_F(PageTaskTest, ServesUntilItsSetIsAborted) {
  std::uint16_t port = 0;
  run::PageTaskInputs inputs;
  inputs.listener_fd = loopback_listener(&port);
  inputs.page_folder = folder_.path();
  inputs.answers.arrival = [](std::string_view link, const page::PeerAddress&) {
    return nlohmann::json{{"status", std::string(link)}};
  };
  // Reads the hash anew at each call, so the later change to `hash_` can reach the task.
  inputs.door_certificate = [this] { return page::DoorCertificate{certificate(), 1'800'000'000}; };
  inputs.webtransport_port = 48301;

  auto set = std::shared_ptr<run::TaskSet>();
  std::atomic<bool> ended = false;
  on_runtime([&] {
    set = std::make_shared<run::TaskSet>(io_.get_executor());
    set->spawn([&, set] { return run::page_task(set, io_, pool_, inputs); });
    boost::asio::co_spawn(
        io_,
        [&, set]() -> boost::asio::awaitable<void> {
          // Resumes once the set has no tasks left, so `ended` means that page_task has returned.
          co_await set->until_empty();
          ended = true;
        },
        boost::asio::detached);
  });

  const auto offer = [&] {
    const auto body = parse(exchange(port, "GET /offer.json?link=L1.C1 HTTP/1.1\r\n\r\n")).body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the test
    // can assert on.
    return nlohmann::json::parse(body, nullptr, false);
  };
  auto first = offer();
  ASSERT_FALSE(first.is_discarded());
  EXPECT_EQ(first.at("arrival"), (nlohmann::json{{"status", "L1.C1"}}));
  EXPECT_EQ(first.at("cert_sha256"), std::string(64, 'a'));
  EXPECT_EQ(parse(exchange(port, "GET /next/watch.html HTTP/1.1\r\n\r\n")).body, "watch");

  // A renewed door certificate reaches the offer.
  {
    std::lock_guard lock(mutex_);
    hash_ = std::string(64, 'b');
  }
  bool renewed = false;
  // Nothing tells the task that the hash changed, so the offer is asked for up to 600 times, 100
  // ms apart: about a minute plus the requests.
  for (int i = 0; i < 600 && !renewed; ++i) {
    renewed = offer().value("cert_sha256", "") == std::string(64, 'b');
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(renewed);

  EXPECT_FALSE(ended);
  on_runtime([&] { set->abort(); });
  for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended);
  // Checked only after the set is empty, since the listener may still be open until then.
  EXPECT_EQ(connect_to(port), -1);
}

}  // namespace
