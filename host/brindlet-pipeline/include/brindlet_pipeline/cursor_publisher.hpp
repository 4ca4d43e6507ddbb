// The cursor publisher: a capture source wrapped around every source the video
// pipelines open. Each picture it passes on updates the shared cursor state and
// sends the `cursor` and `shapes` records that changed.
#pragma once

#include <brindlet_capture_mac/capture_source.hpp>

#include <functional>
#include <memory>

#include "brindlet_pipeline/cursor.hpp"

namespace brindlet_pipeline {

class CursorPublisher final : public brindlet_capture_mac::CaptureSource {
 public:
  CursorPublisher(std::unique_ptr<brindlet_capture_mac::CaptureSource> source, std::shared_ptr<CursorState> state)
      : source_(std::move(source)), state_(std::move(state)) {}

  /// The wrapped source's next frame, unchanged; on success first publishes its
  /// cursor fields and the wrapped source's new cursor image (if any) with the
  /// frame's picture size and capture time. Failures pass through.
  std::expected<brindlet_capture_mac::CapturedFrame, brindlet_capture_mac::CaptureError> next_frame(
      std::chrono::microseconds timeout) override;
  /// Passed to the wrapped source.
  std::expected<void, brindlet_capture_mac::CaptureError> reconfigure(
      const brindlet_capture_mac::SourceSettings& settings) override {
    return source_->reconfigure(settings);
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return source_->size(); }
  std::uint64_t format() const override { return source_->format(); }
  /// None: the publisher consumes the wrapped source's cursor itself.
  std::optional<brindlet_capture_mac::CursorImage> cursor() override { return std::nullopt; }

 private:
  std::unique_ptr<brindlet_capture_mac::CaptureSource> source_;
  std::shared_ptr<CursorState> state_;
};

/// What the video pipelines call to open their source: the capture layer's
/// `open_source` arguments.
using SourceOpener = std::function<brindlet_capture_mac::OpenResult(
    const brindlet_capture_mac::SourceSpec& spec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    bool hdr)>;

/// The opener the program builds once: opens with `capture::open_source` (with
/// `options`) and wraps a success in a `CursorPublisher` on `state`; a failure is
/// passed through. May be called any number of times; each call opens a fresh
/// source.
SourceOpener source_opener(std::shared_ptr<CursorState> state, brindlet_capture_mac::OpenOptions options = {});

}  // namespace brindlet_pipeline
