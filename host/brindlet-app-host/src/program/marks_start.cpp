/*
 * Starts the marks overlay and keeps it told which source is shared and at what size.
 * `start_marks` creates the overlay, gives it its first source through a `MarksSourceFollower`,
 * then registers the hot key. Later changes go through that follower, which drops repeats.
 */
#include "brindlet_app_host/program/marks_start.hpp"

#include "brindlet_app_host/log.hpp"

namespace brindlet_app_host {

void MarksSourceFollower::follow(const std::optional<platform::SourceInfo>& source, std::uint32_t width,
                                 std::uint32_t height) {
  std::lock_guard lock(mutex_);
  if (told_ && told_->source == source && told_->width == width && told_->height == height) return;
  told_ = overlay::OverlaySource{source, width, height};
  overlay_->set_source(source, width, height);
}

void MarksSourceFollower::resize(std::uint32_t width, std::uint32_t height) {
  std::optional<platform::SourceInfo> source;
  {
    // The lock covers only the copy, because `follow` takes the same mutex again.
    std::lock_guard lock(mutex_);
    // Before the first `follow` there is no source to resize.
    if (!told_) return;
    source = told_->source;
  }
  follow(source, width, height);
}

std::optional<MarksOverlayStart> start_marks(std::shared_ptr<platform::MarksOverlay> panel,
                                             std::shared_ptr<brindlet_marks::SharedMarksHub> hub,
                                             const std::optional<platform::SourceInfo>& source, std::uint32_t width,
                                             std::uint32_t height, std::function<void()> hot_key,
                                             overlay::OverlayClock clock) {
  if (!panel || !hub) return std::nullopt;
  MarksOverlayStart out;
  out.overlay = overlay::start(panel, std::move(hub), width, height, std::move(clock));
  out.source = std::make_shared<MarksSourceFollower>(out.overlay);
  out.source->follow(source, width, height);
  auto keys = panel->register_hot_key(std::make_shared<const std::function<void()>>(std::move(hot_key)));
  // A refused hot key does not undo the start: the overlay stays, and `keys_taken` reports it.
  if (!keys) {
    log::warn("marks", "the Draw keys: " + keys.error());
    out.keys_taken = true;
  }
  return out;
}

}  // namespace brindlet_app_host
