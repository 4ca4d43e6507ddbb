// How the input core follows the shared source: the program asks the platform
// where the shared source lies, with the picture size the viewers get, and
// hands both to the input core, which compares them with what it applied last
// and, on a change, places viewers' pointers anew and lets go of what guests
// held. Called by the pump on every pass and by the share restart after the
// shared source changed.
#pragma once

#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/pump/window_watch.hpp"

#include <brindlet_input/geometry.hpp>
#include <brindlet_input/runtime.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brindlet_app_host {

/// The source to ask the platform's geometry about for `shared`: the shared
/// source itself when it names a display or a window; otherwise (a capture
/// choice that stands in for the source, as under `--fixture`, where a display
/// is captured as the test pattern) the display or window its id names, so that
/// pointers land on the source the owner chose rather than on the main display.
platform::SourceInfo geometry_question(const platform::SourceInfo& shared);

/// The program's part in keeping the input core's geometry: what it applied
/// last (`last`) and the parts it reads. `follow` may be called from the pump's
/// thread and from the thread that restarts the share; one call runs at a time.
class InputGeometryFollower {
 public:
  struct Parts {
    std::shared_ptr<brindlet_input::InputShared> input;  ///< the input runtime's shared state
    platform::HostPlatform* platform = nullptr;
    PlanCell* plan = nullptr;                 ///< the picture size the viewers get
    pump::ProgramState* state = nullptr;      ///< the share record, for the window watch
    pump::WindowWatchTable* watches = nullptr;
    std::function<void()> wake_pump;          ///< the window watch's listener
  };

  explicit InputGeometryFollower(Parts parts) : parts_(std::move(parts)) {}

  /// Brings the input core up to date with `shared` (none: nothing is shared,
  /// and the core gets the all-zero record). The platform is asked once; the
  /// input core writes the "input geometry" line and releases guests only when
  /// something changed. When nothing changed, the program's watch on a shared
  /// window is kept (or dropped once no window is shared). Returns whether the
  /// input core's geometry changed.
  bool follow(const std::optional<platform::SourceInfo>& shared);

  /// What the input core applied last.
  brindlet_input::AppliedGeometry last() const;

 private:
  void keep_window_watch();

  Parts parts_;
  mutable std::mutex mutex_;
  brindlet_input::AppliedGeometry last_;
};

}  // namespace brindlet_app_host
