// `StatsCounters`: the one record the stream run's threads share (the main,
// net, video and render threads and the presenter). Every field is an atomic
// or sits behind its own mutex, so any thread may read or write it at any
// time; counters that feed the `stats` event are taken (read and zeroed in one
// exchange) by the net thread, so that each count lands in exactly one event.
//
// The net thread takes no other lock here than `overlay_text`'s, and never
// holds it across a wait.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "brindlet_player/audio_shared.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

namespace latency {
class LatencyLog;
}

struct StatsCounters {
  // Window and view (main thread writes).
  std::atomic<std::uint32_t> window_width{1};   ///< pixels, at least 1
  std::atomic<std::uint32_t> window_height{1};  ///< pixels, at least 1
  /// The window's display: its refresh rate in millihertz (0 unknown), and a
  /// count that grows by one at every change of display or mode (read with
  /// acquire ordering), so that the presenter picks the new one up.
  std::atomic<std::uint32_t> refresh_millihertz{0};
  std::atomic<std::uint32_t> display_generation{0};
  /// The picture's scale against the host's source on each axis, as the
  /// presenter last drew it; the pointer mapping reads them.
  std::atomic<float> scale_x{1.0F};
  std::atomic<float> scale_y{1.0F};
  std::atomic<bool> view_fill{false};
  std::atomic<bool> full_screen{false};  ///< the window is full screen
  std::atomic<bool> overlay{false};         ///< the statistics overlay is on (`--overlay`)

  // Run and session flags.
  std::atomic<bool> finish{false};  ///< the run is to end
  std::atomic<bool> rejoin{false};  ///< the viewer asks to join again; the net thread takes it
  std::atomic<bool> kicked{false};  ///< the host removed the viewer; never cleared

  // The host's clock, as clock sync publishes it, and the anchor the marks read.
  std::atomic<std::int64_t> clock_offset_us{0};
  std::atomic<bool> clock_known{false};
  std::atomic<std::uint64_t> anchor_host_us{0};   ///< 0: no anchor
  std::atomic<std::uint64_t> anchor_local_us{0};
  std::atomic<std::uint64_t> rtt_us{0};           ///< the last report's round trip; 0: none

  // The host cursor's last position in the picture (0..1).
  std::atomic<float> host_cursor_x{0.0F};
  std::atomic<float> host_cursor_y{0.0F};

  // Track numbers of the record tracks the other threads send on (0: not configured).
  std::atomic<std::uint16_t> track_input{0};
  std::atomic<std::uint16_t> track_marks{0};
  std::atomic<std::uint16_t> track_shapes{0};
  std::atomic<std::uint16_t> track_clipboard{0};
  std::atomic<std::uint16_t> track_model_state{0};
  std::atomic<std::uint16_t> track_model_commands{0};
  /// The video track whose units the stream readers hand on (0: none). A
  /// unit read whole after the session moved to another track is dropped.
  std::atomic<std::uint16_t> track_video{0};

  // Picture counters: decoding (video thread), presenting (render thread).
  std::atomic<std::uint64_t> decode_sum_us{0};
  std::atomic<std::uint64_t> decode_count{0};
  std::atomic<std::uint64_t> decode_gap_max_us{0};
  std::atomic<std::uint64_t> present_sum_us{0};
  std::atomic<std::uint64_t> present_count{0};
  std::atomic<std::uint64_t> capture_to_glass_sum_us{0};
  std::atomic<std::uint64_t> capture_to_glass_count{0};
  std::atomic<std::uint64_t> capture_to_glass_max_us{0};
  std::atomic<std::uint32_t> dropped_pictures{0};
  std::atomic<std::uint32_t> occluded_pictures{0};
  std::atomic<bool> shown_hdr{false};
  std::atomic<bool> shown_444{false};
  std::atomic<std::uint32_t> recoveries{0};

  // Sound in (net thread), and the sound output's counters and gauges: the
  // playout writes `audio` through a pointer that shares this record's life.
  std::atomic<std::uint32_t> audio_packets{0};
  audio::AudioShared audio;
  /// The output plays silence (`--mute`, the interface's sound switch): the
  /// playout's own `muted` flag under the name the run uses.
  std::atomic<bool>& sound_silenced = audio.muted;

  // Voice out (net thread).
  std::atomic<std::uint32_t> voice_sent{0};
  std::atomic<std::uint32_t> voice_unsent{0};
  std::atomic<std::uint64_t> voice_gap_max_us{0};

  // Running totals and published states.
  std::atomic<bool> covered{false};
  std::atomic<std::uint32_t> model_stalls{0};
  std::atomic<std::uint32_t> model_renewals{0};

  // The picture road's further figures (video and presenting threads, the
  // on-glass callback).
  std::atomic<std::uint64_t> decode_max_us{0};
  std::atomic<std::uint64_t> present_max_us{0};
  /// The latest decoded picture: its decoded time, then its host capture time,
  /// stored last with release order (a reader loading the capture time with
  /// acquire order sees the matching decoded time).
  std::atomic<std::uint64_t> latest_decoded_us{0};
  std::atomic<std::uint64_t> latest_capture_us{0};
  std::atomic<std::uint32_t> superseded_pictures{0};
  std::atomic<std::uint32_t> last_presented_unit{0};
  /// Bit 0 extended-range picture, bit 1 4:4:4 picture (`shown_hdr` and
  /// `shown_444` follow it).
  std::atomic<std::uint8_t> presentation_flags{0};
  /// The stream's frame rate, the latest video configuration's `fps`.
  std::atomic<std::uint32_t> stream_fps{0};
  /// The on-glass table, indexed by unit number modulo 32: a local capture
  /// time, then (release order) its unit number; 0xFFFFFFFF once taken.
  std::array<std::atomic<std::uint64_t>, 32> glass_capture_us{};
  std::array<std::atomic<std::uint32_t>, 32> glass_unit{};
  /// The `--latency-log` file, set before the picture threads start and not
  /// changed while they run.
  std::shared_ptr<latency::LatencyLog> latency_log;

  /// The statistics overlay's text, built by the net thread, drawn by the
  /// render thread.
  std::mutex overlay_mutex;
  std::string overlay_text;
  /// Grows by one (release) after each new `overlay_text`, so that the
  /// presenting thread copies the text only when there is a new one.
  std::atomic<std::uint64_t> overlay_generation{0};

  /// The run's record in its start state: every counter and flag zero, every
  /// optional value absent, the window 1 × 1, both scales 1.0; then the
  /// overlay flag from `--overlay` and the silenced flag from `--mute`.
  static std::shared_ptr<StatsCounters> create(const StreamArgs& args);
};

}  // namespace brindlet_player
