/*
 * Starts and stops the threads that take video from a bounded queue to the presenter. The video
 * thread either presents by itself or leaves frames in a mailbox for a render thread, depending on
 * the present mode. Both ends of the road work with the same counters, which also hold the
 * optional latency log.
 */
#include "brindlet_player/picture_road.hpp"

#include "brindlet_player/latency.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::video {

std::expected<void, std::string> open_latency_log(const StreamArgs& args, StatsCounters& stats) {
  if (!args.latency_log) return {};
  auto log = latency::LatencyLog::create(*args.latency_log);
  if (!log) return std::unexpected(log.error());
  stats.latency_log = std::move(*log);
  return {};
}

std::expected<Road, std::string> start_road(const StreamArgs& args, RoadInputs inputs) {
  auto& stats = inputs.stats;
  // A log that is already open is kept, so open_latency_log may be called earlier on its own.
  if (!stats->latency_log) {
    if (auto opened = open_latency_log(args, *stats); !opened) return std::unexpected(opened.error());
  }
  Road road;
  auto [sender, receiver] = make_video_queue(inputs.queue_capacity);
  road.queue = std::move(sender);
  auto context = make_present_context(stats, inputs.presented);

  ThreadInputs thread;
  thread.queue = std::move(receiver);
  thread.events = std::move(inputs.events);
  thread.evidence = args.evidence;
  thread.evidence_frames = args.evidence_frames;
  thread.recovery = std::move(inputs.recovery);
  thread.stats = stats;
  thread.post = std::move(inputs.post);
  thread.decoders = std::move(inputs.decoders);
  if (args.present == PresentMode::lowest) {
    // This mode has no mailbox and no render thread, so finish_road finds road.render not joinable
    // and skips it.
    thread.output = PresentAtOnce{inputs.presenter, context};
  } else {
    road.mailbox = std::make_shared<FrameMailbox>();
    thread.output = road.mailbox;
    road.render = render::spawn(inputs.presenter, road.mailbox, context);
  }
  road.video = spawn(std::move(thread));
  return road;
}

void finish_road(Road& road, StatsCounters& stats) {
  // The flag is set and the sender dropped before the joins, which would otherwise wait for
  // threads that were not told to stop. The log is finished last, when both have ended.
  stats.finish.store(true);
  road.queue = VideoQueueSender();
  if (road.video.joinable()) road.video.join();
  if (road.render.joinable()) road.render.join();
  if (stats.latency_log) {
    stats.latency_log->finish();
    stats.latency_log.reset();
  }
}

}  // namespace brindlet_player::video
