// The PulseAudio monitor capture.
#include "brindlet_audio_mac/pulse_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>
#include <pulse/pulseaudio.h>

namespace brindlet_audio_mac {
namespace {

/// Waits (under the loop's lock) until `op` is done, then drops it.
void finish(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

/// The chain keeps a capture's first two channels: with the sink's front left
/// and right moved there (PulseAudio reorders for us), the kept pair is the
/// front pair whatever the sink's order (a 6-channel sink in AIFF order has
/// front-left-of-center second).
void put_front_pair_first(pa_channel_map& map) {
  const std::array<pa_channel_position_t, 2> wanted{PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT};
  for (std::size_t slot = 0; slot < wanted.size() && slot < map.channels; ++slot) {
    for (std::size_t c = slot; c < map.channels; ++c) {
      if (map.map[c] == wanted[slot]) {
        std::swap(map.map[c], map.map[slot]);
        break;
      }
    }
  }
}

struct SinkFacts {
  pa_threaded_mainloop* loop = nullptr;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor;
};

}  // namespace

std::expected<std::unique_ptr<CaptureHandle>, std::string> PulseMonitorCapture::start(const RingMaker& make_ring) {
  std::unique_ptr<PulseMonitorCapture> self(new PulseMonitorCapture());
  self->loop_ = pa_threaded_mainloop_new();
  if (self->loop_ == nullptr) return std::unexpected(std::string("PulseAudio: no main loop"));
  if (auto opened = self->open(make_ring); !opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<CaptureHandle>(std::move(self));
}

std::string PulseMonitorCapture::reason(std::string_view step) const {
  return fmt::format("PulseAudio: {}: {}", step, pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN));
}

std::expected<void, std::string> PulseMonitorCapture::open(const RingMaker& make_ring) {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "brindlet");
  if (context_ == nullptr) return std::unexpected(std::string("PulseAudio: no context"));
  pa_context_set_state_callback(context_, on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(reason("connect"));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("PulseAudio: main loop not started"));
  pa_threaded_mainloop_lock(loop_);
  struct Unlock {
    pa_threaded_mainloop* loop;
    ~Unlock() { pa_threaded_mainloop_unlock(loop); }
  } unlock{loop_};

  for (;;) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(reason("connect"));
    pa_threaded_mainloop_wait(loop_);
  }

  finish(loop_, pa_context_get_server_info(
                    context_,
                    [](pa_context*, const pa_server_info* info, void* me) {
                      auto* self = static_cast<PulseMonitorCapture*>(me);
                      if (info != nullptr && info->default_sink_name != nullptr) self->sink_ = info->default_sink_name;
                      pa_threaded_mainloop_signal(self->loop_, 0);
                    },
                    this));
  if (sink_.empty()) return std::unexpected(std::string("PulseAudio: the server has no default sink"));

  SinkFacts facts;
  facts.loop = loop_;
  finish(loop_, pa_context_get_sink_info_by_name(
                    context_, sink_.c_str(),
                    [](pa_context*, const pa_sink_info* info, int eol, void* me) {
                      auto* facts = static_cast<SinkFacts*>(me);
                      if (eol == 0 && info != nullptr && !facts->found) {
                        facts->found = true;
                        facts->spec = info->sample_spec;
                        facts->map = info->channel_map;
                        if (info->monitor_source_name != nullptr) facts->monitor = info->monitor_source_name;
                      }
                      pa_threaded_mainloop_signal(facts->loop, 0);
                    },
                    &facts));
  if (!facts.found || facts.monitor.empty()) {
    return std::unexpected(fmt::format("PulseAudio: the default sink {} has no monitor", sink_));
  }
  monitor_ = facts.monitor;

  // The sink's own rate and channels: the channel map and the resampler bring
  // them to the chain's format, so nothing is converted twice.
  const std::uint32_t channels = std::min<std::uint32_t>(facts.spec.channels, CaptureRing::kMaxChannels);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, facts.spec.rate, static_cast<std::uint8_t>(channels)};
  pa_channel_map map = facts.map;
  if (channels != facts.spec.channels || !pa_channel_map_compatible(&map, &spec)) {
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
  }
  put_front_pair_first(map);
  channels_ = channels;
  ring_ = make_ring(channels, spec.rate);
  if (!ring_) return std::unexpected(std::string("PulseAudio: no capture ring"));

  stream_ = pa_stream_new(context_, "system sound", &spec, &map);
  if (stream_ == nullptr) return std::unexpected(reason("stream"));
  pa_stream_set_state_callback(stream_, on_stream_state, this);
  pa_stream_set_read_callback(stream_, on_read, this);
  pa_stream_set_moved_callback(stream_, on_moved, this);
  pa_stream_set_suspended_callback(stream_, on_suspended, this);
  // About 10 ms a fragment: one chunk per chain block, a short way behind.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) return std::unexpected(reason("record"));
  for (;;) {
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(reason("record"));
    pa_threaded_mainloop_wait(loop_);
  }

  pa_context_set_subscribe_callback(
      context_,
      [](pa_context* c, pa_subscription_event_type_t event, std::uint32_t index, void* me) {
        on_server_event(c, static_cast<int>(event), index, me);
      },
      this);
  if (auto* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
  running_.store(true);
  return {};
}

PulseMonitorCapture::~PulseMonitorCapture() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  running_.store(false);
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseMonitorCapture::on_context_state(pa_context* context, void* me) {
  auto* self = static_cast<PulseMonitorCapture*>(me);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->running_.load() && self->ring_) {
    // The server went away: the run ends, the host goes on.
    self->ring_->stop(self->reason("the connection to the sound server ended"));
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseMonitorCapture::on_stream_state(pa_stream* stream, void* me) {
  auto* self = static_cast<PulseMonitorCapture*>(me);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && self->running_.load() && self->ring_) {
    self->ring_->stop(self->reason("the capture stream failed"));
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseMonitorCapture::on_read(pa_stream* stream, std::size_t, void* me) {
  auto* self = static_cast<PulseMonitorCapture*>(me);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // No data with a size is a hole in the recording: dropped, as is anything
    // shorter than one sample a channel (the ring takes no partial frame).
    const std::size_t frames = bytes / (sizeof(float) * self->channels_);
    if (data != nullptr) {
      self->ring_->write(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)),
                         self->channels_, self->chunk_time(stream));
    }
    // A hole still takes its place on the timeline.
    self->frames_ += frames;
    pa_stream_drop(stream);
  }
}

std::uint64_t PulseMonitorCapture::chunk_time(pa_stream* stream) {
  // Now minus what the stream holds is when the chunk's first frame was
  // captured, but that estimate jitters by milliseconds from chunk to chunk,
  // and the framer drops the frames of a chunk stamped before the end of the
  // one before. So chunks are stamped by counting frames from an anchor, which
  // is set again only when the estimate strays by more than 20 ms (a stall, an
  // overrun).
  pa_usec_t buffered = 0;
  int negative = 0;
  std::uint64_t measured = brindlet_media::now_us();
  if (pa_stream_get_latency(stream, &buffered, &negative) == 0 && negative == 0) {
    measured = measured > buffered ? measured - buffered : 1;
  }
  const std::uint64_t rate = std::max<std::uint32_t>(ring_->sample_rate(), 1);
  const std::uint64_t counted = anchor_us_ + frames_ * 1'000'000 / rate;
  const std::uint64_t stray = counted > measured ? counted - measured : measured - counted;
  if (anchor_us_ == 0 || stray > kRestamp_us) {
    anchor_us_ = measured;
    frames_ = 0;
    return measured;
  }
  return counted;
}

void PulseMonitorCapture::on_moved(pa_stream*, void* me) { static_cast<PulseMonitorCapture*>(me)->ring_->set_changed(); }

void PulseMonitorCapture::on_suspended(pa_stream* stream, void* me) {
  if (pa_stream_is_suspended(stream) == 1) static_cast<PulseMonitorCapture*>(me)->ring_->set_changed();
}

void PulseMonitorCapture::on_server_event(pa_context* context, int event, std::uint32_t, void* me) {
  if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  // A server change may be the default sink's: the capture follows the sink it
  // started on, so another default ends the run and the next one follows it.
  auto* op = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* me) {
        auto* self = static_cast<PulseMonitorCapture*>(me);
        if (info == nullptr || !self->running_.load()) return;
        const char* now = info->default_sink_name != nullptr ? info->default_sink_name : "";
        if (self->sink_ != now) self->ring_->set_changed();
      },
      me);
  if (op != nullptr) pa_operation_unref(op);
}

}  // namespace brindlet_audio_mac
