// The device state's share of the program's run: its restart request reaching
// the run's ending, and the watch on the Player's codec list.
#pragma once

#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/run/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace brindlet_app_host {

/// Points `restart_request` at `restart`, which runs on `executor` (the host's
/// runtime) whichever thread asks, and starts `device::watch_decoders` in `set`,
/// sleeping through the set so that the run's end stops it. Without a device only
/// the restart request is pointed. The caller points the request away again when
/// the run ends.
void start_device_run(const std::shared_ptr<run::TaskSet>& set, boost::asio::any_io_executor executor,
                      std::shared_ptr<device::DeviceState> device, FamilyWake& restart_request,
                      std::function<void()> restart);

}  // namespace brindlet_app_host
