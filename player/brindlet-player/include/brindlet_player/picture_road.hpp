// The stream run's picture road in one place: the latency log opened into
// `StatsCounters`, the video queue, the frame mailbox, the "video" thread and,
// in present modes `balanced` and `smooth`, the "render" thread; and the end
// of the road, which lets the threads finish and then writes the latency log's
// parked pictures before the log closes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/presenter.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/stream_args.hpp"
#include "brindlet_player/video.hpp"

namespace brindlet_player {

struct StatsCounters;

namespace video {

/// What the road needs from the stream run.
struct RoadInputs {
  std::shared_ptr<StatsCounters> stats;
  std::shared_ptr<Presenter> presenter;
  /// Offers to the net thread, without waiting.
  std::function<void(const RecoveryRequest&)> recovery;
  std::function<void(const PresentedFrame&)> presented;
  /// The main-loop post (`LoopSender::send`) and the event writer.
  std::function<void(LoopMessage)> post;
  std::function<void(const Event&)> events = [](const Event& e) { events::emit(e); };
  DecoderFactory decoders = hardware_decoders();
  std::size_t queue_capacity = 8;
};

/// The running road.
struct Road {
  /// For the net thread's `UnitQueue::offer` and session messages, and the
  /// main thread's redraws.
  VideoQueueSender queue;
  /// The render thread's mailbox (modes `balanced` and `smooth`), for the
  /// main thread's `notify`; null in mode `lowest`.
  std::shared_ptr<FrameMailbox> mailbox;
  RunThread video;
  RunThread render;
};

/// Opens `--latency-log` into `stats` (nothing without the option); the
/// error's text on a failure.
std::expected<void, std::string> open_latency_log(const StreamArgs& args, StatsCounters& stats);

/// Opens `--latency-log` unless `stats` already holds the log (its failure is
/// the error's text, and nothing is started then), makes the queue and the mailbox and starts the threads as
/// `--present` asks, with `--evidence` and `--evidence-frames` for the video
/// thread.
std::expected<Road, std::string> start_road(const StreamArgs& args, RoadInputs inputs);

/// Ends the road: sets the run's stop flag, lets go of the road's queue
/// sender (the caller drops its copies), joins both threads, then writes the
/// latency log's parked pictures and closes the log.
void finish_road(Road& road, StatsCounters& stats);

}  // namespace video
}  // namespace brindlet_player
