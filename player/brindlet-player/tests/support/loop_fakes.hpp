// Recording stand-ins for the stream run's companions: each keeps what the
// main loop and the App's actions asked of it, for a test to read.
#pragma once

#include <string>
#include <vector>

#include "brindlet_player/app.hpp"
#include "brindlet_player/stand_ins.hpp"

namespace brindlet_player::testing {

// Draws nothing: calls are counted or kept in the public fields below. The fields stamp, told_h
// and pressed work the other way, as answers a test sets for the caller to receive. The remaining
// answers are fixed: focused, capture not blocked, no deadline.
class RecordingUi final : public Ui {
 public:
  void build_frame() override { ++frames; }
  std::optional<Clock::time_point> next_deadline() override { return std::nullopt; }
  void check_mic_silence() override {}
  void show_notice(const UiNotice& notice) override { notices.push_back(notice); }
  // Only the event's type is kept, so a test can check which events came and in what order, but
  // not their contents.
  void on_window_event(const SDL_Event& event) override { window_events.push_back(event.type); }
  bool focused() const override { return true; }
  bool capture_blocked() const override { return false; }
  void set_host_cursor(std::uint8_t, std::uint32_t, float, float) override {}
  void cursor_shape(std::span<const std::uint8_t>) override {}
  // Overwrites, so just the latest value can be read, unlike the lists, which keep the whole
  // sequence.
  void set_behind_live_seconds(std::uint32_t s) override { behind_live_seconds = s; }
  void set_shown(bool, bool) override {}
  void set_fullscreen(bool on) override { fullscreen = on; }
  void mark_dirty() override { ++dirty; }
  // Neither build_frame() nor mark_dirty() moves the stamp; it changes only when a test assigns
  // it.
  std::uint64_t draw_stamp() const override { return stamp; }
  void deliver_answers(std::span<const brindlet_model::WatchedAnswer> a, Clock::time_point) override {
    // The span is borrowed for the call, so its elements are copied. Deliveries add up: one of two
    // answers and one of three leave five, in order of arrival.
    answers.insert(answers.end(), a.begin(), a.end());
  }
  // The host commands themselves are the App's (queued in its replica); the
  // interface only hears of the action.
  void command_for(const UiAction& action, std::deque<brindlet_model::ModelRecord>&) override {
    handed.push_back(action);
  }
  // Returns a copy of the whole list and does not use it up, so a second press gives the same
  // actions until the test changes them.
  std::vector<UiAction> press(const PressItem&) override { return pressed; }
  void show_session(const SessionView& view) override { sessions.push_back(view); }
  void show_share_state(const std::optional<ShareState>&) override {}
  bool explained_h() const override { return told_h; }

  int frames = 0;
  int dirty = 0;
  bool fullscreen = false;
  bool told_h = false;
  std::uint64_t stamp = 100;
  std::uint32_t behind_live_seconds = 0;
  std::vector<UiNotice> notices;
  std::vector<std::uint32_t> window_events;
  std::vector<brindlet_model::WatchedAnswer> answers;
  std::vector<UiAction> handed;
  std::vector<UiAction> pressed;
  std::vector<SessionView> sessions;
};

// Counts four of the calls and ignores their arguments. Its answers describe an input layer with
// nothing outstanding: no permission awaited, no queue, no control due.
class RecordingInput final : public InputLayer {
 public:
  void update_capture(const App&) override { ++capture_updates; }
  bool waits_for_permission() const override { return false; }
  void send_pending(std::uint64_t, const Tx<InputPacketOut>&) override { ++sends; }
  void flush() override { ++flushes; }
  void clear_chords() override {}
  void queue_gamepad_arrivals() override { ++arrivals; }
  void queue_paste_chord(std::uint16_t) override {}
  void apply(const InputCommand&) override {}
  // Callers get a null pointer here and have to cope with it before queueing anything.
  InputQueue* queue() override { return nullptr; }
  // Agrees with control_when(), which names no time; a test that needs a control to fall due has
  // to use another layer.
  bool control_due(Clock::time_point) override { return false; }
  std::optional<Clock::time_point> control_when() const override { return std::nullopt; }

  int capture_updates = 0;
  int sends = 0;
  int flushes = 0;
  int arrivals = 0;
};

// Keeps pen positions and counts the other events it records. Downs and moves go to separate
// lists, so the order between a down and a move cannot be read back.
class RecordingMarks final : public PlayerMarks {
 public:
  struct Point {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    // Lets a test compare downs or moves with an expected list in one step.
    bool operator==(const Point&) const = default;
  };
  void receive(const HostMarks&) override { ++received; }
  std::optional<Clock::time_point> next_deadline() const override { return std::nullopt; }
  bool drawing() const override { return drawing_; }
  // Only stores the flag that drawing() returns; the pen methods record whether it is on or off.
  void set_drawing(bool on) override { drawing_ = on; }
  void pen_down(std::uint16_t x, std::uint16_t y, std::optional<float>, std::uint64_t) override { downs.push_back({x, y}); }
  void pen_move(std::uint16_t x, std::uint16_t y, std::optional<float>, std::uint64_t) override { moves.push_back({x, y}); }
  void pen_up(std::uint64_t) override { ++ups; }
  void erase_mine() override { ++erased; }
  void add_point(float, float, std::optional<float>) override {}
  void send_strokes() override {}

  bool drawing_ = false;
  int received = 0;
  int ups = 0;
  int erased = 0;
  std::vector<Point> downs;
  std::vector<Point> moves;
};

// Starts no program and reports success each time, so the path a caller takes after a failed
// launch is not reached with it.
class RecordingLauncher final : public Launcher {
 public:
  bool launch(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    // Arguments are joined by single spaces without quoting: "open" with {"a", "b c"} is kept as
    // "open a b c".
    for (const auto& a : args) line += " " + a;
    launched.push_back(line);
    return true;
  }
  std::vector<std::string> launched;
};

/// A sound output whose start fails with `failure` (or succeeds when empty).
class ScriptedSound final : public SoundOutput {
 public:
  std::expected<void, std::string> start(const SoundConfig&) override {
    // Counted before the outcome is chosen, so failed starts are included.
    ++starts;
    if (failure.empty()) return {};
    return std::unexpected(failure);
  }
  void stop() override { ++stops; }
  std::string failure;
  int starts = 0;
  int stops = 0;
};

// Writes each output call as a line of text into one list, so a test can check the order across
// rumble, light, sensors and close.
class RecordingPad final : public PadDevice {
 public:
  explicit RecordingPad(bool effects = false) : effects_(effects) {}
  bool takes_trigger_effects() const override { return effects_; }
  void rumble(std::uint16_t low, std::uint16_t high, std::uint32_t ms) override {
    // rumble(1, 2, 30) is kept as "rumble 1 2 30".
    calls.push_back("rumble " + std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(ms));
  }
  void rumble_triggers(std::uint16_t l, std::uint16_t r, std::uint32_t ms) override {
    calls.push_back("triggers " + std::to_string(l) + " " + std::to_string(r) + " " + std::to_string(ms));
  }
  // The report is copied because the span is only borrowed. effect holds the last report alone,
  // while calls gets one "effect" entry for each.
  void send_effect(std::span<const std::uint8_t> report) override { effect.assign(report.begin(), report.end()); calls.push_back("effect"); }
  void set_light(std::uint8_t r, std::uint8_t g, std::uint8_t b) override {
    calls.push_back("light " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
  }
  void set_player_index(std::uint8_t n) override { calls.push_back("player " + std::to_string(n)); }
  void set_sensor(std::uint8_t s, bool on) override { calls.push_back("sensor " + std::to_string(s) + (on ? " on" : " off")); }
  void close() override {
    calls.push_back("close");
    // The flag belongs to the test and has to outlive the pad; null means that nobody is watching.
    if (closed != nullptr) *closed = true;
  }

  std::vector<std::string> calls;
  bool* closed = nullptr;  ///< set on close (the pad itself is gone after)
  std::vector<std::uint8_t> effect;

 private:
  bool effects_;
};

}  // namespace brindlet_player::testing
