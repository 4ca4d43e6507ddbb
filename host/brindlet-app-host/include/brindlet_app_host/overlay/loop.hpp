// The marks overlay's engine: one `OverlayState` per host, fed from three sides,
// and the thread "marks-overlay" that runs its drawing loop.
//
// - The marks hub calls the overlay as its observer (every published message,
//   every relayed pointer, every settings change), with the hub's lock held.
// - The platform's panel calls the input sink with the host user's pointer
//   events, on the main thread.
// - The host program tells it which source is shared and the size of the
//   picture the viewers receive.
//
// All of that lands in the inbox and wakes the thread. Each pass of the loop takes
// the inbox, updates its own copy of the marks (a `MarksView`) and the host user's
// `Pen`, decides whether the panel is shown, repainted or hidden, writes evidence
// snapshots when asked, then hands the host user's own strokes and pointer to the
// hub, and says how long the thread may sleep.
//
// Locks: the loop's lock (one whole pass), the inbox's lock (brief), the hub's
// lock. Order: loop → inbox, hub → inbox; the hub's lock is never taken while the
// loop's is held (the host user's marks go to the hub after the pass unlocks).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "brindlet_app_host/overlay/area.hpp"
#include "brindlet_app_host/overlay/evidence.hpp"
#include "brindlet_app_host/overlay/geometry.hpp"
#include "brindlet_app_host/platform/marks_overlay.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_marks/hub.hpp"
#include "brindlet_marks/pen.hpp"
#include "brindlet_marks/view.hpp"

namespace brindlet_app_host::overlay {

using platform::MarksPointerEvent;

/// The overlay's clock: host-clock microseconds, never 0 (`brindlet_media::now_us`
/// in the host; tests give their own).
using OverlayClock = std::function<std::uint64_t()>;

/// The pass's fixed sleeps.
inline constexpr std::chrono::microseconds overlay_frame{16'000};
inline constexpr std::chrono::microseconds overlay_shown_cap{250'000};
inline constexpr std::chrono::microseconds overlay_snapshot_cap{100'000};
/// The area is asked of the platform at most this often (µs).
inline constexpr std::uint64_t overlay_area_interval_us = 250'000;
/// Another person's pointer goes this long after its last update (µs).
inline constexpr std::uint64_t overlay_pointer_life_us = 2'000'000;
/// The host user's still pointer is sent again this often (µs).
inline constexpr std::uint64_t overlay_pointer_resend_us = 500'000;

/// A wake signal that keeps at most one pending wake: a raise while nobody waits
/// makes the next wait return at once; more raises add nothing.
class OverlayWake {
 public:
  /// Any thread; never blocks beyond a short lock.
  void raise();
  /// Waits for a raise, or until `timeout` passed (none: only a raise), and takes
  /// the pending wake.
  void wait(std::optional<std::chrono::microseconds> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

/// A pointer of another person as the hub relays it.
struct PointerUpdate {
  std::uint64_t time = 0;  ///< the sender's time stamp
  std::uint16_t x = 0;     ///< 0..65535 over the shared picture
  std::uint16_t y = 0;
  std::uint8_t slot = 0;
  bool gone = false;
  std::uint8_t drawing = 0;  ///< 1 while that person draws
  bool operator==(const PointerUpdate&) const = default;
};

/// The shared source and the size of the picture the viewers receive.
struct OverlaySource {
  std::optional<platform::SourceInfo> source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// What arrived since the last pass. Taken whole, and left empty, at a pass's start.
struct OverlayInbox {
  std::vector<brindlet_marks::MarkMessage> messages;
  std::vector<PointerUpdate> pointers;
  std::vector<std::pair<MarksPointerEvent, std::uint64_t>> inputs;  ///< with their received times
  std::optional<OverlaySource> source;
  std::optional<brindlet_marks::MarksSettings> settings;

  [[nodiscard]] bool empty() const noexcept {
    return messages.empty() && pointers.empty() && inputs.empty() && !source && !settings;
  }
};

/// Another person's pointer in the overlay's view.
struct OverlayPointer {
  std::uint64_t last_seen = 0;   ///< pass time
  std::uint64_t last_moved = 0;  ///< pass time
  std::uint64_t sender_time = 0;
  float x = 0.0F;  ///< 0..1
  float y = 0.0F;
  std::uint8_t slot = 0;
  std::uint8_t drawing = 0;
};

/// What only the drawing loop changes.
struct OverlayLoop {
  brindlet_marks::MarksView view;
  brindlet_marks::Pen pen;
  std::map<std::uint8_t, OverlayPointer> pointers;
  std::optional<platform::SourceInfo> source;
  float picture_w = 0.0F;
  float picture_h = 0.0F;
  std::optional<OverlayArea> area;
  bool area_asked = false;
  std::uint64_t area_asked_at = 0;
  brindlet_marks::MarksSettings settings;
  /// The pixmap, the rectangle of the last paint and the painter's state.
  OverlayCanvas canvas;
  /// The pixmap as the panel takes it (R, G, B, A bytes, premultiplied); kept, so
  /// that only a change of size allocates.
  std::vector<std::uint8_t> panel_pixels;
  std::array<std::uint64_t, 3> visible{};  ///< visible points, pointers drawn, pointers with a chip
  bool shown = false;
  bool changed = true;
  bool clear_mine = false;  ///< the host user's clear waits for the hub
  OverlayEvidence evidence;
  /// What the last pass took from the inbox; kept so that taking allocates nothing.
  OverlayInbox taken;
};

/// What a pass counted, for tests and logs.
struct OverlayCounts {
  std::uint64_t passes = 0;
  std::uint64_t paints = 0;
  std::uint64_t area_asks = 0;
};

class OverlayState : public std::enable_shared_from_this<OverlayState> {
 public:
  /// Use `start`; public for `std::make_shared`.
  OverlayState(std::shared_ptr<platform::MarksOverlay> window, std::shared_ptr<brindlet_marks::SharedMarksHub> hub,
               std::uint32_t picture_w, std::uint32_t picture_h, brindlet_marks::MarksSettings settings,
               OverlayEvidence evidence, OverlayClock clock);

  // --- the hub's observer (called with the hub's lock held) ---
  void on_message(const brindlet_marks::MarkMessage& message);
  void on_pointer(const PointerUpdate& pointer);
  void on_settings(const brindlet_marks::MarksSettings& settings);

  /// The panel's input sink: stamps the event with the clock and wakes.
  void on_input(const MarksPointerEvent& event);
  /// The host program: the shared source (none while nothing is shared) and the
  /// size of the picture the viewers receive; replaces an untaken one.
  void set_source(std::optional<platform::SourceInfo> source, std::uint32_t width, std::uint32_t height);

  /// One pass of the drawing loop; answers how long the thread may sleep (none:
  /// until woken). Only the overlay's thread (or a test) calls it.
  std::optional<std::chrono::microseconds> step();

  OverlayWake& wake() noexcept { return *wake_; }
  OverlayCounts counts() const;
  /// Runs `f` with the loop's state under its lock (tests).
  template <class F>
  decltype(auto) with_loop(F&& f) {
    std::lock_guard lock(loop_mutex_);
    return std::forward<F>(f)(loop_);
  }

 private:
  struct Mail;
  friend class OverlayObserver;
  friend std::shared_ptr<OverlayState> start(std::shared_ptr<platform::MarksOverlay>,
                                             std::shared_ptr<brindlet_marks::SharedMarksHub>, std::uint32_t,
                                             std::uint32_t, OverlayClock);

  // What the pass hands the hub once the loop's lock is released.
  struct HubWork {
    std::vector<brindlet_marks::Stroke> pieces;
    std::optional<brindlet_marks::PointerMessage> pointer;
    bool clear = false;
  };

  void take_inbox();
  void owner_input(const MarksPointerEvent& event, std::uint64_t received);
  void ask_area(std::uint64_t t);
  void paint(std::uint64_t t);
  void hide();
  void to_hub(HubWork& work, std::uint64_t t);

  std::shared_ptr<platform::MarksOverlay> window_;
  std::shared_ptr<brindlet_marks::SharedMarksHub> hub_;
  std::shared_ptr<OverlayWake> wake_ = std::make_shared<OverlayWake>();
  std::shared_ptr<Mail> mail_;
  OverlayClock clock_;
  mutable std::mutex loop_mutex_;
  OverlayLoop loop_;
  OverlayCounts counts_;
  HubWork work_;  ///< reused pass after pass
};

/// Starts the overlay for the platform's panel: reads the hub's settings and the
/// evidence switch, builds the state, installs it as the hub's observer (giving it
/// the settings and the host user's chip at once), and gives the panel its input
/// sink (which holds the state weakly). The host program then calls `set_source`
/// and starts the thread with `spawn_thread`. `clock` defaults to the host clock.
std::shared_ptr<OverlayState> start(std::shared_ptr<platform::MarksOverlay> window,
                                    std::shared_ptr<brindlet_marks::SharedMarksHub> hub, std::uint32_t picture_w,
                                    std::uint32_t picture_h, OverlayClock clock = nullptr);

/// The running overlay thread, as the host program holds it. Dropping it sets the
/// stop flag (release ordering), wakes the thread once and lets the thread go
/// without joining it: the thread ends at its next check, between passes.
class OverlayThread {
 public:
  OverlayThread() = default;
  OverlayThread(OverlayThread&&) noexcept = default;
  OverlayThread& operator=(OverlayThread&& other) noexcept;
  OverlayThread(const OverlayThread&) = delete;
  OverlayThread& operator=(const OverlayThread&) = delete;
  ~OverlayThread();

  [[nodiscard]] bool running() const noexcept { return thread_.joinable(); }
  /// Set once the thread has left its loop; outlives the handle (tests).
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> ended_flag() const noexcept { return ended_; }

 private:
  friend OverlayThread spawn_thread(std::shared_ptr<OverlayState> state);
  void stop() noexcept;

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::shared_ptr<OverlayState> state_;
  std::thread thread_;
};

/// Starts the thread "marks-overlay" running the drawing loop for `state`. When
/// the thread cannot be started, logs (warn, "marks") "overlay: no thread: {}" and
/// answers a handle that runs nothing: the host goes on without its overlay.
OverlayThread spawn_thread(std::shared_ptr<OverlayState> state);

/// The loop the thread runs: until the stop flag is set, a pass, then a wait for
/// the wake signal or the pass's sleep.
void run(OverlayState& state, const std::atomic<bool>& stop);

}  // namespace brindlet_app_host::overlay
