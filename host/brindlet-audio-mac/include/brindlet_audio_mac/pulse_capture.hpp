#pragma once
// The system capture of this computer: the monitor of PulseAudio's default sink,
// recorded at that sink's own rate and channel count as 32-bit floats on
// libpulse's threaded main loop. The host's own sound stays out of it because the
// host plays nothing into the default sink (voices go to the virtual microphone).
//
// Threading: `start` and the drop run on the sound chain's thread; every callback
// runs on the main loop's thread. The read callback only copies into the capture
// ring: it never allocates and never waits.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "brindlet_audio_mac/system_choice.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace brindlet_audio_mac {

class PulseMonitorCapture final : public CaptureHandle {
 public:
  /// Connects to the sound server (`PULSE_SERVER`, else the user's), makes the
  /// ring for the default sink's format and records its monitor; PulseAudio's
  /// reason when any step fails.
  static std::expected<std::unique_ptr<CaptureHandle>, std::string> start(const RingMaker& make_ring);
  /// Disconnects and stops the main loop.
  ~PulseMonitorCapture() override;

  PulseMonitorCapture(const PulseMonitorCapture&) = delete;
  PulseMonitorCapture& operator=(const PulseMonitorCapture&) = delete;

 private:
  PulseMonitorCapture() = default;
  /// Every step of the start, under the main loop's lock.
  std::expected<void, std::string> open(const RingMaker& make_ring);
  std::string reason(std::string_view step) const;
  /// The media-clock time of the chunk now read (the loop's thread).
  std::uint64_t chunk_time(pa_stream* stream);
  static constexpr std::uint64_t kRestamp_us = 20'000;

  static void on_context_state(pa_context* context, void* self);
  static void on_stream_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_moved(pa_stream* stream, void* self);
  static void on_suspended(pa_stream* stream, void* self);
  static void on_server_event(pa_context* context, int event, std::uint32_t index, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<CaptureRing> ring_;
  std::uint32_t channels_ = 0;
  /// The default sink the capture follows; read and written on the loop's thread
  /// (and by `open` under the loop's lock).
  std::string sink_;
  std::string monitor_;
  std::atomic<bool> running_{false};
  /// The time of the frame counted from, and the frames read since (the loop's
  /// thread).
  std::uint64_t anchor_us_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace brindlet_audio_mac
