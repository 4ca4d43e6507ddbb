// The shell's link to its own host's model, as the rest of the shell sees it:
// a thread "model-link" that takes commands and door updates over an unbounded
// channel and posts `ModelState` and `ModelAnswer` events. The real link joins
// the host's native door on a detached thread; tests may run a body of their
// own on a joined thread instead (a stand-in drains the channel).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/link_state.hpp"

namespace brindlet_shell::door {
struct Door;
}

namespace brindlet_shell::app {

/// A command record queued for the host's model; `kind` comes back with its answer.
struct ModelCommand {
  std::string kind;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::uint64_t> if_rev;
};

/// The launch file's door as last accepted (door.hpp).
using Door = door::Door;
/// A copy of the new door, or none when there is no door.
struct DoorUpdate {
  std::shared_ptr<const Door> door;
};

using LinkMessage = std::variant<ModelCommand, DoorUpdate>;

/// The unbounded channel from the main thread to the link. Sending never
/// blocks; once closed, sends are dropped and the receiver sees the end.
class LinkChannel {
 public:
  /// Queues `message`; false (dropped) once the channel is closed.
  bool send(LinkMessage message);
  /// Waits for the next message; none once the channel is closed and drained.
  std::optional<LinkMessage> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LinkMessage> queue_;
  bool closed_ = false;
};

/// The body of the link's thread: reads the channel until it ends and posts
/// through the proxy.
using LinkBody = std::function<void(LinkChannel& channel, EventProxy proxy)>;

/// The stand-in body: takes every message and posts nothing.
void stand_in_link(LinkChannel& channel, EventProxy proxy);

/// The running link: the sending end kept by `ShellApp`, and the thread, which
/// ends once the channel is closed. Dropping it closes the channel and joins.
/// The moment a detached thread has ended, for whoever waits on it.
class ThreadEnd {
 public:
  void mark();
  /// Whether the thread ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

class ModelLink {
 public:
  ModelLink(std::shared_ptr<LinkChannel> channel, std::thread thread);
  /// The real link: `send` queues on its input channel; dropping it (with the
  /// link) closes the channel, and the detached thread ends by itself. With
  /// `ended`, dropping it also waits a little for that end, so that a shell
  /// quitting closes its connection to the host rather than leaving it open
  /// as the process goes.
  explicit ModelLink(std::function<bool(LinkMessage)> send, std::shared_ptr<ThreadEnd> ended = nullptr);
  ModelLink(ModelLink&&) noexcept = default;
  ModelLink& operator=(ModelLink&&) noexcept;
  ~ModelLink();

  /// Queues a command record; a record queued after the link ended is dropped.
  bool send_command(ModelCommand command) const;
  /// Tells the link the door changed.
  bool send_door(std::shared_ptr<const Door> door) const;

 private:
  void stop();
  std::shared_ptr<LinkChannel> channel_;
  std::thread thread_;
  std::function<bool(LinkMessage)> send_;
  std::shared_ptr<ThreadEnd> ended_;
};

/// A JSON value as a model value: null, booleans, whole numbers that fit 64
/// signed bits, texts, arrays and objects; none for anything else (fractions,
/// larger numbers), at any depth.
[[nodiscard]] std::optional<brindlet_model::Value> model_value(const nlohmann::json& json);

/// A command as the link's tray request: its tag from its kind, its arguments
/// as model values, and for "hosting.set" the scope it asks for expected at
/// "hosting.scope" (shown until the host answers). None for a kind the tray
/// does not make or arguments that are no model value.
[[nodiscard]] std::optional<link::TrayRequest> tray_request(const ModelCommand& command);

/// Starts the thread "model-link" (2 MiB of stack, detached) running the
/// shell's link to its host, which posts through `proxy`. Fails with the
/// system's text when the thread cannot be started.
[[nodiscard]] std::expected<ModelLink, std::string> spawn_model_link(const EventProxy& proxy);

/// Starts a thread "model-link" running `body` with a proxy of its own; the
/// link joins it when dropped. Fails with the system's text when the thread
/// cannot be started.
[[nodiscard]] std::expected<ModelLink, std::string> spawn_model_link(const EventProxy& proxy, LinkBody body);

}  // namespace brindlet_shell::app
