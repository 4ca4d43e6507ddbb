// The hand-off of decoded pictures to presentation: `FrameMailbox`, a one-slot,
// newest-wins box between the video thread and the render thread; the
// presentation sequence `present_new_frame` that either thread runs for a new
// picture; `draw_frame`, the redraw of the current picture with a fresh
// overlay; and `render::run`, the body of the "render" thread.
//
// At most one picture waits between decoding and display: a newer picture
// replaces an older one at once (the older counted as superseded), and after a
// possibly long surface acquisition the render thread switches to the newest
// picture before presenting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "brindlet_player/presenter.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player_decode/vt.hpp"

namespace brindlet_player {

struct StatsCounters;

namespace video {

/// A decoded picture's timing, filled by the video thread and carried to
/// presentation and the latency log. Times are `brindlet_media::now_us`
/// except the capture time (host clock) and the host time (a duration).
struct FrameTiming {
  std::uint64_t capture_time = 0;  ///< the unit header's; 0 unknown
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  std::uint64_t taken = 0;    ///< just before the decode decision
  std::uint64_t decoded = 0;  ///< after the decoder returned
  std::uint32_t unit = 0;
  std::uint32_t host_time = 0;
  bool repaired = false;
  bool operator==(const FrameTiming&) const = default;
};

/// What the net thread sends back to the host (a 32-byte datagram of kind 33)
/// for every picture presented to the window.
struct PresentedFrame {
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  std::uint32_t unit = 0;
  std::uint32_t decode_us = 0;   ///< decoded − taken, saturating at 0
  std::uint32_t present_us = 0;  ///< presented − decoded, saturating at 0
  std::uint8_t repaired = 0;
  bool operator==(const PresentedFrame&) const = default;

  static PresentedFrame of(const FrameTiming& timing, std::uint64_t presented);
};

/// A picture and its timing.
struct TimedFrame {
  brindlet_player_decode::DecodedFrame frame;
  FrameTiming timing;
};

/// The one-slot hand-off. Shared by the video thread (publisher, notifier),
/// the main thread (notifier) and the render thread (taker).
class FrameMailbox {
 public:
  /// Puts the picture into the slot, releasing one still there (counted as
  /// superseded in `stats`), and wakes the render thread.
  void publish(brindlet_player_decode::DecodedFrame frame, const FrameTiming& timing, StatsCounters& stats);
  /// Asks the render thread for a redraw. Any thread.
  void notify();

  /// What the render thread's wait gave: a picture, or none (a redraw asked
  /// for, or the wait ran out).
  std::optional<TimedFrame> wait_take(std::chrono::nanoseconds longest = std::chrono::milliseconds(250));
  /// The slot's picture when one is there, taken without waiting.
  std::optional<TimedFrame> try_take();

 private:
  std::condition_variable wake_;
  std::mutex mutex_;
  std::optional<TimedFrame> slot_;
  std::uint64_t generation_ = 0;
};

/// What the presentation sequence needs besides the presenter and the picture.
struct PresentContext {
  std::shared_ptr<StatsCounters> stats;
  /// Offers a `PresentedFrame` to the net thread without waiting; a message
  /// that does not fit is dropped by it.
  std::function<void(const PresentedFrame&)> presented;
  /// `brindlet_media::now_us` (tests give a fake clock).
  std::function<std::uint64_t()> clock;
  /// Writes one line (the text without "brindlet-player: " and the line
  /// feed) on standard error.
  std::function<void(std::string_view)> stderr_line;
};

/// A context with the process's clock and standard error.
PresentContext make_present_context(std::shared_ptr<StatsCounters> stats,
                                    std::function<void(const PresentedFrame&)> presented);

/// Presents one new picture: off-screen it becomes the current picture and
/// the latency line is written at once; on a window the newest picture in
/// `mailbox` (when given, that is on the render thread) replaces `picture`
/// after the surface is acquired. Counts, traces, logs and offers the
/// `PresentedFrame`.
void present_new_frame(Presenter& presenter, TimedFrame picture, const PresentContext& context,
                       FrameMailbox* mailbox);

/// Draws the current picture again with the current overlay.
void draw_frame(Presenter& presenter, const PresentContext& context);

/// The presentation flags of `frame` on `presenter`: bit 0 extended-range
/// output and a PQ (16) or HLG (18) picture, bit 1 a 4:4:4 picture.
std::uint8_t presentation_flags(const Presenter& presenter, const brindlet_player_decode::DecodedFrame& frame);

}  // namespace video

namespace render {

/// The idle redraw interval without the statistics overlay.
inline constexpr std::chrono::milliseconds idle_redraw{250};

/// The body of the "render" thread: waits at most 250 ms at a time for a
/// picture or a redraw request, presents new pictures, redraws about four
/// times a second when idle (on every wake-up with the overlay on), and ends
/// within about 250 ms of the run's stop flag.
void run(std::shared_ptr<Presenter> presenter, std::shared_ptr<video::FrameMailbox> mailbox,
         video::PresentContext context);

/// Starts `run` on the thread named "render" (a `RunThread`: 2 MiB stack). A
/// thread that cannot be started ends the process with "spawn render thread".
RunThread spawn(std::shared_ptr<Presenter> presenter, std::shared_ptr<video::FrameMailbox> mailbox,
                  video::PresentContext context);

}  // namespace render
}  // namespace brindlet_player
