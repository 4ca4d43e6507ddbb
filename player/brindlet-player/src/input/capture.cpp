// Capture, the pointer lock, the system keys and the let-go hint.
#include "brindlet_player/input/capture.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "brindlet_player/app.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/ui/state.hpp"
#include "brindlet_reports/filing.hpp"

namespace brindlet_player {
namespace {

using Clock = std::chrono::steady_clock;

/// `control-hints.json` is a few bytes; anything larger is not ours.
constexpr std::size_t hint_file_limit = 64;
// take_hint enforces this limit per UTC day, and the stored count carries it across runs.
constexpr std::uint32_t hints_per_day = 3;
constexpr auto hint_shown_for = std::chrono::seconds(3);

void skip_space(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
}

// Parses at the front of the text and consumes only on success. A sign, an empty text or a value
// too large for T gives nullopt: 4294967296 fails as a 32-bit number.
template <class T>
std::optional<T> read_unsigned(std::string_view& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Skipping space on both sides of the character lets read_unsigned start directly on a digit. A
// mismatch may already have consumed leading space, so callers give up instead of trying another
// character.
bool expect(std::string_view& text, char c) {
  skip_space(text);
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  skip_space(text);
  return true;
}

void show_let_go_hint(App& app) {
  // A readable stored count replaces the one in memory; a missing or malformed file leaves the
  // memory count in force.
  if (!app.control_hints.empty()) {
    if (auto stored = read_hint_count(app.control_hints)) app.capture.hints = *stored;
  }
  const std::uint64_t today = unix_day_now();
  if (!take_hint(app.capture.hints, today)) return;
  if (!app.control_hints.empty()) {
    // On day 20000 the second hint is stored as [20000,2]. The longest text is 20 digits, 10
    // digits and three signs, 33 bytes, well within hint_file_limit.
    const std::string text = fmt::format("[{},{}]", today, app.capture.hints.count);
    // A failed write is only logged: the hint still shows, and the count in memory has already
    // gone up.
    if (auto written = brindlet_reports::write_atomically(app.control_hints, text); !written) {
      write_stderr_line(fmt::format("control hint count: {}", written.error().message()));
    }
  }
  if (ui::State* state = app.ui->interface_state()) {
    const auto now = Clock::now();
    state->let_go_hint_until = now + hint_shown_for;
    state->show_controls(now, false);
  }
}

}  // namespace

std::string_view word(SystemKeysWord value) {
  switch (value) {
    case SystemKeysWord::on: return "on";
    case SystemKeysWord::no_permission: return "no_permission";
    case SystemKeysWord::test_build: return "test_build";
    case SystemKeysWord::off: break;
  }
  return "off";
}

// Moves the cursor within the window and returns its position only when an upward move ends in the
// top pixel row. From y = 5, dy = -10 clamps to 0 and returns; resting there with dy = 0 does not.
std::optional<std::pair<float, float>> VirtualCursor::advance(float dx, float dy, float width, float height) {
  // The inner max keeps the upper bound from falling below zero for an empty window, since
  // std::clamp requires ordered bounds. At width 1920 the last position is 1919.
  x = std::clamp(x + dx, 0.0F, std::max(width - 1.0F, 0.0F));
  y = std::clamp(y + dy, 0.0F, std::max(height - 1.0F, 0.0F));
  if (dy < 0 && y < 1.0F) return std::pair{x, y};
  return std::nullopt;
}

// There is a deadline only while input is captured and esc_since is set; clearing either one
// cancels it without a timer to stop.
std::optional<ControlDeadline::Clock::time_point> ControlDeadline::when(const CaptureState& capture) {
  if (!capture.captured || !capture.esc_since) return std::nullopt;
  return *capture.esc_since + hold;
}

bool ControlDeadline::is_due(const CaptureState& capture, Clock::time_point now) {
  const auto at = when(capture);
  return at && now >= *at;
}

// Strict about structure, loose about space: " [20000, 2] " parses, while a missing bracket, a
// negative number or text after the closing bracket gives nullopt.
std::optional<HintCount> parse_hint_count(std::string_view text) {
  HintCount count;
  if (!expect(text, '[')) return std::nullopt;
  const auto day = read_unsigned<std::uint64_t>(text);
  if (!day || !expect(text, ',')) return std::nullopt;
  const auto n = read_unsigned<std::uint32_t>(text);
  if (!n || !expect(text, ']') || !text.empty()) return std::nullopt;
  count.day = *day;
  count.count = *n;
  return count;
}

std::optional<HintCount> read_hint_count(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested, so an oversized file shows itself without being
  // read whole: 64 bytes pass, 65 are refused.
  std::string text(hint_file_limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > hint_file_limit) return std::nullopt;
  text.resize(got);
  return parse_hint_count(text);
}

// The count belongs to one day. With {20000, 3}, day 20000 is refused, while day 20001 restarts at
// {20001, 1}. Any differing day restarts it, also one earlier than stored after the clock was set
// back.
bool take_hint(HintCount& count, std::uint64_t today) {
  const bool same_day = count.day == today;
  if (same_day && count.count >= hints_per_day) return false;
  count.count = (same_day ? count.count : 0) + 1;
  count.day = today;
  return true;
}

std::uint64_t unix_day_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto days = std::chrono::duration_cast<std::chrono::days>(since).count();
  // A clock set before 1970 gives day 0 instead of wrapping round to a huge unsigned number.
  return days > 0 ? static_cast<std::uint64_t>(days) : 0;
}

// Capture alone does not lock: the pointer must also be taken or confined by the host, and a
// suspension overrides both.
bool InputCapture::locked(const CaptureState& capture) {
  return capture.captured && (capture.taken || capture.host_confined) && !capture.suspended;
}

// The policy is asked last: it can only narrow the case where the pointer is locked and the
// connection, device, focus, permission and controls all allow it.
bool InputCapture::wants_system_keys(const App& app) {
  const CaptureState& c = app.capture;
  if (!locked(c) || !app.connected || !app.own_device || !app.focused || !app.permissions.keyboard ||
      app.controls_off) {
    return false;
  }
  switch (app.system_keys_policy) {
    case SystemKeysPolicy::controlling: return true;
    case SystemKeysPolicy::full_screen: return app.fullscreen;
    case SystemKeysPolicy::never: break;
  }
  return false;
}

// Derives everything from the current state, so it can be called again at any time: the mouse
// mode, the hint and the event react to changes only, while the system key calls are repeated on
// each pass.
void InputCapture::update(App& app) {
  CaptureState& c = app.capture;
  // 1. The pointer lock.
  const bool was_locked = c.lock_applied;
  const bool lock = locked(c);
  if (lock != c.lock_applied) {
    // Recorded even when there is no window or evidence is set, so the transition test for the
    // hint below still works without touching the mouse.
    c.lock_applied = lock;
    if (!app.evidence && app.window != nullptr) (void)SDL_SetRelativeMouseMode(lock ? SDL_TRUE : SDL_FALSE);
  }
  // 2.–4. The desktop's own keys, and the let-go key watched while hidden.
  const bool take = wants_system_keys(app);
  const bool watch = c.local_hidden;
  // A test build never takes or watches keys; it reports test_build where the keys would have been
  // taken.
  if (app.system_keys_test_build) {
    app.system_keys->take_keys(app.window, false);
    app.system_keys->watch_toggle(app.window, std::nullopt);
    c.system_keys = take ? SystemKeysWord::test_build : SystemKeysWord::off;
  } else {
    app.system_keys->take_keys(app.window, take);
    app.system_keys->watch_toggle(app.window, watch ? std::optional<std::uint32_t>(app.let_go_usage) : std::nullopt);
    c.system_keys = take ? SystemKeysWord::on : SystemKeysWord::off;
  }
  // 5. The interface hides its let-go hint when input is not captured.
  if (ui::State* state = app.ui->interface_state()) {
    state->controlling = c.captured;
    if (!c.captured) state->let_go_hint_until.reset();
  }
  // 6. The let-go hint, when the pointer locks.
  if (lock && !was_locked) show_let_go_hint(app);
  // 7. The `control` event, on changes only.
  ControlReport report;
  report.controlling = c.captured;
  // pointer stays unset while input is not captured, so letting go changes the report and sends an
  // event.
  if (c.captured) report.pointer = std::string(lock ? "relative" : "absolute");
  report.system_keys = c.system_keys;
  report.fullscreen = app.fullscreen;
  if (report != c.last_report) {
    c.last_report = report;
    events::emit(Event::Control{report.controlling, report.pointer, std::string(word(report.system_keys)),
                                report.fullscreen});
  }
  // Comes last, when the lock and system key state of this pass are already stored in app.
  app.input->update_capture(app);
}

}  // namespace brindlet_player
