/*
 * Lets callbacks be registered to run once when a stop is requested. StopSignal owns the shared
 * state and each Registration holds it weakly, so a registration may outlive its signal. The first
 * stop() takes the whole list; an action registered later runs at once on the registering thread.
 */
#include "brindlet_update/stop.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_update {

struct StopShared {
  std::mutex mutex;
  bool stopped = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> actions;
};

StopSignal::StopSignal() : shared_(std::make_shared<StopShared>()) {}

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The old registration moves into `dropped`, whose destructor takes its action off the list.
    Registration dropped(std::move(*this));
    shared_ = std::exchange(other.shared_, {});
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopSignal::Registration::~Registration() {
  if (const auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    shared->actions.erase(id_);
  }
}

void StopSignal::stop() {
  std::map<std::uint64_t, std::function<void()>> actions;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    actions = std::move(shared_->actions);
    shared_->actions.clear();
  }
  // The actions run without the mutex, since one that calls stopped() or drops a registration
  // locks it again.
  for (auto& [id, action] : actions) action();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopped;
}

StopSignal::Registration StopSignal::on_stop(std::function<void()> action) {
  Registration registration;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) {
      registration.shared_ = shared_;
      registration.id_ = shared_->next++;
      shared_->actions.emplace(registration.id_, std::move(action));
      return registration;
    }
  }
  action();
  return registration;
}

}  // namespace brindlet_update
