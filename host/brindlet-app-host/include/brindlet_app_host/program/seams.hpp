// What the program's start wires into its neighbours: the threads that carry the media families' events to the program.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindlet_app_host {

/// Microseconds since the process-wide start instant, plus 1 (never 0).
std::uint64_t process_stamp_us();

/// Carries a media family's events to the program: receives from the family's
/// channel (waiting), sends into the program's, then calls `wake`. Stops when the
/// family's channel closes or the program's side is gone, dropping both ends.
template <class Event>
struct EventForwarder {
  /// Waits for the next event; none when the family's channel is closed.
  std::function<std::optional<Event>()> receive;
  /// Hands an event to the program; false when the program's side is gone.
  std::function<bool(Event&&)> send;
  std::function<void()> wake;

  void run() {
    while (auto event = receive()) {
      if (!send(std::move(*event))) break;
      wake();
    }
    receive = nullptr;
    send = nullptr;
    wake = nullptr;
  }

  /// Runs the forwarder on a thread named "{family}-events"; none when the thread
  /// cannot be started (the program goes on without it).
  static std::optional<std::thread> start(const std::string& family, EventForwarder forwarder);
};

/// Names the calling thread (cut to the 15 bytes Linux keeps).
void name_this_thread(const std::string& name);

template <class Event>
std::optional<std::thread> EventForwarder<Event>::start(const std::string& family, EventForwarder forwarder) {
  try {
    return std::thread([name = family + "-events", f = std::move(forwarder)]() mutable {
      name_this_thread(name);
      f.run();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace brindlet_app_host
