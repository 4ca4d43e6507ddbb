// What the program's start wires into its neighbours: the threads that carry the media families' events to the program, the
// program's inbox for the marks overlay.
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

/// The program's inbox for the marks overlay. The overlay's thread appends; the
/// program's side takes everything when woken. The mutex is held only while one
/// value is appended or the inbox is emptied.
template <class MarkMessage>
class OverlaySink : public std::enable_shared_from_this<OverlaySink<MarkMessage>> {
 public:
  using Item = std::array<std::uint8_t, 16>;
  using Event = std::array<std::uint8_t, 32>;

  struct Contents {
    std::vector<MarkMessage> messages;
    std::vector<Item> items;
    std::vector<std::pair<Event, std::uint64_t>> events;  ///< with their microsecond stamps
    std::optional<std::uint32_t> value;
  };

  explicit OverlaySink(std::function<void()> wake) : wake_(std::move(wake)) {}

  void mark_message(const MarkMessage& message) { append([&](Contents& c) { c.messages.push_back(message); }); }
  void item(const Item& item) { append([&](Contents& c) { c.items.push_back(item); }); }
  /// Replaces the stored value.
  void value(std::uint32_t v) { append([&](Contents& c) { c.value = v; }); }

  /// The callback the overlay calls with its events; it holds the inbox weakly
  /// and does nothing once the inbox is gone.
  std::function<void(const Event&)> event_callback() {
    return [weak = this->weak_from_this()](const Event& event) {
      if (auto self = weak.lock()) {
        const std::uint64_t stamp = process_stamp_us();
        self->append([&](Contents& c) { c.events.emplace_back(event, stamp); });
      }
    };
  }

  /// Empties the inbox (the program's side).
  Contents take() {
    std::lock_guard lock(mutex_);
    Contents out = std::move(contents_);
    contents_ = {};
    return out;
  }

 private:
  template <class F>
  void append(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f(contents_);
    }
    if (wake_) wake_();
  }

  std::mutex mutex_;
  Contents contents_;
  std::function<void()> wake_;
};

}  // namespace brindlet_app_host
