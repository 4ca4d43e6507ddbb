// The input core's configuration, built once at start and never changed while
// the host runs, and the keyboard gamepad: a viewer who may play but has no
// controller plays with keys, which a map turns into a virtual controller's
// state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_input/events.hpp"

namespace brindlet_input {

// What a key of the keyboard gamepad stands for: a button, a trigger pulled
// all the way, or a stick direction. 0 is a key that is not mapped.
enum class PadTarget : std::uint8_t {
  None = 0,
  A, B, X, Y, LB, RB, LT, RT, Back, Start, Guide, LS, RS,
  DpadUp, DpadDown, DpadLeft, DpadRight,
  LsUp, LsDown, LsLeft, LsRight,
  RsUp, RsDown, RsLeft, RsRight,
};
inline constexpr std::size_t pad_target_count = 25;

// The keyboard-as-gamepad map: one target per key code (the low byte of the
// virtual-key code).
struct KbmMap {
  struct Parsed;

  std::array<PadTarget, 256> targets{};

  PadTarget operator[](std::uint8_t code) const { return targets[code]; }

  // Reads the map's text form, "key=target" items separated by commas, names
  // without regard to letter case. Items it cannot use are left out, each
  // with a warning; a key named twice keeps its last target.
  static Parsed parse(std::string_view text);

  bool operator==(const KbmMap&) const = default;
};

struct KbmMap::Parsed {
  KbmMap map;
  std::vector<std::string> warnings;
};

// The map the host plays with.
inline constexpr std::string_view builtin_kbm_map =
    "W=ls_up,A=ls_left,S=ls_down,D=ls_right,UP=rs_up,LEFT=rs_left,DOWN=rs_down,RIGHT=rs_right,SPACE=a,LSHIFT=b,"
    "F=x,R=y,Q=lb,E=rb,Z=lt,C=rt,ENTER=start,TAB=back,BACKSPACE=back,1=dpad_up,2=dpad_down,3=dpad_left,"
    "4=dpad_right,LCTRL=ls,V=rs";

// The generic shift, control and alt codes as the left-hand keys: what is
// posted again or released for a held key. Other codes stay as they are.
struct ModifierAliases {
  struct Alias {
    std::uint16_t from = 0, to = 0;
    bool operator==(const Alias&) const = default;
  };
  std::array<Alias, 3> table{{{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}}};

  std::uint16_t operator()(std::uint16_t vk) const {
    for (const Alias& a : table) {
      if (a.from == vk) return a.to;
    }
    return vk;
  }
  bool operator==(const ModifierAliases&) const = default;
};

struct InputConfig {
  using Duration = std::chrono::nanoseconds;

  std::string text_setting = "auto";                   // read by the dispatcher
  std::array<bool, 3> dispatch_switches{true, true, true};  // read by the dispatcher
  std::uint8_t controller_mode = 0;  // controller events are dropped while it is 4
  Duration repeat_delay = std::chrono::milliseconds(500);  // first repeat after a press; zero: no repeat
  Duration repeat_interval = Duration(40'160'643);       // between later repeats
  Duration owner_gate_time = std::chrono::seconds(1);
  std::optional<Duration> back_to_guide_hold;  // how long back must be held to become guide
  KbmMap kbm_map;
  ModifierAliases modifier_aliases;
  bool keyboard = true;             // keys and text are dropped while off
  bool pointer = true;              // moves, buttons, wheel, touch and pen are dropped while off
  bool controller = true;           // controller events and the keyboard gamepad are dropped while off
  bool alt_chord = false;           // while on, an alt the client holds is not pressed again around a key
  bool scroll_pass_through = true;  // while off, wheel amounts are gathered into whole notches
  bool dispatch_switch = true;      // read by the dispatcher
  bool owner_gate = true;           // the owner's own input comes first

  // The built-in configuration, with the built-in map (its parse warnings dropped).
  static InputConfig defaults();
};

// The keys one client holds as its keyboard gamepad, and the pad state they
// make. Keys are stamped with a press counter, so that of two opposite stick
// directions held at once the one pressed last wins.
class KbmKeys {
 public:
  explicit KbmKeys(KbmMap map) : map_(map) {}

  // Applies a key going down or up. Returns the new pad state when it differs
  // from the last one computed, else nothing (also for a key the map leaves
  // out, and for a repeated down or up).
  std::optional<PadState> key(std::uint16_t vk, bool down);

  // Lets go of every key and forgets the last state; the press counter goes on.
  void clear();

  const PadState& last() const { return last_; }

 private:
  PadState compute() const;

  KbmMap map_;
  std::array<std::uint64_t, 256> stamps_{};  // 0: up, else the press counter at its press
  std::uint64_t presses_ = 0;
  PadState last_;
};

}  // namespace brindlet_input
