// What the stream run asks of the operating system about the process itself:
// an activity that keeps the system from throttling a live stream, and, in
// evidence runs, a process that never becomes the active application. This
// system has neither notion for an X11 client (SDL2's windows are shown
// without activation when asked, see the stream run), so its implementation
// does nothing.
#pragma once

#include <memory>
#include <string_view>

namespace brindlet_player {

class ProcessPlatform {
 public:
  virtual ~ProcessPlatform() = default;
  /// Main thread, once per run before the window exists: the process never
  /// takes the focus nor shows in the task list's active place.
  virtual void prohibit_activation() = 0;
  /// Main thread: keeps the system from idling the process's timers while a
  /// stream is live, until `end_activity`. `reason` is shown to people by
  /// systems that list such activities.
  virtual void begin_activity(std::string_view reason) = 0;
  virtual void end_activity() = 0;
};

/// The implementation of this system: every call does nothing.
std::unique_ptr<ProcessPlatform> make_process_platform();

}  // namespace brindlet_player
