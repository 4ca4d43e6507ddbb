/*
 * Builds the program's background tasks and starts them in one task set. spawn_program_tasks makes
 * the two bells, connects each task to the shared service and inputs, and gives the set a lambda
 * that starts the matching wrapper coroutine. An abort reaches the periodic loops through the
 * set's sleep, and the tasks that wait on bells through ring_on_abort together with their ended
 * callback. The caller gets back the bells, the activity sender and book, and the names of the
 * tasks started.
 */
#include "brindlet_app_host/tasks/spawn.hpp"

#include "brindlet_app_host/tasks/model_revs.hpp"
#include "brindlet_app_host/tasks/rewind_status.hpp"
#include "brindlet_app_host/tasks/viewer_quality.hpp"

#include <boost/asio/awaitable.hpp>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

namespace {

// Each body is a coroutine of its own whose arguments live in its frame, so the
// task objects live as long as their runs.

asio::awaitable<void> run_activity(std::shared_ptr<ActivityTask> task) { co_await task->run(); }

asio::awaitable<void> run_rewind_status(std::shared_ptr<RewindStatusTask> task) { co_await task->run(); }

asio::awaitable<void> run_network_check(std::shared_ptr<NetworkCheckTask> task) { co_await task->run(); }

// The periodic tasks tick, the first time at once, and sleep through the set.
asio::awaitable<void> run_viewer_quality(std::shared_ptr<run::TaskSet> set, std::shared_ptr<ViewerQualityTask> task,
                                         std::chrono::milliseconds interval) {
  for (;;) {
    task->tick();
    // False means the set is aborted, which is this loop's way out; the tick itself is not
    // interrupted.
    const bool going_on = co_await set->sleep(interval);
    if (!going_on) break;
  }
}

asio::awaitable<void> run_model_revisions(std::shared_ptr<run::TaskSet> set, std::shared_ptr<ModelRevisionsTask> task,
                                          std::chrono::milliseconds interval) {
  for (;;) {
    task->tick();
    const bool going_on = co_await set->sleep(interval);
    if (!going_on) break;
  }
}

// The bells' waiters only learn of the abort when their bell rings: this task
// sleeps until the set is aborted, then rings them.
asio::awaitable<void> ring_on_abort(std::shared_ptr<run::TaskSet> set, std::vector<std::shared_ptr<Bell>> bells) {
  for (;;) {
    // The length has no meaning of its own: when it runs out, the loop just sleeps again.
    const bool going_on = co_await set->sleep(std::chrono::hours(24));
    if (!going_on) break;
  }
  // Rung after the abort, so a woken task finds ended() true and returns. Ringing earlier could
  // send it back to sleep for good.
  for (const auto& bell : bells) bell->ring();
}

}  // namespace

ProgramTasks spawn_program_tasks(run::TaskSet& set_ref, asio::any_io_executor executor, ProgramTaskInputs inputs) {
  // The set must already be owned by a shared pointer, or this throws.
  auto set = set_ref.shared_from_this();
  auto service = inputs.parts->model_service;
  // The ended callback is kept inside the tasks and holds the set weakly, so it does not prolong
  // the set's life. A set that is gone counts as ended.
  std::weak_ptr<run::TaskSet> weak_set = set;
  auto ended = [weak_set] {
    auto s = weak_set.lock();
    return !s || s->aborted();
  };

  ProgramTasks tasks;
  tasks.activity_bell = Bell::make(executor);
  tasks.rewind_bell = Bell::make(executor);
  // Copies the bells, so both must exist by now. A task that waits on a bell missing from this
  // list would sleep through the abort.
  set->spawn([set, bells = std::vector{tasks.activity_bell, tasks.rewind_bell}] { return ring_on_abort(set, bells); });

  tasks.activity_book = std::make_shared<ActivityBook>();
  if (inputs.parts->idle_limit) tasks.activity_book->set_idle_limit(*inputs.parts->idle_limit);
  // The two ends part here: the sender goes back to the caller, the receiver into the activity
  // task.
  auto [sender, receiver] = activity_channel();
  tasks.activity = std::move(sender);
  ActivityTask::Config activity_config;
  activity_config.ended = ended;
  auto activity = std::make_shared<ActivityTask>(
      tasks.activity_book, std::make_shared<ActivityReceiverSlot>(std::move(receiver)),
      std::make_shared<LiveActivity>(inputs.live, service), tasks.activity_bell, std::move(activity_config));
  set->spawn([activity] { return run_activity(activity); });
  tasks.started.emplace_back("activity");

  RewindStatusTask::Config rewind_config;
  rewind_config.period = inputs.rewind_period;
  rewind_config.ended = ended;
  auto rewind = std::make_shared<RewindStatusTask>(std::make_shared<ServiceRewindStatus>(service, inputs.rewind),
                                                   tasks.rewind_bell, std::move(rewind_config));
  set->spawn([rewind] { return run_rewind_status(rewind); });
  tasks.started.emplace_back("rewind_status");

  // The task gets the same interval its loop sleeps for, so both work with one pace.
  auto quality = std::make_shared<ViewerQualityTask>(std::make_shared<LiveQuality>(inputs.live, service),
                                                     inputs.quality_interval);
  set->spawn([set, quality, interval = inputs.quality_interval] { return run_viewer_quality(set, quality, interval); });
  tasks.started.emplace_back("viewer_quality");

  auto revisions = std::make_shared<ModelRevisionsTask>(std::make_shared<ServiceRevisions>(service),
                                                        ModelRevisionsTask::Config{});
  set->spawn([set, revisions, interval = inputs.revisions_interval] {
    return run_model_revisions(set, revisions, interval);
  });
  tasks.started.emplace_back("model_revisions");

  // Optional, so its name is listed only when it runs. The check is moved out of the inputs and
  // cannot be used again after this.
  if (inputs.net_check) {
    auto check = std::make_shared<NetworkCheckTask>(std::make_shared<ServiceVerdict>(service), inputs.blocking,
                                                    std::move(*inputs.net_check));
    set->spawn([check] { return run_network_check(check); });
    tasks.started.emplace_back("network_check");
  }
  return tasks;
}

}  // namespace brindlet_app_host::tasks
