/*
 * Wraps a capture source so that each frame it delivers also publishes the cursor to the shared
 * state, then passes on unchanged. The opener builds such wrapped sources.
 */
#include "brindlet_pipeline/cursor_publisher.hpp"

namespace brindlet_pipeline {

std::expected<brindlet_capture_mac::CapturedFrame, brindlet_capture_mac::CaptureError> CursorPublisher::next_frame(
    std::chrono::microseconds timeout) {
  auto frame = source_->next_frame(timeout);
  if (!frame) return frame;
  auto image = source_->cursor();
  // Stays 0 for a frame without a picture; publish raises it to 1 before dividing.
  std::uint32_t w = 0, h = 0;
  if (frame->picture) {
    w = frame->picture.get().width;
    h = frame->picture.get().height;
  }
  state_->publish(w, h, frame->cursor_x, frame->cursor_y, frame->cursor_visible, frame->cursor_outside, image,
                  frame->capture_us);
  return frame;
}

SourceOpener source_opener(std::shared_ptr<CursorState> state, brindlet_capture_mac::OpenOptions options) {
  return [state = std::move(state), options = std::move(options)](
             const brindlet_capture_mac::SourceSpec& spec, std::uint32_t width, std::uint32_t height,
             std::uint32_t fps, bool hdr) -> brindlet_capture_mac::OpenResult {
    auto opened = brindlet_capture_mac::capture::open_source(spec, width, height, fps, hdr, options);
    if (!opened) return opened;
    // The state is copied, not moved, so the opener can be called again and its sources share one
    // state.
    return std::make_unique<CursorPublisher>(std::move(*opened), state);
  };
}

}  // namespace brindlet_pipeline
