// The marks overlay as the program's start brings it up: the overlay started over
// the platform's panel and the program's one marks hub, told the shared source and
// the size of the picture the viewers receive, and the Draw hot key registered.
// The program then runs the overlay's thread (`overlay::spawn_thread`) for its run
// and tells the overlay every later change of source or picture size.
#pragma once

#include "brindlet_app_host/overlay/loop.hpp"
#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/platform/records.hpp"

#include <brindlet_marks/hub.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brindlet_app_host {

/// Tells the overlay the shared source and the picture size, once per change: a
/// call that repeats what it was told last does nothing. Any thread.
class MarksSourceFollower {
 public:
  explicit MarksSourceFollower(std::shared_ptr<overlay::OverlayState> overlay) : overlay_(std::move(overlay)) {}
  void follow(const std::optional<platform::SourceInfo>& source, std::uint32_t width, std::uint32_t height);
  /// The picture size changed: the source told last, with the new size. Nothing
  /// before the first `follow`.
  void resize(std::uint32_t width, std::uint32_t height);

 private:
  std::shared_ptr<overlay::OverlayState> overlay_;
  std::mutex mutex_;
  std::optional<overlay::OverlaySource> told_;
};

/// What the program keeps of the marks overlay.
struct MarksOverlayStart {
  std::shared_ptr<overlay::OverlayState> overlay;
  std::shared_ptr<MarksSourceFollower> source;
  /// The Draw keys could not be registered (the model's `keys_taken`).
  bool keys_taken = false;
};

/// Starts the overlay over `panel` for `hub` with the picture size (`overlay::start`),
/// tells it `source` (none while nothing is shared), then registers the Draw hot
/// key, whose presses call `hot_key` on the main thread; a failed registration logs
/// (warn, "marks") "the Draw keys: {}" and the start goes on without them. None
/// without a panel or a hub: the build then has no overlay.
std::optional<MarksOverlayStart> start_marks(std::shared_ptr<platform::MarksOverlay> panel,
                                             std::shared_ptr<brindlet_marks::SharedMarksHub> hub,
                                             const std::optional<platform::SourceInfo>& source, std::uint32_t width,
                                             std::uint32_t height, std::function<void()> hot_key,
                                             overlay::OverlayClock clock = nullptr);

}  // namespace brindlet_app_host
