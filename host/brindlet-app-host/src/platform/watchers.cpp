/*
 * Keeps a list of callbacks, each alive as long as the handle that add returns. Destroying the
 * handle removes its callback, and fire calls those registered at that moment. Handles hold the
 * list weakly, so they may outlive it.
 */
#include "brindlet_app_host/platform/watchers.hpp"

namespace brindlet_app_host::platform {

namespace {

class ListWatch final : public Watch {
 public:
  ListWatch(std::weak_ptr<WatcherList> list, std::uint64_t key, std::function<void(std::uint64_t)> drop)
      : list_(std::move(list)), key_(key), drop_(std::move(drop)) {}
  ~ListWatch() override {
    if (auto l = list_.lock()) drop_(key_);
  }

 private:
  std::weak_ptr<WatcherList> list_;
  std::uint64_t key_;
  std::function<void(std::uint64_t)> drop_;
};

class EmptyWatch final : public Watch {};

}  // namespace

WatchHandle WatcherList::add(Callback callback) {
  std::uint64_t key;
  {
    std::lock_guard lock(mutex_);
    key = next_++;
    callbacks_.emplace(key, std::move(callback));
  }
  // Needs the list to be owned by a shared_ptr; otherwise this is empty and the handle could not
  // remove its callback.
  std::weak_ptr<WatcherList> self = weak_from_this();
  return std::make_unique<ListWatch>(self, key, [self](std::uint64_t k) {
    if (auto l = self.lock()) {
      // Declared before the lock so that it is destroyed after the unlock; what the callback owns
      // may use the list again while being released.
      Callback dropped;
      std::lock_guard lock(l->mutex_);
      auto it = l->callbacks_.find(k);
      if (it != l->callbacks_.end()) {
        dropped = std::move(it->second);
        l->callbacks_.erase(it);
      }
    }
  });
}

void WatcherList::fire() {
  // Called from a copy without the mutex, so a callback may add or drop watches. One dropped after
  // the copy can still be called in this round.
  std::vector<Callback> now;
  {
    std::lock_guard lock(mutex_);
    for (auto& [k, cb] : callbacks_) now.push_back(cb);
  }
  for (auto& cb : now)
    if (cb && *cb) (*cb)();
}

std::size_t WatcherList::size() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

WatchHandle empty_watch() { return std::make_unique<EmptyWatch>(); }

}  // namespace brindlet_app_host::platform
