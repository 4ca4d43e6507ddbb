// The device state's share of the program's run: its restart request reaching
// the run's ending, the watch on the Player's codec list, and the tasks of the
// device commands participants send.
#pragma once

#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/run/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <brindlet_host/model_service.hpp>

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

/// Starts the task of one device command (a job with a participant) in `set`:
/// its answer goes back to the participant through `brindlet_host::answer_later`
/// under the domain `device`, and a device code waiting to be let in is watched
/// in the same set, sleeping through it. Call it on the set's runtime.
void start_device_command(const std::shared_ptr<run::TaskSet>& set, std::shared_ptr<device::DeviceState> device,
                          std::shared_ptr<brindlet_host::ModelService> service, pump::CommandJob job);

}  // namespace brindlet_app_host
