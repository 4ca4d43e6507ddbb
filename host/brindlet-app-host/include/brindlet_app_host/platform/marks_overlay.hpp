// The marks overlay object as the platform holds it.
//
// The overlay (its own subsystem) draws viewers' marks on the owner's screen.
// The platform creates its state empty, hands out shared references to it and
// answers two of its questions: which handler is installed and whether the
// overlay can be seen by no one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "brindlet_app_host/platform/excluded_windows.hpp"

namespace brindlet_app_host::platform {

class MarksOverlay {
 public:
  using Handler = std::shared_ptr<const std::function<void()>>;

  MarksOverlay(bool test_sign, ExcludedWindows& excluded) : test_sign_(test_sign), excluded_(excluded) {}

  /// Replaces the stored handler (the previous one is released).
  void set_handler(Handler handler);
  /// True when there is no overlay window, or when no capture is running that
  /// could show it.
  bool unseen() const;

  /// The overlay's window number (0: none); set by the overlay itself.
  void set_window(std::uint32_t number);
  Handler handler() const;
  bool test_sign() const noexcept { return test_sign_; }

 private:
  bool test_sign_;
  ExcludedWindows& excluded_;
  mutable std::mutex handler_mutex_;
  Handler handler_;
  mutable std::mutex window_mutex_;
  std::uint32_t window_ = 0;
};

}  // namespace brindlet_app_host::platform
