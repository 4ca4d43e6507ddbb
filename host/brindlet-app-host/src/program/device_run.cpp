/*
 * Puts a run's device work on its task set: a long-lived decoder watch at the start, then one task
 * for each accepted device command. Both watches wait through the set's own sleep. A command's
 * result goes back through the model service to the participant who sent it, matched by the job's
 * `answer_to`.
 */
#include "brindlet_app_host/program/device_run.hpp"

#include "brindlet_app_host/device/commands.hpp"
#include "brindlet_app_host/device/sign_in.hpp"

#include <boost/asio/post.hpp>

namespace brindlet_app_host {

void start_device_run(const std::shared_ptr<run::TaskSet>& set, boost::asio::any_io_executor executor,
                      std::shared_ptr<device::DeviceState> device, FamilyWake& restart_request,
                      std::function<void()> restart) {
  // Set before the device check, so a restart request has a target even when there is no device.
  // Posting runs the restart from the executor, not inside the caller that raised the request.
  restart_request.set_target([executor, restart = std::move(restart)] { boost::asio::post(executor, restart); });
  if (!device) return;
  set->spawn([set, device] {
    return device::watch_decoders(device, [set](std::chrono::milliseconds wait) { return set->sleep(wait); });
  });
}

void start_device_command(const std::shared_ptr<run::TaskSet>& set, std::shared_ptr<device::DeviceState> device,
                          std::shared_ptr<brindlet_host::ModelService> service, pump::CommandJob job) {
  // Without a participant there is nobody to answer, so the job is dropped silently.
  if (!job.participant || !device || !service) return;
  const auto participant = *job.participant;
  const auto id = job.answer_to;
  device::AnswerCommand answer = [service, participant, id](device::CommandResult result) {
    brindlet_host::answer_later(*service, participant, id, "device", std::move(result));
  };
  // Holds the set weakly because the set's own task carries this callback; once the set is gone, a
  // link request is ignored.
  device::StartLinkWatch watch = [weak = std::weak_ptr<run::TaskSet>(set), device](std::string request) {
    const auto set = weak.lock();
    if (!set || !device->signin()) return;
    set->spawn([set, device, request = std::move(request)] {
      return device::watch_link_request(device, device->signin(), request,
                                        [set](std::chrono::milliseconds wait) { return set->sleep(wait); });
    });
  };
  set->spawn([device, command = device::DeviceCommand{std::move(job.name), std::move(job.arguments)}, answer, watch] {
    return device::command_task(device, command, answer, watch);
  });
}

}  // namespace brindlet_app_host
