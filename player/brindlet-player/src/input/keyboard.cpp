// Every key of the window, in one path: the let-go rules first, then the
// Player's own shortcuts and the interface's keys, then, for a key that
// belongs to the host, the paste interception, the Command-key translation
// and the input queue. A key the Player used itself is consumed: its repeats
// and its release are swallowed too, so the host never sees half a key.
#include <algorithm>

#include "brindlet_player/app.hpp"
#include "brindlet_player/input/player_input.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/ui/state.hpp"

namespace brindlet_player {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t key_a = 4;
constexpr std::uint32_t key_z = 29;
constexpr std::uint32_t key_d = 7;
constexpr std::uint32_t key_v = 25;
constexpr std::uint32_t key_return = 40;
constexpr std::uint32_t key_escape = 41;
constexpr std::uint32_t key_backspace = 42;
constexpr std::uint32_t key_tab = 43;
constexpr std::uint32_t key_space = 44;
constexpr std::uint32_t key_grave = 53;
constexpr std::uint32_t key_slash = 56;
constexpr std::uint32_t key_delete = 76;
constexpr std::uint32_t key_right = 79;
constexpr std::uint32_t key_left = 80;
constexpr std::uint32_t key_down = 81;
constexpr std::uint32_t key_up = 82;
constexpr std::uint32_t key_left_gui = 227;
constexpr std::uint32_t go_back_step_s = 30;

bool is_modifier(std::uint32_t sc) { return sc == 224 || sc == 225 || sc == 226 || sc == 228 || sc == 229 || sc == 230; }

std::size_t slot_of(std::uint32_t sc) { return std::min<std::uint32_t>(sc, 511); }

bool allows_clipboard(const App& app) {
  const auto row = my_session(app.session_view.replica);
  return row && row->clipboard;
}

/// The Command-key translation's state of the run's input layer, when it has one.
mackeys::CommandState* command_state(App& app) {
  auto* layer = dynamic_cast<PlayerInput*>(app.input.get());
  return layer != nullptr ? &layer->command_keys() : nullptr;
}

struct Key {
  std::uint32_t sc = 0;
  std::uint16_t mod = 0;
  bool down = false;
  bool repeat = false;
};

class KeyPath {
 public:
  KeyPath(App& app, const Key& key) : app_(app), key_(key), now_(Clock::now()), state_(app.ui->interface_state()) {}

  void run() {
    const CaptureState& c = app_.capture;
    const bool fresh_press = key_.down && !key_.repeat;
    // 1.–2. Drawing keys while not captured.
    if (!c.captured && fresh_press && key_.sc == key_d && state_ != nullptr && state_->marks_available) {
      app_.perform(state_->click_draw(now_));
      consume();
      return;
    }
    if (!c.captured && fresh_press && app_.marks->drawing() && (key_.sc == key_delete || key_.sc == key_backspace)) {
      app_.marks->erase_mine();
      consume();
      return;
    }
    // 3. Letting go.
    if (let_go()) return;
    // 4. The key handler.
    handle();
  }

 private:
  void consume() { app_.consumed.set(slot_of(key_.sc)); }
  bool consumed() const { return app_.consumed.test(slot_of(key_.sc)); }

  bool let_go() {
    CaptureState& c = app_.capture;
    const bool fresh_press = key_.down && !key_.repeat;
    // Control, Alt and Shift together.
    if (fresh_press && c.captured && is_modifier(key_.sc) && (key_.mod & KMOD_CTRL) != 0 && (key_.mod & KMOD_ALT) != 0 &&
        (key_.mod & KMOD_SHIFT) != 0) {
      c.let_go_used = true;
      app_.release_input();
      consume();
      return true;
    }
    // The let-go key: consumed always; a tap alone lets go or hides the Player.
    if (key_.sc == app_.let_go_usage) {
      if (key_.down) {
        if (!key_.repeat) {
          c.let_go_held = true;
          c.let_go_used = false;
        }
        consume();
        return true;
      }
      app_.consumed.reset(slot_of(key_.sc));
      if (!c.let_go_held) return true;
      c.let_go_held = false;
      if (c.let_go_used) return true;
      if (c.captured && InputCapture::locked(c)) {
        app_.release_input();
      } else {
        app_.toggle_local();
      }
      return true;
    }
    if (c.let_go_held && key_.down) {
      c.let_go_used = true;
      if (fresh_press && key_.sc == key_escape) {
        app_.release_input();
        if (app_.fullscreen) app_.set_fullscreen(false);
      }
      consume();
      return true;
    }
    // Escape held for a second while captured.
    if (key_.sc == key_escape && c.captured) {
      if (key_.down) {
        if (c.esc_since && now_ - *c.esc_since >= ControlDeadline::hold) {
          app_.release_input();
          consume();
          return true;
        }
        if (!key_.repeat && !c.esc_since) c.esc_since = now_;
      } else {
        c.esc_since.reset();
      }
      return false;
    }
    // Command-Tab goes to the host only while locked.
    if (key_.sc == key_tab && key_.down && c.captured && (key_.mod & KMOD_GUI) != 0 && !InputCapture::locked(c)) {
      app_.release_input();
      consume();
      return true;
    }
    // Command-` hides the Player or brings it back.
    if (key_.sc == key_grave && fresh_press && (key_.mod & KMOD_GUI) != 0) {
      consume();
      app_.toggle_local();
      return true;
    }
    return false;
  }

  bool host_bound() const {
    return app_.capture.captured && app_.connected && app_.permissions.keyboard && !app_.controls_off &&
           (state_ == nullptr || !state_->focus);
  }

  /// B: further back by 30 seconds (at most 120), when the computer keeps recent media.
  void go_back() {
    const auto row = my_session(app_.session_view.replica);
    if (!row || !row->rewind) return;
    if (state_ != nullptr) {
      app_.perform(state_->go_back());
      return;
    }
    app_.perform(std::array{UiAction::of(UiActionKind::Rewind, false, go_back_step_s)});
  }

  void clip() {
    if (state_ != nullptr) app_.perform(state_->clip(now_));
  }

  void leave() {
    if (state_ != nullptr) {
      app_.perform(state_->leave(now_));
    } else {
      app_.perform(std::array{UiAction::of(UiActionKind::Leave)});
    }
  }

  /// M is a shortcut only for my own device whose session has a microphone.
  bool microphone() {
    const auto row = my_session(app_.session_view.replica);
    if (!app_.own_device || !row || !row->microphone || state_ == nullptr) return false;
    app_.perform(state_->toggle_microphone(now_));
    return true;
  }

  void toggle_user_hidden(bool hide_when_shown) {
    if (state_ == nullptr) return;
    if (hide_when_shown ? state_->controls_shown : !state_->hidden_by_user) {
      state_->hide_controls(now_, true);
    } else {
      state_->show_controls(now_, false);
    }
  }

  /// Control+Alt+Shift with a letter: the Player's shortcut, if the letter is one.
  bool chord_shortcut() {
    switch (key_.sc - key_a + 'A') {
      case 'B': go_back(); return true;
      case 'C': clip(); return true;
      case 'F': app_.perform(std::array{UiAction::of(UiActionKind::FullScreen, !app_.fullscreen)}); return true;
      case 'H': toggle_user_hidden(false); return true;
      case 'M': return microphone();
      case 'Q': leave(); return true;
      case 'S': app_.perform(std::array{UiAction::of(UiActionKind::StatsOverlay)}); return true;
      case 'T': toggle_user_hidden(true); return true;
      case 'Z': app_.perform(std::array{UiAction::of(UiActionKind::Capture, false)}); return true;
      default: return false;
    }
  }

  /// The interface's own keys without the chord; true when the key was used.
  bool interface_key() {
    if (state_ == nullptr) return false;
    const bool question = key_.sc == key_slash && (key_.mod & KMOD_SHIFT) != 0;
    if (state_->shortcut_list_open) {
      if (key_.sc == key_escape || question) state_->shortcut_list_open = false;
      return true;
    }
    if (state_->menu_opened) {
      menu_key();
      return true;
    }
    if (key_.sc == key_escape) {
      if (state_->controls_shown && !host_bound()) {
        state_->hide_controls(now_, false);
        return true;
      }
      return false;
    }
    if (host_bound()) return false;
    if (!state_->controls_shown) {
      if (!state_->hidden_by_user) state_->show_controls(now_, false);
      return false;
    }
    if (state_->focus) {
      if (key_.sc == key_left || key_.sc == key_right || key_.sc == key_tab) {
        state_->move_focus(key_.sc == key_left ? -1 : 1);
        state_->show_controls(now_, false);
        return true;
      }
      if (key_.sc == key_return || key_.sc == key_space) {
        app_.perform(state_->on_click(*state_->focus, now_));
        return true;
      }
    }
    if (key_.sc >= key_a && key_.sc <= key_z) {
      switch (key_.sc - key_a + 'A') {
        case 'B': go_back(); return true;
        case 'C': clip(); return true;
        case 'F': app_.perform(std::array{UiAction::of(UiActionKind::FullScreen, !app_.fullscreen)}); return true;
        case 'H': state_->hide_controls(now_, true); return true;
        case 'M': return microphone();
        case 'Q': leave(); return true;
        case 'V': app_.perform(std::array{UiAction::of(UiActionKind::View, !app_.view_fill)}); return true;
        default: return false;
      }
    }
    if (question) {
      state_->shortcut_list_open = true;
      return true;
    }
    if (key_.sc == key_tab) {
      state_->move_focus(1);
      return true;
    }
    return false;
  }

  /// The More menu's keys: Up and Down move the highlight, wrapping; Return
  /// and Space activate it; Escape closes the menu with the focus on More.
  void menu_key() {
    const auto items = state_->menu_items();
    const auto n = static_cast<int>(items.size());
    const bool on_item = state_->focus && state_->focus->is(ui::HitKind::MenuItem);
    if ((key_.sc == key_up || key_.sc == key_down) && n > 0) {
      const int step = key_.sc == key_up ? -1 : 1;
      const int at = on_item ? static_cast<int>(state_->focus->index) : (step > 0 ? -1 : 0);
      state_->focus = ui::HitTarget::of(ui::HitKind::MenuItem, static_cast<std::uint8_t>(((at + step) % n + n) % n));
    } else if ((key_.sc == key_return || key_.sc == key_space) && on_item) {
      app_.perform(state_->on_click(*state_->focus, now_));
    } else if (key_.sc == key_escape) {
      state_->close_menu(now_);
      state_->focus = ui::HitTarget::of(ui::HitKind::More);
    }
  }

  void handle() {
    // 1. Releases and repeats of a consumed key are swallowed.
    if (!key_.down) {
      if (consumed()) {
        app_.consumed.reset(slot_of(key_.sc));
        return;
      }
    } else if (key_.repeat) {
      if (consumed()) return;
    } else {
      // 2. The Player's own keys.
      const bool chord = (key_.mod & KMOD_CTRL) != 0 && (key_.mod & KMOD_ALT) != 0 && (key_.mod & KMOD_SHIFT) != 0;
      if (chord && key_.sc >= key_a && key_.sc <= key_z && chord_shortcut()) {
        consume();
        return;
      }
      if (!chord && interface_key()) {
        consume();
        return;
      }
    }
    // 3. The host's keys only.
    if (!app_.focused || !app_.permissions.keyboard || app_.input_gate_closed || app_.controls_off ||
        app_.marks->drawing() || (key_.down && !app_.capture.captured)) {
      return;
    }
    InputQueue* queue = app_.input->queue();
    if (queue == nullptr) return;
    const KeyMods mods = KeyMods::from_sdl(key_.mod);
    mackeys::CommandState* command = command_state(app_);
    // 5. A paste towards the host: the local clipboard goes first.
    bool hold_v = false;
    if (key_.down && !key_.repeat && key_.sc == key_v && (key_.mod & (KMOD_LCTRL | KMOD_RCTRL | KMOD_LGUI)) != 0) {
      const auto now = Clock::now();
      if (auto error = app_.clipboard->offer_now(app_.connected, allows_clipboard(app_), app_.focused, app_.net_tx, now)) {
        app_.paste_waiting = false;
        app_.ui->show_notice(UiNotice{UiNotice::Kind::PasteFailed, {}});
        write_stderr_line("clipboard: " + *error);
        hold_v = true;
      } else if (!app_.clipboard->idle()) {
        app_.paste_waiting = true;
        app_.paste_mods = static_cast<std::uint16_t>(key_.mod | KMOD_LCTRL);
        hold_v = true;
      }
    }
    // 6. Auto-repeat, unless Command is mid-combination.
    if (key_.repeat) {
      const bool mid = command != nullptr && command->state != mackeys::CommandState::idle;
      if (key_.sc != key_left_gui && !mid) queue->key_repeat(key_.sc, mods);
      return;
    }
    // 7. The key itself, through the Command-key translation.
    if (hold_v) consume();
    if (command == nullptr) {
      if (!hold_v) queue->key(key_.sc, key_.down, mods);
      return;
    }
    const mackeys::KeyOut out = mackeys::translate(*command, key_.sc, key_.down);
    for (std::uint8_t i = 0; i < out.count; ++i) {
      if (hold_v && out.keys[i].scancode == key_v) continue;
      queue->key(out.keys[i].scancode, out.keys[i].down, mods);
    }
  }

  App& app_;
  Key key_;
  Clock::time_point now_;
  ui::State* state_;
};

}  // namespace

void App::on_key(const SDL_KeyboardEvent& event) {
  const Key key{static_cast<std::uint32_t>(event.keysym.scancode), event.keysym.mod,
                event.type == SDL_KEYDOWN || event.state == SDL_PRESSED, event.repeat != 0};
  KeyPath(*this, key).run();
}

}  // namespace brindlet_player
