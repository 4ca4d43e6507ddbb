// The one user event of the shell's loop, and the proxy through which every
// other thread and callback posts it to the main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_shell/app/tray_state.hpp"

namespace brindlet_shell::app {

/// A page's message: which surface sent it, the body text, the page's address
/// and when it arrived.
struct UiCall {
  std::string label;
  std::string body;
  std::string url;
  std::chrono::steady_clock::time_point received{};
};
/// A later start's arguments, handed over through `shell.sock`.
struct Instance {
  std::vector<std::string> args;
};
/// The host folder changed on disk.
struct HostFolderChanged {};
/// The host process this shell started (its process number) or why it failed.
struct HostStarted {
  std::variant<pid_t, std::string> result;
};
/// A watched host process ended.
struct HostExited {
  pid_t pid = 0;
};
/// A tray menu item was chosen: its identifier without the "tray:" prefix.
struct TrayMenu {
  std::string item;
};
/// The tray's view of the host's model changed.
struct ModelState {
  TrayState state;
};
/// A model command sent through the link was answered.
struct ModelAnswer {
  std::string kind;
  AnswerResult result;
};
/// The tray icon itself was clicked (left button up).
struct TrayIconClick {};
/// One operation of a journey harness and where its reply goes.
struct JourneyOp {
  std::string op;
  std::function<void(std::string reply)> reply;
  /// The whole request object, as compact JSON text.
  std::string request;
};
/// A closing window's "closing" script finished.
struct ClosingDone {
  std::uint64_t id = 0;
};
/// The outcome of a `player.launch` call: "opened", "raised", "slow", or a
/// failure code.
struct LaunchOutcome {
  std::string word;
};
/// A launched Player's first answer, for the page call that asked for it.
struct PlayerOutcome {
  std::string label;
  std::string call_id;
  LaunchOutcome outcome;
};

using ShellEvent = std::variant<UiCall, Instance, HostFolderChanged, HostStarted, HostExited, TrayMenu,
                                ModelState, ModelAnswer, TrayIconClick, JourneyOp, ClosingDone, PlayerOutcome>;

namespace detail {
struct LoopQueue;
}

/// Posts events to the main thread's loop from any thread. Posting never
/// blocks the poster beyond a short lock, wakes the loop, and fails once the
/// loop has ended (the event is then dropped). Copies share one loop.
class EventProxy {
 public:
  explicit EventProxy(std::shared_ptr<detail::LoopQueue> queue) : queue_(std::move(queue)) {}

  /// Queues `event` for the loop and wakes it; false when the loop has ended.
  bool post(ShellEvent event) const;

 private:
  std::shared_ptr<detail::LoopQueue> queue_;
};

}  // namespace brindlet_shell::app
