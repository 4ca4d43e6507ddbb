// The page server as one of the run's tasks: it serves the page folder and the
// page's routes on the page listener from the start of serving until the run
// aborts its main task set, and keeps the offer's certificate in step with the
// WebTransport door's.
#pragma once

#include "brindlet_app_host/page/server.hpp"
#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/tasks/page_answers.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace brindlet_app_host::run {

/// What the page server task is started with.
struct PageTaskInputs {
  /// The bound, listening TCP socket of the page; the task takes it over.
  int listener_fd = -1;
  std::filesystem::path page_folder;
  /// The link status, clip lookup and reports address (`tasks::page_answers`).
  tasks::PageAnswers answers;
  /// The WebTransport door's current certificate; read at the start and once a
  /// second after, so the offer names a renewed certificate within a second.
  std::function<page::DoorCertificate()> door_certificate;
  /// The WebTransport door's port, which the offer names.
  std::uint16_t webtransport_port = 0;
};

/// Runs the page server (`page::serve` on `runtime`, files read on `blocking`)
/// until `set` is aborted, then stops it: its port refuses connections and its
/// open connections are closed before the task ends.
boost::asio::awaitable<void> page_task(std::shared_ptr<TaskSet> set, boost::asio::io_context& runtime,
                                       boost::asio::thread_pool& blocking, PageTaskInputs inputs);

}  // namespace brindlet_app_host::run
