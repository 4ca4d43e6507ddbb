// Virtual game controllers as Linux uinput devices: one event device per pad
// slot, with the buttons, sticks, triggers and d-pad of a `PadState`, and
// force-feedback rumble from games handed back to the viewer's controller.
//
// Devices are made only through `create`, that is for a client whose rights
// allow controllers; the device path is the driver's own (never anything a
// viewer sent), and a pad's device is destroyed with the pad.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_input/injector.hpp"

namespace brindlet_input_mac {

/// A `PadDriver` on `/dev/uinput`. Like every pad driver it is called only
/// under the input core's lock; each pad also has a thread of its own that
/// answers the kernel's force-feedback requests and passes rumble to the
/// pad's feedback sink (which may be called from that thread).
class UinputPadDriver final : public brindlet_input::PadDriver {
 public:
  /// Why `create` fails when the uinput device cannot be opened for writing.
  static constexpr std::string_view refusal = "virtual gamepads need write access to /dev/uinput";

  /// `device` is the uinput node (tests name one that does not exist).
  explicit UinputPadDriver(std::string device = "/dev/uinput");
  ~UinputPadDriver() override;
  UinputPadDriver(const UinputPadDriver&) = delete;
  UinputPadDriver& operator=(const UinputPadDriver&) = delete;

  /// Makes the event device of `slot`. Fails `Unavailable` with `refusal`
  /// when the uinput node cannot be opened for writing, and with the
  /// system's text when the device cannot be set up. A slot that already
  /// holds a pad has it replaced.
  brindlet_input::InputResult create(std::uint8_t slot, std::uint8_t controller,
                                     const brindlet_input::PadDescription& description,
                                     std::shared_ptr<brindlet_input::FeedbackSink> sink) override;
  /// Keeps the device and sends its feedback to `sink` as controller
  /// `controller` from now on. Fails `SlotNotAttached` without a pad.
  brindlet_input::InputResult reattach(std::uint8_t slot, std::uint8_t controller,
                                       std::shared_ptr<brindlet_input::FeedbackSink> sink) override;
  /// Destroys the slot's device.
  void release(std::uint8_t slot) override;
  /// Writes the state as one report; a slot without a pad does nothing.
  brindlet_input::InputResult update(std::uint8_t slot, const brindlet_input::PadState& state) override;
  /// Touchpads, motion sensors and batteries have no uinput counterpart
  /// here: these do nothing.
  brindlet_input::InputResult touchpad(std::uint8_t, const brindlet_input::TouchpadSample&) override { return {}; }
  brindlet_input::InputResult motion(std::uint8_t, const brindlet_input::SensorSample&) override { return {}; }
  brindlet_input::InputResult battery(std::uint8_t, std::uint8_t, std::uint8_t) override { return {}; }

  /// The sysfs name of the slot's input device ("input17"), when it has one.
  std::optional<std::string> sysname(std::uint8_t slot) const;

  struct Pad;

 private:
  std::string device_;
  std::array<std::unique_ptr<Pad>, 16> pads_;
};

}  // namespace brindlet_input_mac
