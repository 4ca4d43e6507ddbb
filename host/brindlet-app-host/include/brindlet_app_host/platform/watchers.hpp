// A small registry of watch callbacks shared by the platform implementations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "brindlet_app_host/platform/host_platform.hpp"

namespace brindlet_app_host::platform {

/// Callbacks registered by watch operations of one kind. `add` returns the handle
/// whose destruction removes the callback; `fire` calls every callback registered
/// at that moment, outside the lock.
class WatcherList : public std::enable_shared_from_this<WatcherList> {
 public:
  WatchHandle add(Callback callback);
  void fire();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Callback> callbacks_;
  std::uint64_t next_ = 1;
};

/// A handle that watches nothing.
WatchHandle empty_watch();

}  // namespace brindlet_app_host::platform
