#include "brindlet_input/task.hpp"

#include <pthread.h>

#include <string>
#include <system_error>

#include "brindlet_input/dispatch.hpp"

namespace brindlet_input {

void TaskWake::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_one();
}

void TaskWake::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return flag_; });
  flag_ = false;
}

int InjectorTask::pass(std::uint64_t client, InjectorQueue& queue, TaskWake& wake, InputShared& shared) {
  int handled = 0;
  while (handled < pass_limit) {
    // The queue's lock is taken and released inside `take`, before the core
    // lock: the two are never held together.
    auto event = queue.take();
    if (!event) return handled;
    bool timers_changed = false;
    {
      std::lock_guard lock(shared.core_mutex);
      timers_changed = dispatch(shared.core, client, *event, shared.now());
    }
    if (timers_changed) shared.kick();
    ++handled;
  }
  // A full pass: go round again without sleeping, so that a long backlog is
  // drained while the stop flag is still looked at every `pass_limit` events.
  queue.settle();
  wake.set();
  return handled;
}

void InjectorTask::run(std::uint64_t client, std::shared_ptr<const std::atomic<bool>> stop,
                       std::shared_ptr<InjectorQueue> queue, std::shared_ptr<TaskWake> wake,
                       std::shared_ptr<InputShared> shared) {
  while (!stop->load(std::memory_order_acquire)) {
    wake->wait();
    if (stop->load(std::memory_order_acquire)) break;
    pass(client, *queue, *wake, *shared);
  }
}

std::expected<InjectorTask, std::string> InjectorTask::start(std::uint64_t client, std::shared_ptr<InjectorQueue> queue,
                                                             std::shared_ptr<InputShared> shared) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<TaskWake>();
  std::thread thread;
  try {
    thread = std::thread([client, stop, queue = std::move(queue), wake, shared = std::move(shared)]() mutable {
      // Linux keeps 15 bytes of a thread's name.
      const std::string name = ("input-" + std::to_string(client)).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      run(client, std::move(stop), std::move(queue), std::move(wake), std::move(shared));
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("spawn injector task"));
  }
  return InjectorTask(std::move(stop), std::move(wake), std::move(thread));
}

void InjectorTask::stop() {
  if (!stop_) return;
  stop_->store(true, std::memory_order_release);
  wake_->set();
  if (thread_.joinable()) thread_.join();
}

InjectorTask::~InjectorTask() { stop(); }

}  // namespace brindlet_input
