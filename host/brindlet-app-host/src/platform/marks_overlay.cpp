#include "brindlet_app_host/platform/marks_overlay.hpp"

#include <utility>

namespace brindlet_app_host::platform {

void MarksOverlay::set_handler(Handler handler) {
  Handler old;
  {
    std::lock_guard lock(handler_mutex_);
    old = std::exchange(handler_, std::move(handler));
  }
}

MarksOverlay::Handler MarksOverlay::handler() const {
  std::lock_guard lock(handler_mutex_);
  return handler_;
}

void MarksOverlay::set_window(std::uint32_t number) {
  std::lock_guard lock(window_mutex_);
  window_ = number;
}

bool MarksOverlay::unseen() const {
  std::lock_guard lock(window_mutex_);
  if (window_ == 0) return true;
  return excluded_.live_listeners() == 0;
}

}  // namespace brindlet_app_host::platform
