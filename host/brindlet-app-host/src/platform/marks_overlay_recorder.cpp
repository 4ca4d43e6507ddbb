/*
 * Records what a marks overlay would show instead of drawing it. show, hide and register_hot_key
 * change state_ in jobs on the main loop, and state returns a copy. show_mutex_ keeps each show or
 * hide whole, including its report to capture_, while mutex_ guards only the state. point and
 * press_hot_key play the user's part by calling the stored callbacks on the caller's thread.
 */
#include <limits>
#include <utility>

#include "brindlet_app_host/platform/marks_overlay.hpp"

namespace brindlet_app_host::platform {

MarksOverlayRecorder::MarksOverlayRecorder(MainLoop& loop, ExcludedWindows& excluded, bool test, Geometry geometry,
                                           std::uint64_t first_window)
    : loop_(loop), test_(test), geometry_(std::move(geometry)), next_window_(first_window), capture_(excluded) {}

std::expected<void, std::string> MarksOverlayRecorder::show(const OverlayPlace& place,
                                                            std::span<const std::uint8_t> picture,
                                                            std::uint32_t width, std::uint32_t height,
                                                            bool drawing) {
  // Checked before anything changes, so a short picture leaves the recorded panel as it was. It
  // also guarantees the bytes copied below.
  if (auto bad = check_overlay_picture(picture.size(), width, height)) return std::unexpected(*bad);
  OverlayPlace frame = place;
  if (test_) {
    frame.x -= marks_test_offset;
    frame.y -= marks_test_offset;
  }
  std::lock_guard serial(show_mutex_);
  std::uint64_t window = 0;
  bool ran = loop_.on_main_thread([&] {
    std::lock_guard lock(mutex_);
    // A panel that is down comes up with a new window number; one already up keeps its number, and
    // only a different frame counts as a change.
    if (!state_.up) {
      state_.up = true;
      state_.window = next_window_++;
      state_.title = test_ ? marks_test_title : marks_title;
      state_.frame = frame;
      ++state_.panels;
    } else if (state_.frame != frame) {
      state_.frame = frame;
      ++state_.frame_changes;
    }
    state_.drawing = drawing;
    // Copies just the bytes the size calls for; any beyond width * height * 4 are left out.
    state_.picture.assign(picture.begin(), picture.begin() + std::ptrdiff_t(std::uint64_t{width} * height * 4));
    state_.width = width;
    state_.height = height;
    ++state_.shows;
    window = state_.window;
  });
  if (!ran) {
    // The panel taken out is let go, as a drawn one would be.
    std::lock_guard lock(mutex_);
    state_.up = false;
    capture_.hidden();
    return std::unexpected(std::string(no_main_loop_text));
  }
  // Window numbers must fit in 32 bits. The state has already been recorded by now, but capture_
  // is not told of the window.
  if (window > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(window_number_text));
  capture_.shown(window);
  return {};
}

void MarksOverlayRecorder::hide() {
  std::lock_guard serial(show_mutex_);
  auto take_down = [&] {
    std::lock_guard lock(mutex_);
    state_.up = false;
  };
  // Without a running loop the panel is taken down on this thread, so hide takes effect either
  // way.
  if (!loop_.on_main_thread(take_down)) take_down();
  capture_.hidden();
}

void MarksOverlayRecorder::set_input(Input input) { input_.set(std::move(input)); }

std::expected<void, std::string> MarksOverlayRecorder::register_hot_key(HotKey callable) {
  // The key is stored under key_mutex_ and the flag under mutex_, one after the other, so the two
  // locks are never nested here.
  bool ran = loop_.on_main_thread([&] {
    {
      std::lock_guard lock(key_mutex_);
      hot_key_ = std::move(callable);
    }
    std::lock_guard lock(mutex_);
    state_.hot_key = true;
  });
  if (!ran) return std::unexpected(std::string(no_main_loop_for_keys_text));
  return {};
}

std::optional<overlay::OverlayArea> MarksOverlayRecorder::source_area(const std::optional<SourceInfo>& source) {
  if (!source || !geometry_) return std::nullopt;
  return overlay_area_of(geometry_(*source), 1.0F);
}

bool MarksOverlayRecorder::excluded_ok() { return capture_.ok(); }

MarksOverlayRecorder::State MarksOverlayRecorder::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void MarksOverlayRecorder::point(const MarksPointerEvent& event) { input_.deliver(event); }

void MarksOverlayRecorder::press_hot_key() {
  HotKey key;
  {
    std::lock_guard lock(key_mutex_);
    // Copied so that the callback runs without key_mutex_ and may register another key.
    key = hot_key_;
  }
  if (key && *key) (*key)();
}

}  // namespace brindlet_app_host::platform
