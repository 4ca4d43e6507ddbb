// The two interfaces through which the input core acts on the computer:
// `Injector` posts keyboard, pointer, wheel, touch and pen events; `PadDriver`
// makes and drives virtual game controllers. Both are called only with the
// input core's lock held (from the injector tasks, the "input-timers" thread
// and the host's tasks that release input), so an implementation is never
// entered twice at once and needs no lock of its own. The platform's
// implementations live in their own components; this one holds the log
// mode's (`log_injector.hpp`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "brindlet_input/desktop.hpp"
#include "brindlet_input/error.hpp"
#include "brindlet_input/events.hpp"
#include "brindlet_input/feedback.hpp"

namespace brindlet_input {

/// Posts input events. Every operation but `forget_client` answers success or
/// an `InputError`; a failure is passing (the caller logs it and goes on with
/// the next event), and nothing is retried. The operations are listed in slot
/// order, which every implementation shares.
class Injector {
 public:
  virtual ~Injector() = default;

  /// 0: a key down or up; `stroke.vk` is a Windows virtual-key code.
  virtual InputResult key(const KeyStroke& stroke) = 0;
  /// 1: types one Unicode scalar value.
  virtual InputResult text(std::uint32_t scalar) = 0;
  /// 2: moves the pointer by (dx, dy), kept inside `region`'s view when given.
  virtual InputResult mouse_move(const std::optional<RegionPair>& region, std::int32_t dx, std::int32_t dy) = 0;
  /// 3: moves the pointer to (x, y) in global display points.
  virtual InputResult mouse_absolute(const RegionPair& region, float x, float y) = 0;
  /// 4: presses or releases a pointer button.
  virtual InputResult mouse_button(PointerButton button, bool down) = 0;
  /// 5: scrolls vertically, 120 per wheel notch.
  virtual InputResult scroll(std::int32_t amount) = 0;
  /// 6: scrolls horizontally, 120 per wheel notch.
  virtual InputResult hscroll(std::int32_t amount) = 0;
  /// 7: one touch contact of client `client`, already placed on the desktop.
  virtual InputResult touch(std::uint64_t client, const ContactAction& contact) = 0;
  /// 8: one pen event of client `client`, already placed on the desktop.
  virtual InputResult pen(std::uint64_t client, const PenEvent& pen) = 0;
  /// 9: client `client` is gone; whatever the injector kept for it may go.
  virtual void forget_client(std::uint64_t client) = 0;
};

/// What a viewer's controller announced, handed to `PadDriver::create`.
struct PadDescription {
  std::uint64_t identity = 0;  // stable over the viewer's sessions
  std::uint32_t button_mask = 0;
  PadFeatures features;
  std::uint8_t family = 0;  // 0 generic, 1 Xbox, 2 PlayStation, 3 Nintendo
  bool operator==(const PadDescription&) const = default;
};

/// One touchpad sample of a virtual controller.
struct TouchpadSample {
  /// The action that lifts every finger, sent when a session's handle closes.
  static constexpr std::uint8_t reset = 7;
  std::uint32_t finger = 0;
  float x = 0, y = 0, pressure = 0;  // 0..1
  std::uint8_t action = 0;           // `stage`, or `reset`
  bool operator==(const TouchpadSample&) const = default;
};

/// One motion-sensor sample of a virtual controller.
struct SensorSample {
  std::uint8_t sensor = 0;  // 1 accelerometer, 2 gyroscope
  float x = 0, y = 0, z = 0;
  bool operator==(const SensorSample&) const = default;
};

/// Makes and drives virtual controllers, one per pad slot 0..15. Operations
/// on a slot without a pad do nothing. The operations are listed in slot
/// order.
class PadDriver {
 public:
  virtual ~PadDriver() = default;

  /// 0: a new virtual pad in `slot` for the viewer's controller `controller`;
  /// its feedback goes to `sink`, which the driver may keep.
  virtual InputResult create(std::uint8_t slot, std::uint8_t controller, const PadDescription& description,
                             std::shared_ptr<FeedbackSink> sink) = 0;
  /// 1: takes back the pad kept in `slot` for a returning session, with that
  /// session's `sink`.
  virtual InputResult reattach(std::uint8_t slot, std::uint8_t controller, std::shared_ptr<FeedbackSink> sink) = 0;
  /// 2: removes the pad in `slot`.
  virtual void release(std::uint8_t slot) = 0;
  /// 3: the pad's buttons, sticks and triggers.
  virtual InputResult update(std::uint8_t slot, const PadState& state) = 0;
  /// 4: a touchpad sample.
  virtual InputResult touchpad(std::uint8_t slot, const TouchpadSample& sample) = 0;
  /// 5: a motion-sensor sample.
  virtual InputResult motion(std::uint8_t slot, const SensorSample& sample) = 0;
  /// 6: the battery's percent and state (2 discharging, 3 charging).
  virtual InputResult battery(std::uint8_t slot, std::uint8_t percent, std::uint8_t state) = 0;
};

}  // namespace brindlet_input
