#include "brindlet_app_host/program/device_run.hpp"

#include <boost/asio/post.hpp>

namespace brindlet_app_host {

void start_device_run(const std::shared_ptr<run::TaskSet>& set, boost::asio::any_io_executor executor,
                      std::shared_ptr<device::DeviceState> device, FamilyWake& restart_request,
                      std::function<void()> restart) {
  restart_request.set_target([executor, restart = std::move(restart)] { boost::asio::post(executor, restart); });
  if (!device) return;
  set->spawn([set, device] {
    return device::watch_decoders(device, [set](std::chrono::milliseconds wait) { return set->sleep(wait); });
  });
}

}  // namespace brindlet_app_host
