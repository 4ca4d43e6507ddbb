// An App as a stream run holds it, for the window, capture and key tests: the
// real input layer (queue, sender, Command-key translation), an interface
// whose state the tests read, a system-keys recorder unless a test wants the
// real X11 form, an own-device session with every input right, and a
// 1280 × 720 picture filling a 1280 × 720 window at pixel density 1.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "brindlet_player/app.hpp"
#include "brindlet_player/input/player_input.hpp"
#include "brindlet_player/ui/state.hpp"
#include "input/sent_records.hpp"
#include "support/ui_views.hpp"

namespace brindlet_player::testing {

// An interface that draws nothing: it keeps the type of each event and each notice it is handed,
// and most other calls do nothing or give a fixed answer, so a test's outcome does not hang on
// drawing or timers.
class StateUi final : public Ui {
 public:
  void build_frame() override {}
  std::optional<Clock::time_point> next_deadline() override { return std::nullopt; }
  void check_mic_silence() override {}
  void show_notice(const UiNotice& notice) override { notices.push_back(notice); }
  void on_window_event(const SDL_Event& event) override { events.push_back(event.type); }
  // Focus is reported and capture is not blocked, whatever the tests do, so the interface gives
  // the App no reason of its own to refuse capture.
  bool focused() const override { return true; }
  bool capture_blocked() const override { return false; }
  void set_host_cursor(std::uint8_t, std::uint32_t, float, float) override {}
  void cursor_shape(std::span<const std::uint8_t>) override {}
  void set_behind_live_seconds(std::uint32_t) override {}
  void set_shown(bool, bool) override {}
  // Unlike the empty setters around it, this one writes to the state that `interface_state` hands
  // out, so a full-screen change can be read back there.
  void set_fullscreen(bool on) override { state.full_screen = on; }
  void mark_dirty() override {}
  std::uint64_t draw_stamp() const override { return 0; }
  void deliver_answers(std::span<const brindlet_model::WatchedAnswer>, Clock::time_point) override {}
  void command_for(const UiAction&, std::deque<brindlet_model::ModelRecord>&) override {}
  std::vector<UiAction> press(const PressItem&) override { return {}; }
  void show_session(const SessionView&) override {}
  void show_share_state(const std::optional<ShareState>&) override {}
  bool explained_h() const override { return false; }
  ui::State* interface_state() override { return &state; }

  ui::State state = ui_state();
  std::vector<std::uint32_t> events;
  std::vector<UiNotice> notices;
};

/// What `InputCapture::update` asked of the system keys.
class RecordingSystemKeys final : public SystemKeys {
 public:
  void take_keys(SDL_Window*, bool on) override { taken = on; }
  // Only the last request is kept, and an empty `watched` can mean either no call yet or a call
  // without a scancode.
  void watch_toggle(SDL_Window*, std::optional<std::uint32_t> scancode) override { watched = scancode; }
  bool taken = false;
  std::optional<std::uint32_t> watched;
};

inline StreamArgs rig_args() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.msp_port = 9000;
  args.identity_dir = "/nonexistent-identity";
  args.ticket = "tk_SECRET_TICKET_0123456789";
  return args;
}

/// The record item of a key as the sender writes it.
inline std::string key_item(std::uint32_t scancode, bool down, std::uint8_t mods = 0) {
  // A scancode without a PC key does not fail but reads as 0/0: pressed with no modifiers it gives
  // "key v m0 0/0". The modifiers are decimal, the two key codes hexadecimal.
  const auto pc = pc_key_for(scancode);
  return fmt::format("key {} m{} {:x}/{:x}", down ? "v" : "^", mods, pc ? pc->vk : 0, pc ? pc->scan : 0);
}

struct WindowRig {
  // `args` takes the value first and `app` is then built from the member, not from the moved-from
  // parameter; this relies on `args` being declared before `app`. With `record_system_keys` false,
  // `keys` stays null and the App keeps the system keys it was built with.
  explicit WindowRig(StreamArgs a = rig_args(), bool record_system_keys = true)
      : args(std::move(a)), app(App::with_stand_ins(args, StatsCounters::create(args))) {
    app.net_tx = channels.senders.net;
    app.model_tx = channels.senders.model;
    app.input_tx = channels.senders.input;
    // The plain pointer is taken before the move, because `u` is null once the App owns the
    // object.
    auto u = std::make_unique<StateUi>();
    ui = u.get();
    app.ui = std::move(u);
    // The callback holds `this` and reads the App's state each time it is called, so the rig must
    // stay at one address for as long as the input layer lives.
    auto layer = std::make_unique<PlayerInput>(app.gamepads, [this] { return input_state_of(app); });
    input = layer.get();
    app.input = std::move(layer);
    if (record_system_keys) {
      auto k = std::make_unique<RecordingSystemKeys>();
      keys = k.get();
      app.system_keys = std::move(k);
    }
    // The same rights go into `app.permissions` and into the connection's welcome; a test that
    // changes one has to change the other to keep them in step.
    brindlet_msp::Welcome welcome;
    welcome.permissions = {.gamepad = true, .keyboard = true, .mouse = true};
    app.permissions = welcome.permissions;
    app.connection = loop::Connected{welcome, "lan"};
    app.connected = true;
    app.own_device = true;
    // Picture and window sizes must be changed together to keep the picture filling the window;
    // the Xvfb tests set both to 640 × 360.
    app.video_config = VideoConfig{1280, 720, 60, "H264"};
    app.shared->window_width = 1280;
    app.shared->window_height = 720;
  }

  void window_event(std::uint8_t which, int data1 = 0, int data2 = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = which;
    e.window.data1 = data1;
    e.window.data2 = data2;
    app.on_window_event(e);
  }
  void move(int x, int y, std::uint32_t buttons = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = buttons;
    app.on_window_event(e);
  }
  // Only the relative fields are filled; the position stays 0,0 from the zeroed event.
  void move_by(int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    app.on_window_event(e);
  }
  void button(int x, int y, bool down, std::uint8_t which = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = which;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    app.on_window_event(e);
  }
  void wheel(int x, int y, float amount) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = amount;
    // The whole-step field drops the fraction towards zero: an amount of 0.5 gives `preciseY` 0.5
    // but `y` 0, and -1.5 gives `y` -1.
    e.wheel.y = static_cast<Sint32>(amount);
    e.wheel.mouseX = x;
    e.wheel.mouseY = y;
    app.on_window_event(e);
  }
  void key(std::uint32_t scancode, bool down, std::uint16_t mods = 0, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
    // The modifiers travel in this event alone; SDL's own modifier state is not changed, as the
    // event never passes through SDL's queue.
    e.key.keysym.mod = mods;
    app.on_window_event(e);
  }
  /// Focus with the pointer over the middle of the picture: hover capture.
  void focus_over_picture() {
    // The pointer is placed first so that its position is known when focus arrives. The point is
    // the centre of a 1280 × 720 window and does not follow another size.
    move(640, 360);
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
  }

  /// The items the sender writes now, all lanes in order.
  std::vector<std::string> sent() {
    // Sending and draining happen in one call, so items do not pile up in the channel between
    // calls; tests discard one result to start from a clean list.
    InputSender::send_pending(*input->queue(), app.input_tx, 0);
    return items_of(drain(channels.receivers.input));
  }
  /// The net commands waiting, by variant index (4 pause video, 5 resume video).
  std::vector<std::size_t> net_kinds() {
    // Reading takes the commands out, so a second call returns only newer ones. The numbers are
    // positions in the command variant, and reordering its alternatives changes them.
    std::vector<std::size_t> out;
    while (auto c = channels.receivers.net.try_recv()) out.push_back(c->what.index());
    return out;
  }

  // The order of these members matters: the channels need the executor of `io`, and the App,
  // destroyed before both, holds senders of those channels.
  boost::asio::io_context io;
  NetChannels channels = make_net_channels(io.get_executor());
  StreamArgs args;
  App app;
  // These three point at objects the App owns; they dangle if a test replaces the App's `ui`,
  // `input` or `system_keys`.
  StateUi* ui = nullptr;
  PlayerInput* input = nullptr;
  RecordingSystemKeys* keys = nullptr;
};

/// The lines `body` writes on standard output.
template <class F>
std::vector<std::string> stdout_lines(F&& body) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one capture of standard output at a time, so `body` must not call
  // `stdout_lines` itself.
  body();
  const std::string text = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // Empty lines are kept, and a last line without a newline still counts: "a\n\nb" gives "a", ""
    // and "b". A closing newline adds nothing, as `at` then equals the size and the loop ends:
    // "a\n" gives just "a".
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The expected text is compared whole, so field order and spacing count. Without a pointer the
// field is left out, not written as null: false, no pointer and "off" give
// {"event":"control","controlling":false,"system_keys":"off","fullscreen":false}.
inline std::string control_line(bool controlling, std::optional<std::string_view> pointer, std::string_view keys,
                                bool fullscreen = false) {
  std::string pointer_part = pointer ? fmt::format(R"("pointer":"{}",)", *pointer) : std::string();
  return fmt::format(R"({{"event":"control","controlling":{},{}"system_keys":"{}","fullscreen":{}}})", controlling,
                     pointer_part, keys, fullscreen);
}

}  // namespace brindlet_player::testing
