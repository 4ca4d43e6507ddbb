// The window's events: visibility, size, focus, full screen, the pointer and
// the wheel; keys go on to input/keyboard.cpp, gamepads to gamepads.cpp.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/app.hpp"
#include "brindlet_player/x11_display.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/frameless.hpp"
#include "brindlet_player/input/queue.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/ui/state.hpp"

namespace brindlet_player {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the window's SDL events into session control, input for the host and changes of capture.
// on_window_event offers each event but the wake-up to the gamepads first, then handles it by
// type, and passes what did not return early on to the interface. Pointer positions arrive in
// window points; to_picture maps them to fractions of the video, and a separate scale maps them to
// the interface. Hover, clicks and focus share the `capture` state, and InputCapture::update is
// called when they switch it. Size and display changes refresh the values that these mappings and
// the presenter read.
std::uint64_t host_now_of(const StatsCounters& shared) { return host_now_us(shared, brindlet_media::now_us()); }

// The edges count as inside; having no position, as before any video, counts as outside.
bool inside_unit(const std::optional<std::pair<float, float>>& q) {
  return q && q->first >= 0 && q->first <= 1 && q->second >= 0 && q->second <= 1;
}

/// SDL's buttons 1..5 as the record's 0..4; none for any other.
std::optional<std::uint8_t> record_button(std::uint8_t sdl_button) {
  if (sdl_button < 1 || sdl_button > 5) return std::nullopt;
  return static_cast<std::uint8_t>(sdl_button - 1);
}

}  // namespace

// Maps window points to fractions of the centred picture. The result is not clamped, so callers
// test it with inside_unit. A 1920×1080 video fitted into a 1920×1200 window at density 1 has
// scale 1 and 60-pixel bars: y = 60 gives 0, and y = 30 gives about -0.028.
std::optional<std::pair<float, float>> App::to_picture(float x, float y) const {
  if (!video_config || video_config->width == 0 || video_config->height == 0) return std::nullopt;
  const float dw = static_cast<float>(shared->window_width.load());
  const float dh = static_cast<float>(shared->window_height.load());
  const float sw = static_cast<float>(video_config->width);
  const float sh = static_cast<float>(video_config->height);
  // The larger ratio fills the window and crops the picture; the smaller shows all of it and
  // leaves bars.
  const float scale = view_fill ? std::max(dw / sw, dh / sh) : std::min(dw / sw, dh / sh);
  // A window without size gives scale 0, which would become a division by zero below.
  if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
  const float pw = sw * scale;
  const float ph = sh * scale;
  const float ox = (dw - pw) / 2;
  const float oy = (dh - ph) / 2;
  // The window's size is kept in pixels while x and y are points, so the density brings them to
  // one unit.
  const float d = std::max(pixel_density, 1.0F);
  return std::pair{(x * d - ox) / pw, (y * d - oy) / ph};
}

// Expects interface units: callers scale window points by `k` first.
bool App::over_interface(float x, float y) const {
  return (top_bar && top_bar->contains(x, y)) || (control_bar && control_bar->contains(x, y)) || ui->covers(x, y);
}

void App::on_pointer(float x, float y) {
  ui::State* state = ui->interface_state();
  if (state == nullptr) return;
  const auto now = Clock::now();
  // Points times density are pixels, and pixels over the display scale are interface units. The
  // two usually cancel out; in evidence mode the display scale is 2, so at density 1 `k` is 0.5.
  const float k = std::max(pixel_density, 1.0F) / std::max(display_scale, 1.0F);
  const bool over_bar = over_interface(x * k, y * k);
  const bool left_bar = state->pointer_over_bar && !over_bar;
  state->pointer_over_bar = over_bar;
  // With the controls hidden by the user, a plain move does not call them up; only the move that
  // leaves the bars does.
  if (!state->hidden_by_user || left_bar) state->show_controls(now, true);
  ui->mark_dirty();
}

bool App::capture_wanted() const {
  return pointer_inside && focused && (permissions.mouse || permissions.keyboard) && !controls_off && !picture_wait &&
         capture_allowed && !marks->drawing() && !ui->capture_blocked();
}

// Follows the pointer in and out of the picture, but gives way to a capture made by a click,
// taken, confined by the host or released. It runs on ordinary pointer moves, so an unchanged wish
// must return without an update.
void App::hover_capture(bool wanted) {
  CaptureState& c = capture;
  if (c.by_click || c.taken || c.host_confined || c.released) return;
  if (c.captured == wanted) return;
  c.captured = wanted;
  // The pending paste and the chords must not outlast the capture, so they are dropped before the
  // update.
  if (!wanted) {
    paste_waiting = false;
    input->flush();
    input->clear_chords();
  }
  InputCapture::update(*this);
}

void App::capture_on_click(float x, float y) {
  if (!(permissions.mouse || permissions.keyboard) || controls_off || picture_wait || !capture_allowed) return;
  // Read before the fields are overwritten: a click during a live capture then calls no update,
  // while one that resumes a suspended capture does.
  const bool was_on = capture.captured && !capture.suspended;
  capture.captured = true;
  // Makes the capture outlast the hover: hover_capture leaves it alone from here on.
  capture.by_click = true;
  capture.suspended = false;
  capture.cursor = VirtualCursor{x, y};
  if (!was_on) InputCapture::update(*this);
}

void App::set_host_confined(bool value) {
  // The comparison must come before the store. The value is kept even without a capture, but only
  // a live one needs the update now.
  const bool changed = value != capture.host_confined;
  capture.host_confined = value;
  if (capture.captured && !capture.suspended && !capture.taken && changed) InputCapture::update(*this);
}

void App::toggle_local() {
  if (evidence) events::emit(Event::Moment{"control.local_toggle_requested"});
  paste_waiting = false;
  // Input is released before the window goes away, and also in the test build that leaves the
  // window as it is.
  release_input();
  if (!system_keys_test_build) {
    if (focused) {
      if (window != nullptr) SDL_MinimizeWindow(window);
      capture.local_hidden = true;
    } else {
      capture.local_hidden = false;
      if (window != nullptr) {
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
      }
    }
  }
  InputCapture::update(*this);
}

void App::on_window_event(const SDL_Event& event) {
  if (event.type == wake_event_type()) return;
  // An event the gamepads take ends here and does not reach the interface.
  if (gamepads.on_event(event, input->queue(), permissions.gamepad, !controls_off)) return;
  const bool pointer_right = permissions.mouse && !input_gate_closed && !controls_off;
  InputQueue* queue = input->queue();
  switch (event.type) {
    case SDL_QUIT:
      // Returns instead of breaking, so the interface does not get the event that ends the
      // session.
      finish_session();
      return;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          finish_session();
          return;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
          // Several of these events can come for one reappearance; the flag lets only the first
          // send ResumeVideo.
          if (hidden) {
            hidden = false;
            send_net(NetCommand{NetCommand::ResumeVideo{}});
          }
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_HIDDEN:
          // X11 tells no occlusion: a minimised or unmapped window stands for it.
          if (connection && !hidden) {
            hidden = true;
            send_net(NetCommand{NetCommand::PauseVideo{}});
          }
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          on_window_size(event.window.data1, event.window.data2);
          break;
        }
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
          on_display_change();
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          focused = true;
          // Has to be cleared before hover_capture, which returns at once while it is set.
          // `focused` likewise comes first because capture_wanted reads it.
          capture.released = false;
          capture.local_hidden = false;
          hover_capture(capture_wanted());
          // Needed even after hover_capture, which may return without an update.
          InputCapture::update(*this);
          reduce_motion = frameless::reduce_motion();
          if (ui::State* state = ui->interface_state()) state->reduce_motion = reduce_motion;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          focused = false;
          release_input();
          input->flush();
          InputCapture::update(*this);
          break;
        case SDL_WINDOWEVENT_LEAVE:
          pointer_inside = false;
          // Only a capture by hover ends when the pointer leaves; one made by a click stays.
          if (!capture.by_click && !capture.released && !capture.host_confined && !capture.taken && capture.captured) {
            hover_capture(false);
          }
          if (ui::State* state = ui->interface_state()) state->clear_hover(Clock::now());
          break;
        case SDL_WINDOWEVENT_HIT_TEST: {
          int gx = 0;
          int gy = 0;
          int wx = 0;
          int wy = 0;
          (void)SDL_GetGlobalMouseState(&gx, &gy);
          // The event carries no position, so it is the desktop pointer less the window's origin:
          // 500 with the window at 300 gives 200.
          if (window != nullptr) SDL_GetWindowPosition(window, &wx, &wy);
          on_pointer(static_cast<float>(gx - wx), static_cast<float>(gy - wy));
          break;
        }
        default:
          break;
      }
      break;
    case SDL_DISPLAYEVENT:
      on_display_change();
      break;
    case SDL_SYSWMEVENT:
      if (display_modes && display_modes->is_change(event)) on_display_change();
      break;
    case SDL_MOUSEMOTION: {
      const auto& m = event.motion;
      if (InputCapture::locked(capture)) {
        // The window's size goes back to points, the unit of the virtual cursor.
        const float d = std::max(pixel_density, 1.0F);
        const float w = static_cast<float>(shared->window_width.load()) / d;
        const float h = static_cast<float>(shared->window_height.load()) / d;
        if (auto at = capture.cursor.advance(static_cast<float>(m.xrel), static_cast<float>(m.yrel), w, h)) {
          // When the virtual cursor yields a position, the capture is suspended first and the real
          // pointer then put there, so the user goes on from the same place. Otherwise the raw
          // motion goes to the host.
          capture.suspended = true;
          InputCapture::update(*this);
          if (!evidence && window != nullptr) {
            SDL_WarpMouseInWindow(window, static_cast<int>(at->first), static_cast<int>(at->second));
          }
          if (ui::State* state = ui->interface_state()) state->show_controls(Clock::now(), false);
          on_pointer(at->first, at->second);
        } else if (pointer_right && queue != nullptr) {
          queue->add_motion(static_cast<float>(m.xrel), static_cast<float>(m.yrel));
        }
        break;
      }
      const float x = static_cast<float>(m.x);
      const float y = static_cast<float>(m.y);
      on_pointer(x, y);
      const float k = std::max(pixel_density, 1.0F) / std::max(display_scale, 1.0F);
      const bool over = over_interface(x * k, y * k);
      const auto q = to_picture(x, y);
      // Set before hover_capture is called, because capture_wanted reads it.
      pointer_inside = !over && inside_unit(q);
      hover_capture(!over && capture_wanted());
      if (marks->drawing() && q) {
        marks->pen_move(mark_position(q->first), mark_position(q->second), std::nullopt, host_now_of(*shared));
      }
      if (capture.captured && !InputCapture::locked(capture) && pointer_right && queue != nullptr && q) {
        // With no button down, only positions on the picture are sent. During a drag they are
        // clamped instead, so the drag goes on along the edge: (1.2, 0.5) is sent as (1.0, 0.5).
        if (m.state == 0) {
          if (inside_unit(q) && !over) queue->set_position(q->first, q->second);
        } else {
          queue->set_position(std::clamp(q->first, 0.0F, 1.0F), std::clamp(q->second, 0.0F, 1.0F));
        }
      }
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const auto& b = event.button;
      const bool down = event.type == SDL_MOUSEBUTTONDOWN;
      const auto button = record_button(b.button);
      if (InputCapture::locked(capture)) {
        if (button && pointer_right && queue != nullptr) queue->button(*button, down);
        break;
      }
      const float x = static_cast<float>(b.x);
      const float y = static_cast<float>(b.y);
      if (down) {
        const float k = std::max(pixel_density, 1.0F) / std::max(display_scale, 1.0F);
        const bool over = over_interface(x * k, y * k);
        const auto q = to_picture(x, y);
        if (over || !inside_unit(q)) release_input();
        if (over) break;  // the interface's own click (it gets the event below)
        // While drawing, the press belongs to the pen and is not sent to the host.
        if (marks->drawing()) {
          if (q) marks->pen_down(mark_position(q->first), mark_position(q->second), std::nullopt, host_now_of(*shared));
          break;
        }
        if (inside_unit(q)) {
          capture_on_click(x, y);
          // Tested after capture_on_click, which may have changed the state: a click that locks
          // the pointer is not passed on as a press. The position goes before the button, so the
          // host presses at the right place.
          if (capture.captured && !InputCapture::locked(capture) && pointer_right && button && queue != nullptr) {
            queue->set_position(q->first, q->second);
            queue->button(*button, true);
          }
        }
      } else {
        // Asks only whether the button is held, not for the permission, so that a button pressed
        // before the permission went is still let go.
        if (button && queue != nullptr && queue->button_held(*button)) queue->button(*button, false);
        if (ui::State* state = ui->interface_state()) state->release_press(Clock::now());
        if (marks->drawing()) marks->pen_up(host_now_of(*shared));
      }
      break;
    }
    case SDL_MOUSEWHEEL: {
      const auto& w = event.wheel;
      if (!capture.captured) break;
      // An unlocked pointer must be over the picture for the host to get the scroll; a locked one
      // has no place to test.
      if (!InputCapture::locked(capture) && !inside_unit(to_picture(static_cast<float>(w.mouseX),
                                                                       static_cast<float>(w.mouseY)))) {
        break;
      }
      if (pointer_right && queue != nullptr) {
        // Undoes the system's reversed scrolling: 1.5 marked as flipped is sent as -1.5.
        const float s = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0F : 1.0F;
        queue->scroll(w.preciseX * s, w.preciseY * s);
      }
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      on_key(event.key);
      break;
    default:
      break;
  }
  ui->on_window_event(event);
}

void App::on_display_change() {
  if (window != nullptr) {
    // SDL2 keeps the modes it read at its start: on X11 the server says what
    // the window's display shows now, by the window's middle.
    std::optional<X11Mode> now;
    if (display_modes) {
      int x = 0;
      int y = 0;
      int w = 0;
      int h = 0;
      SDL_GetWindowPosition(window, &x, &y);
      SDL_GetWindowSize(window, &w, &h);
      // The middle decides which display counts when the window spans two: x = 100 and width 800
      // ask about 500.
      now = display_modes->mode_at(x + w / 2, y + h / 2);
    }
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (!now && display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) {
      // SDL gives whole hertz, so 60 becomes 60,000 millihertz; a negative rate is taken as 0.
      now = X11Mode{mode.w, mode.h, static_cast<std::uint32_t>(std::max(mode.refresh_rate, 0)) * 1000U};
    }
    // A display that shows nothing (an output being switched off reads as a
    // mode of no size) says nothing of the screen the window will be on:
    // the presenter keeps what it has.
    if (now && (now->width <= 0 || now->height <= 0)) return;
    if (now) {
      write_stderr_line(fmt::format("display {}×{} at {} Hz", now->width, now->height, now->millihertz / 1000.0));
      shared->refresh_millihertz = now->millihertz;
    }
  }
  // Raised after the rate is stored and with release order, so a reader that acquires the new
  // number also sees the new rate. It is raised even when no mode was found.
  shared->display_generation.fetch_add(1, std::memory_order_acq_rel);
  request_redraw();
}

void App::on_window_size(int width_points, int height_points) {
  // SDL2 reports the size in points; the drawable may be larger on dense
  // displays: the density is drawable ÷ points, and the display scale with it.
  float density = std::max(pixel_density, 1.0F);
  if (window != nullptr && width_points > 0) {
    int pw = 0;
    int ph = 0;
    SDL_GL_GetDrawableSize(window, &pw, &ph);
    // 2560 drawable pixels over 1280 points give 2. It does not go below 1, and a width of 0 keeps
    // the last density.
    if (pw > 0) density = std::max(static_cast<float>(pw) / static_cast<float>(width_points), 1.0F);
    pixel_density = density;
    display_scale = evidence ? 2.0F : density;
  }
  const auto pixels = [density](int points) {
    // At least one pixel, so that a collapsed window does not store a size of 0.
    return static_cast<std::uint32_t>(std::max(1.0F, static_cast<float>(points) * density));
  };
  shared->window_width = pixels(width_points);
  shared->window_height = pixels(height_points);
  auto& regions = frameless::regions();
  regions.scale = density;
  regions.width = static_cast<float>(shared->window_width.load());
  regions.height = static_cast<float>(shared->window_height.load());
  request_redraw();
  // SDL2 has no full-screen events: the window's flags tell after a size change.
  if (window != nullptr) {
    const bool now_full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
    // Runs only on a real switch, as most size changes leave the mode alone. Leaving full screen
    // applies the frameless setup again; entering does not.
    if (now_full != fullscreen) {
      fullscreen = now_full;
      shared->full_screen = now_full;
      ui->set_fullscreen(now_full);
      if (!now_full && frameless_window) frameless::apply(window);
      InputCapture::update(*this);
    }
    regions.resizable = !now_full;
  }
}

}  // namespace brindlet_player
