// `RenderShared`: what the main thread, the connection and the on-glass
// handler publish for the presenting thread, and what the presenting thread
// counts for them. The presenting thread only ever tries the two mutexes here
// and never waits on them: a busy mutex means it keeps what it took last.
#pragma once

#include <brindlet_player_present/overlay.hpp>
#include <brindlet_player_present/renderer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_player_present {

/// The frames whose on-glass time is awaited: entry `id % 32` holds a frame
/// identifier and the local capture time of that frame, or -1 once claimed.
/// The presenting thread enters frames; the on-glass handler claims them, on
/// another thread, without a lock.
class GlassTable {
 public:
  static constexpr std::size_t kEntries = 32;
  static constexpr std::int32_t kNone = -1;

  GlassTable();
  /// Enters frame `id` (non-negative) captured at `capture_us`, replacing
  /// whatever frame held its entry.
  void enter(std::int32_t id, std::uint64_t capture_us);
  /// Claims frame `id`: its capture time when its entry still holds it (the
  /// entry then holds none), else none — the entry was reused by a frame 32
  /// or more later, or already claimed.
  std::optional<std::uint64_t> claim(std::int32_t id);

 private:
  /// An entry whose time is being replaced.
  static constexpr std::int32_t kBusy = -2;
  std::array<std::atomic<std::uint64_t>, kEntries> capture_us_{};
  std::array<std::atomic<std::int32_t>, kEntries> id_{};
};

struct RenderShared {
  // Written by the main thread.
  /// Width in the high 32 bits, height in the low 32 bits, pixels.
  std::atomic<std::uint64_t> window_size{0};
  /// Bumped (release) after the display facts below changed.
  std::atomic<std::uint32_t> display_generation{0};
  /// Thousandths of a hertz; 0 unknown.
  std::atomic<std::uint32_t> display_refresh{0};
  std::atomic<std::uint8_t> full_screen{0};
  /// 1 fill, anything else fit.
  std::atomic<std::uint8_t> fill{0};
  std::atomic<std::uint8_t> statistics_on{0};

  /// The statistics text, written by the connection under `text_mutex`.
  std::mutex text_mutex;
  std::string statistics_text;

  /// Bumped (release) after `items` and `effect` were replaced under
  /// `item_mutex`.
  std::atomic<std::uint64_t> item_generation{0};
  std::mutex item_mutex;
  std::vector<OverlayItem> items;
  PictureEffect effect;

  // Counted by the presenting thread and the on-glass handler.
  std::atomic<std::uint64_t> occluded_frames{0};
  /// Set once a frame failed for a reason reported to the shell; never cleared.
  std::atomic<std::uint8_t> render_error{0};
  GlassTable glass;
  std::atomic<std::uint64_t> capture_to_glass_sum_us{0};
  std::atomic<std::uint64_t> capture_to_glass_count{0};
  std::atomic<std::uint64_t> capture_to_glass_max_us{0};

  void set_window_size(std::uint32_t width, std::uint32_t height) {
    window_size.store((std::uint64_t{width} << 32) | height, std::memory_order_relaxed);
  }
  /// Adds one capture-to-glass figure (a negative span counts as 0).
  void add_capture_to_glass(std::uint64_t capture_us, std::uint64_t glass_us);
};

}  // namespace brindlet_player_present
