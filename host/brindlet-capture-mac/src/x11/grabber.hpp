#pragma once
// The grabber of an X11 source: a thread that takes a picture of the display or
// window once per picture period through MIT-SHM, paints the host's own windows
// black (the whole picture when their rectangles cannot be learnt) and offers it as
// the newest picture. An older picture not yet taken is replaced, never queued.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "brindlet_capture_mac/capture_error.hpp"
#include "brindlet_capture_mac/excluded_windows.hpp"
#include "x11/exclusion.hpp"
#include "x11/shm_image.hpp"

namespace brindlet_capture_mac::x11 {

/// What a source captures.
struct Target {
  bool is_window = false;
  std::uint32_t id = 0;         ///< RandR output or window number
  Rect area;                    ///< root pixels, at opening; the picture's native size
  std::int32_t owner_pid = -1;  ///< window: _NET_WM_PID at opening (-1 unknown)
};

class Grabber {
 public:
  /// Three buffers of the target's native size on `conn` (which must outlive the
  /// grabber). `ok()` tells whether they could be made.
  Grabber(Connection& conn, Target target, std::uint32_t fps, ExcludedWindows& registry, RectLookup own_rects);
  /// Stops and joins the thread.
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  bool ok() const;
  void start();

  /// The newest picture and its capture time, waiting until `deadline`; `Timeout`
  /// when none came, or the lasting error the grabber stored (`Gone` "window gone",
  /// `AccessLost`), which wins over a waiting picture. The picture stays the
  /// caller's until its next call. The consumer's thread only.
  std::expected<std::pair<ShmImage*, std::uint64_t>, CaptureError> take(
      std::chrono::steady_clock::time_point deadline);

  /// Pictures offered, replaced before being taken, and periods without a picture.
  std::uint64_t delivered() const { return delivered_.load(); }
  std::uint64_t replaced() const { return replaced_.load(); }
  std::uint64_t skipped() const { return skipped_.load(); }

 private:
  void run();
  void store_error(CaptureError e);

  Connection& conn_;
  Target target_;
  std::uint32_t fps_;
  ExcludedWindows& registry_;
  RectLookup own_rects_;
  std::array<std::unique_ptr<ShmImage>, 3> buffers_;

  // The grabber fills `back`, hands it over as `latest` (or swaps it with an untaken
  // `latest`); the consumer swaps `latest` for its `front_`.
  std::mutex lock_;
  std::condition_variable wake_;  // a picture or an error was stored
  std::condition_variable stop_;  // the source is being dropped
  std::optional<CaptureError> error_;
  int latest_ = -1;
  int spare_ = 1;
  int front_ = 2;
  std::uint64_t latest_us_ = 0;
  bool stopped_ = false;
  std::atomic<std::uint64_t> delivered_{0}, replaced_{0}, skipped_{0};
  std::thread thread_;
};

}  // namespace brindlet_capture_mac::x11
