// The input core: the host's one record of what viewers hold down on this
// computer. It knows the input clients (one per session with the `input`
// track), the keys and pointer buttons posted down, the virtual controllers
// and their slots, the timers of the input runtime, and what must be released
// when a client goes away, loses a right, or hands over to a returning
// session. It owns the `Injector`, the `PadDriver` and the `DesktopProbe`.
//
// Every member function runs with the core lock held (`InputShared::core`);
// the core itself takes no lock and never waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlet_input/config.hpp"
#include "brindlet_input/desktop.hpp"
#include "brindlet_input/error.hpp"
#include "brindlet_input/events.hpp"
#include "brindlet_input/feedback.hpp"
#include "brindlet_input/injector.hpp"

namespace brindlet_input {

using Instant = std::chrono::steady_clock::time_point;

/// The rights bits the input code reads (the session's rights word masked
/// with `rights::mask`).
namespace rights {
inline constexpr std::uint8_t priority = 0x01;     // never held back by the owner gate, busy owner or confinement
inline constexpr std::uint8_t controllers = 0x04;
inline constexpr std::uint8_t keyboard = 0x08;
inline constexpr std::uint8_t pointer = 0x10;      // buttons, wheel, touch, pen
inline constexpr std::uint8_t kbm = 0x20;          // keyboard as controller
inline constexpr std::uint8_t mask = 0x7F;
}  // namespace rights

/// The key id of a key: its virtual-key code shifted left by 8, or-ed with its
/// flags byte.
constexpr std::uint32_t key_id(std::uint16_t vk, std::uint8_t flags) {
  return (std::uint32_t{vk} << 8) | flags;
}

/// A keyed hash for the core's tables (SipHash-1-3 under keys drawn once per
/// process), so that session keys chosen from outside cannot crowd one bucket.
struct KeyedHash {
  std::size_t operator()(std::uint64_t v) const noexcept;
  std::size_t operator()(std::uint32_t v) const noexcept { return (*this)(std::uint64_t{v}); }
  std::size_t operator()(std::string_view s) const noexcept;
  using is_transparent = void;
};
struct KeyEqual {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a == b;
  }
  using is_transparent = void;
};

/// One timer of the input runtime.
struct InputTimer {
  enum Kind : std::uint8_t { KeyRepeat = 0, DeferredRelease = 1, GuidePulse = 2, HandoverExpiry = 3, Nudge = 4 };
  std::uint64_t seq = 0;  // given by `InputCore::add_timer`; the first timer gets 1
  std::uint8_t kind = KeyRepeat;
  std::uint8_t phase = 0;  // key repeat: the key's flags byte; guide pulse: 0 or 1
  std::uint8_t mods = 0;   // key repeat: the chord, bit 0 shift, 1 control, 2 alt
  std::uint16_t key = 0;   // key repeat: the virtual-key code
  std::uint64_t client = 0;
  std::uint64_t aux = 0;  // guide pulse: the controller number; hand-over expiry: the generation
  Instant due{};
};

/// The geometry record the pointer code places positions with (all zero when
/// the host has no geometry).
struct GeometryRecord {
  std::int32_t view_x = 0, view_y = 0;
  std::uint32_t picture_width = 0, picture_height = 0;
  std::int32_t view_width = 0, view_height = 0;
  std::int32_t env_x = 0, env_y = 0, env_width = 0, env_height = 0;
  float scale_x = 0, scale_y = 0;
  bool operator==(const GeometryRecord&) const = default;
};

/// One of a client's 16 controllers, by the number the viewer uses.
struct ControllerEntry {
  std::optional<std::uint64_t> pulse_timer;  // a pending guide pulse
  PadState state;
  bool attached = false;  // a virtual pad exists for it
  std::uint8_t slot = 0;  // the pad's slot
  bool pulse = false;     // a guide pulse is running
};

/// The deferred release of the left button.
struct DeferredRelease {
  enum class State : std::uint8_t { None, Pending, Done };
  State state = State::None;
  std::uint64_t timer = 0;  // while `Pending`
};

/// What a client holds of the pen.
struct PenHold {
  bool active = false;
  std::uint8_t buttons = 0;  // bit n: `PenButton` n held
  float x = 0, y = 0;        // last position, fractions of `viewport`
  Viewport viewport;
};

/// The place a touch or pen event of a client was last resolved to: kept so
/// that an ending event the owner gate would hold back still lifts where the
/// contact was.
struct KeptViewport {
  Viewport viewport;
  float x = 0, y = 0;  // the fraction of `viewport`
  bool operator==(const KeptViewport&) const = default;
};

/// One input client: a session that has the `input` track, or one kept for a
/// returning session.
struct Client {
  std::uint64_t id = 0;
  std::string key;  // the client key text
  std::shared_ptr<FeedbackSink> sink;
  std::array<ControllerEntry, 16> controllers{};
  // The keyboard gamepad.
  bool kbm_attached = false;
  std::uint8_t kbm_slot = 0;
  bool kbm_failed = false;
  KbmKeys kbm;
  DeferredRelease deferred_release;
  std::vector<std::pair<std::uint32_t, bool>> keys;  // key ids this client pressed, each with its extended bit
  std::uint8_t buttons = 0;                          // bit (1 << (button + 1)) per held button 0..4
  std::vector<std::int32_t> touches;                 // contact ids held
  PenHold pen;
  // Wheel amounts gathered while scroll pass-through is off, per axis.
  std::int32_t scroll_total = 0, hscroll_total = 0;
  std::optional<KeptViewport> touch_viewport, pen_viewport;
  bool pointer_used = false;  // a touch or pen event of it resolved a viewport
  std::optional<Instant> own_window_message_at;
  std::uint8_t rights = 0;
  // Whether the client's last key event for each of the nine modifier codes
  // (0x10..0x12, 0xA0..0xA5, bit `modifier_index`) was a press.
  std::uint16_t modifier_table = 0;
  // The modifier classes the client holds posted down: bit 0 shift, 1
  // control, 2 alt.
  std::uint8_t held_modifiers = 0;
  bool attached = true;  // a live session handle holds it
  bool held = false;     // kept for hand-over once its handle goes
  std::uint64_t generation = 0;
  GeometryRecord geometry;
  bool own_geometry = false;

  explicit Client(const KbmMap& map) : kbm(map) {}

  bool has(std::uint8_t right) const { return (rights & right) != 0; }
  static constexpr std::uint8_t button_bit(std::uint8_t button) { return static_cast<std::uint8_t>(2u << button); }
};

/// A key the host posted, as the shared table keeps it.
struct HeldKey {
  bool down = false;
  bool extended = false;
};

class InputCore {
 public:
  InputCore(InputConfig config, std::unique_ptr<Injector> injector, std::unique_ptr<PadDriver> pads,
            std::unique_ptr<DesktopProbe> probe);

  /// Logs a failed result at debug level (target `core_target`) as the
  /// context, a colon, a blank and the error's text; a success writes nothing.
  static void warn(const InputResult& result, std::string_view context);

  // Clients.

  /// Registers the session keyed `key` as a client, with `rights` masked to
  /// seven bits. A key that the core still keeps (held for hand-over) takes
  /// that client over: it is attached again with the new sink and rights, its
  /// generation changes (so a pending hand-over expiry finds nothing to do),
  /// and its kept pads are rebound to the new sink. Any other key makes a new
  /// client with the next number. `keep_for_handover` marks the client as one
  /// whose controllers outlive its session handle. Returns the client's id.
  std::uint64_t register_client(std::string_view key, std::uint8_t rights, std::shared_ptr<FeedbackSink> sink,
                                bool keep_for_handover);
  /// The client leaves for good: its controllers and keyboard gamepad are
  /// released; it is dropped unless a live handle still holds it (the
  /// handle's close finishes it). Keys and buttons are not released here.
  /// An unknown key does nothing.
  void remove_client(std::string_view key);
  /// The client's session handle is gone (its injector task already
  /// stopped): its timers, buttons, keys and keyboard gamepad are released,
  /// its pads zeroed but kept; it is dropped unless held for hand-over.
  void close_client(std::uint64_t id);
  /// Marks the client `key` as kept for a returning session until `due`, when
  /// a hand-over expiry removes it unless the session came back. Returns
  /// whether such a client exists.
  bool hold_for_handover(std::string_view key, Instant due);
  /// New rights for a client: when the seven low bits change, logs "input
  /// permissions changed from 0x.. to 0x.." and releases what the new bits no
  /// longer allow. Unknown ids and unchanged bits do nothing.
  void set_rights(std::uint64_t id, std::uint8_t rights);
  /// The ids of the clients without priority, ascending.
  std::vector<std::uint64_t> client_ids() const;
  Client* client(std::uint64_t id);

  // Release steps (also used when the geometry changes).
  void release_keys(Client& c);
  void release_buttons(Client& c);
  void release_pointer(Client& c);
  void release_controllers(Client& c);
  /// Lets go of the keyboard gamepad's keys and removes its pad, if any.
  void clear_kbm(Client& c);
  /// The host stops serving: every mouse button (0 to 4) and every key still
  /// posted down is let go, whoever pressed it, and forgotten; then every
  /// client leaves for good, a device's kept controllers included.
  void release_all();

  // Policy questions shared by the dispatcher and the timers.

  /// The confinement rectangle for `c` now, relative to the desktop's origin
  /// (`env` x and y): none when not confined; for a shared display the stored
  /// rectangle; for a shared window its current frame from the probe when it
  /// keeps the stored size, the stored rectangle when the probe knows
  /// nothing, none when the window is gone or resized.
  std::optional<Rect> confine_rect(const Client& c);
  /// Raises `geometry_generation`, going from 4294967295 back to 1.
  void next_geometry_generation() {
    geometry_generation = geometry_generation == UINT32_MAX ? 1 : geometry_generation + 1;
  }

  /// Whether the owner gate holds back input of `c` at `now`.
  bool owner_gate_blocks(const Client& c, Instant now) const;
  /// For a guest while input is confined: whether the shared window is still
  /// in front with the confined size, or the front window lies in the shared
  /// display. Always true for a client with priority or while not confined.
  bool focus_allows(const Client& c);

  // Timers.

  /// Adds `t` with the next `seq`; returns that `seq`.
  std::uint64_t add_timer(InputTimer t);
  /// Removes the timer `seq`; returns whether it was pending.
  bool remove_timer(std::uint64_t seq);
  /// Replaces the pending key repeat (if any) by one for the key just
  /// pressed, due `repeat_delay` after `now`; with a zero delay no repeat is
  /// armed.
  void arm_repeat(const Client& c, std::uint16_t vk, std::uint8_t flags, std::uint8_t mods, Instant now);
  /// Adds a nudge due 100 ms after `now` unless one is pending; returns
  /// whether one was added.
  bool arm_nudge(Instant now);
  /// Fires every timer due at `now`, earliest first and by `seq` among equal
  /// instants. Returns the earliest due of the timers left.
  std::optional<Instant> run_timers(Instant now);

  /// How long after its arming a nudge fires, and how long a guide pulse holds guide.
  static constexpr std::chrono::milliseconds nudge_delay{100};
  static constexpr std::chrono::milliseconds guide_pulse_length{100};

  // The state, read and changed by the dispatcher under the same lock.
  std::optional<std::uint64_t> pending_repeat;
  InputConfig config;
  /// Owner shortcuts held back from a client with priority holding shift,
  /// control and alt: (is N, F-key number). Appended by the dispatcher; read
  /// by whoever acts on them.
  std::vector<std::pair<bool, std::uint8_t>> shortcuts;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> remembered_slots;  // (identity, slot), newest first
  std::vector<InputTimer> timers;
  std::uint64_t shared_window = 0;
  std::optional<Rect> confinement;
  bool confined = false;
  std::optional<Instant> owner_input_at;
  std::array<bool, 16> slots{};
  std::unique_ptr<Injector> injector;
  std::unique_ptr<PadDriver> pads;
  std::unique_ptr<DesktopProbe> probe;
  std::unordered_map<std::uint32_t, HeldKey, KeyedHash, KeyEqual> held_keys;
  std::uint64_t timer_counter = 0;
  std::uint32_t owner_gate_ms = 1000;
  std::uint32_t geometry_generation = 1;
  std::array<bool, 5> buttons_down{};
  bool owner_gate = true;
  std::unordered_map<std::uint64_t, Client, KeyedHash, KeyEqual> clients;
  std::unordered_map<std::string, std::uint64_t, KeyedHash, KeyEqual> client_keys;
  std::optional<GeometryRecord> geometry;
  std::uint64_t next_client = 0;  // the last client number given

 private:
  void fire(const InputTimer& t, Instant now);
  void repeat_key(const InputTimer& t, Instant now);
  void pulse_guide(const InputTimer& t, Instant now);
  void zero_pad(std::uint8_t slot);
  void drop_client(std::uint64_t id);
};

}  // namespace brindlet_input
