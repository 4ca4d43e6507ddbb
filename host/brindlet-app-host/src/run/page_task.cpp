#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/run/page_task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace brindlet_app_host::run {

boost::asio::awaitable<void> page_task(std::shared_ptr<TaskSet> set, boost::asio::io_context& runtime,
                                       boost::asio::thread_pool& blocking, PageTaskInputs inputs) {
  auto certificate = std::make_shared<page::DoorCertificateRecord>(inputs.door_certificate());
  page::PageState state;
  state.page_folder = std::move(inputs.page_folder);
  state.door_certificate = certificate;
  state.arrival = std::move(inputs.answers.arrival);
  state.clip_by_link = std::move(inputs.answers.clip_by_link);
  state.reports_address = std::move(inputs.answers.reports_address);
  state.webtransport_port = inputs.webtransport_port;
  const auto server = page::serve(runtime, blocking, inputs.listener_fd, std::move(state));
  // The door renews its certificate about once a day; a look every second keeps
  // the offer current and lets the task end with its set.
  while (co_await set->sleep(std::chrono::seconds(1))) {
    auto now = inputs.door_certificate();
    const auto held = certificate->read();
    if (now.sha256_hex != held.sha256_hex || now.not_after != held.not_after) certificate->replace(std::move(now));
  }
  server->stop();
}

}  // namespace brindlet_app_host::run
