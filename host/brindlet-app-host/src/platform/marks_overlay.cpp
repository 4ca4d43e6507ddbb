/*
 * Shared parts of the marks overlay: checks on picture size, conversion of geometry to an overlay
 * area, the slot for the input callback, and the watch that tells whether a shown window may
 * appear in captures.
 */
#include "brindlet_app_host/platform/marks_overlay.hpp"

#include <limits>
#include <utility>

#include "brindlet_app_host/log.hpp"

namespace brindlet_app_host::platform {

std::optional<std::string> check_overlay_picture(std::size_t bytes, std::uint32_t width, std::uint32_t height) {
  // width × height × 4 may pass 64 bits; no buffer can be that long.
  const std::uint64_t row = std::uint64_t{width} * 4;
  // Dividing first avoids the overflow that row * height could cause.
  if (height != 0 && row > std::numeric_limits<std::uint64_t>::max() / height) return std::string(short_frame_text);
  // A 10 by 10 picture needs 400 bytes; a longer buffer passes.
  if (std::uint64_t{bytes} < row * height) return std::string(short_frame_text);
  return std::nullopt;
}

std::optional<overlay::OverlayArea> overlay_area_of(const std::optional<SourceGeometry>& geometry, float scale) {
  if (!geometry) return std::nullopt;
  const auto& r = geometry->view;
  return overlay::OverlayArea{static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                              static_cast<float>(r.height), scale};
}

void OverlayInputSlot::set(MarksOverlay::Input input) {
  // Declared outside the lock's block, so the previous callback is released after the mutex.
  MarksOverlay::Input old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(input_, std::move(input));
  }
}

void OverlayInputSlot::deliver(const MarksPointerEvent& event) const {
  MarksOverlay::Input input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  // Runs on a copy without the lock, so the callback may call set.
  if (input && *input) (*input)(event);
}

void OverlayCaptureWatch::shown(std::uint64_t window) {
  bool warn = false;
  {
    std::lock_guard lock(mutex_);
    window_ = window;
    // Warns once for a window, however often it is shown again.
    if (warned_ != window && registry_.live_listeners() > 0) {
      warned_ = window;
      warn = true;
    }
  }
  if (warn) log::warn("marks", overlay_not_excluded_text);
}

void OverlayCaptureWatch::hidden() {
  std::lock_guard lock(mutex_);
  window_ = 0;
}

bool OverlayCaptureWatch::ok() const {
  std::lock_guard lock(mutex_);
  return window_ == 0 || registry_.live_listeners() == 0;
}

}  // namespace brindlet_app_host::platform
