// The source pictures worker: small JPEG pictures of every listed screen and
// window, renewed about every 3 seconds, and a PNG icon of each listed window's
// app, made one at a time on the thread "source-pictures" while the source list
// is open.
//
// The executor starts a worker when the list opens and stops it when it closes;
// the pump hands it every new listing (`PicturesShared::set_wanted`) and collects
// its results on each pass (`PicturesShared::take_results`). At most one result
// waits uncollected: the worker makes nothing more until the pump has taken it.
// Pixels come only from the platform's `picture` and `app_icon`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brindlet_app_host/platform/host_platform.hpp"

namespace brindlet_app_host::platform::pictures {

/// The pump's wake-up signal: notify wakes the pump for a pass at once (or is kept
/// for its next wait). Any thread may notify; it never fails.
class PumpWakeup {
 public:
  virtual ~PumpWakeup() = default;
  virtual void notify() = 0;
};

/// The monotonic clock the worker reads and waits on; tests put a scripted one in.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  /// Waits on `cv` (with `lock` held, as `condition_variable::wait_until` does)
  /// until `deadline` on this clock or a signal, whichever comes first; may return
  /// early.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline) = 0;
};

/// The real monotonic clock.
std::shared_ptr<Clock> steady_clock();

/// One result of the worker.
struct PictureResult {
  /// One picture step of a listed source; `jpeg` absent when no picture was made.
  struct Picture {
    std::string id;
    std::optional<std::vector<std::uint8_t>> jpeg;
  };
  /// The icon of the app with this icon key (only when the PNG was made).
  struct Icon {
    std::string icon;
    std::vector<std::uint8_t> png;
  };
  std::variant<Picture, Icon> value;
};

/// The state shared by the worker, the pump and the executor.
class PicturesShared {
 public:
  /// Replaces the listing the worker works from and wakes it.
  void set_wanted(SourceListing listing);
  /// Moves every uncollected result out; wakes the worker when it took any.
  std::vector<PictureResult> take_results();

 private:
  friend class SourcePictures;
  friend struct Worker;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<SourceListing> wanted_;
  std::vector<PictureResult> outbox_;
  bool stop_ = false;
};

/// The executor's handle on one running worker. Stopping it, or destroying it,
/// ends the worker after the step in progress.
class SourcePictures {
 public:
  SourcePictures() = default;
  SourcePictures(SourcePictures&&) noexcept = default;
  SourcePictures& operator=(SourcePictures&& other) noexcept;
  ~SourcePictures();

  /// Sets the stop flag, wakes the worker and waits for its thread to end.
  /// Idempotent.
  void stop();
  /// The state the pump uses; null for a handle that holds no worker.
  const std::shared_ptr<PicturesShared>& shared() const noexcept { return shared_; }

 private:
  friend SourcePictures start_thread(std::shared_ptr<HostPlatform>, std::shared_ptr<PumpWakeup>,
                                     std::shared_ptr<Clock>);
  std::shared_ptr<PicturesShared> shared_;
  std::thread thread_;
};

/// Starts the thread "source-pictures" with empty memory and no listing, and
/// returns at once. A thread that cannot be created ends the host (an exception
/// whose message begins "a thread").
SourcePictures start_thread(std::shared_ptr<HostPlatform> platform, std::shared_ptr<PumpWakeup> wakeup,
                            std::shared_ptr<Clock> clock = steady_clock());

/// How long a source's picture is kept before it is renewed, and the pause after
/// each step.
inline constexpr std::chrono::seconds renew_after{3};
inline constexpr std::chrono::milliseconds step_pause{100};

}  // namespace brindlet_app_host::platform::pictures
