// Input capture: when keys and pointer go to the host instead of the Player's
// own interface, when the pointer is locked (relative motion, hidden cursor),
// when the keys the desktop keeps for itself are taken from it, how the viewer
// lets go, and the `control` event that reports all of this. Main thread only.
//
// The App keeps the state (`CaptureState`, app.hpp); `InputCapture::update`
// re-evaluates everything that follows from it after any change.
#pragma once

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brindlet_player {

struct App;
struct CaptureState;

/// What the `control` event says of the system keys.
enum class SystemKeysWord : std::uint8_t { off = 0, on = 1, no_permission = 2, test_build = 3 };
std::string_view word(SystemKeysWord value);

/// The keys the desktop keeps for itself (Super, Alt+Tab and the like). On X11
/// they are taken with a keyboard grab of the Player's window: they then arrive
/// as ordinary window events, so nothing is reposted and no permission is
/// needed. While the Player is hidden, the let-go key alone is watched on the
/// root window, so that tapping it on the local desktop brings the Player back.
class SystemKeys {
 public:
  virtual ~SystemKeys() = default;
  /// Grabs (`on`) or releases the keyboard for `window`. Idempotent.
  virtual void take_keys(SDL_Window* window, bool on) = 0;
  /// While `scancode` is given, presses and releases of that key anywhere on
  /// the display come to `window` as SDL key events; none stops watching.
  /// Nothing else is grabbed. Idempotent.
  virtual void watch_toggle(SDL_Window* window, std::optional<std::uint32_t> scancode) = 0;
};

/// The X11 form (syskeys.cpp). Without a window nothing is grabbed or watched.
std::unique_ptr<SystemKeys> make_system_keys();

/// Where the locked pointer would be, in window points.
struct VirtualCursor {
  float x = 0;
  float y = 0;
  /// Moves by (dx, dy), clamped to 0 .. size − 1 per axis of a `width` ×
  /// `height` window (points). When the move was upwards and ended within the
  /// top point row, the pointer was pushed against the top edge: the point is
  /// given back (the lock is then suspended there).
  std::optional<std::pair<float, float>> advance(float dx, float dy, float width, float height);
};

/// The Escape deadline: held for a second while captured, Escape lets go even
/// when the keyboard sends no repeats.
struct ControlDeadline {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds hold{1};
  /// esc_since + 1 s while captured and Escape is down; else none.
  static std::optional<Clock::time_point> when(const CaptureState& capture);
  static bool is_due(const CaptureState& capture, Clock::time_point now);
};

/// How often the let-go hint was shown on one day (`control-hints.json`, a
/// JSON array [day, count], days since the Unix epoch).
struct HintCount {
  std::uint64_t day = 0;
  std::uint32_t count = 0;
  friend bool operator==(const HintCount&, const HintCount&) = default;
};

/// The count in `text`: exactly an array of two unsigned integers (white space
/// around allowed); anything else is none.
std::optional<HintCount> parse_hint_count(std::string_view text);
/// The file's count; none when it is missing, larger than 64 bytes or malformed.
std::optional<HintCount> read_hint_count(const std::filesystem::path& path);
/// Whether the hint shows for a lock on `today`: at most three times a day.
/// When it shows, `count` becomes that day's new count.
bool take_hint(HintCount& count, std::uint64_t today);

/// Whole days since the Unix epoch on the system clock (0 before it).
std::uint64_t unix_day_now();

/// The last `control` event's contents, to send only changes.
struct ControlReport {
  bool controlling = false;
  std::optional<std::string> pointer;  ///< "relative", "absolute", none when not captured
  SystemKeysWord system_keys = SystemKeysWord::off;
  bool fullscreen = false;
  friend bool operator==(const ControlReport&, const ControlReport&) = default;
};

struct InputCapture {
  /// Re-evaluates capture after any change of its inputs: the relative
  /// pointer mode (not in an evidence run), the system keys and the let-go
  /// watch, the let-go hint when the pointer locks, and the `control` event
  /// when anything it reports changed. Then the input layer's own hook.
  static void update(App& app);
  /// Whether the pointer is locked: captured, taken or confined by the host,
  /// and not suspended at the top edge.
  static bool locked(const CaptureState& capture);
  /// Whether the desktop's own keys go to the host now (app.hpp's policy and
  /// the session's facts).
  static bool wants_system_keys(const App& app);
};

}  // namespace brindlet_player
