// Controller feedback: what a virtual controller asks its viewer's own
// controller to do (rumble, lights, trigger effects, player number, sensors),
// the sink through which a pad driver hands it back towards the viewer, and
// the payloads of the `input` track's records that carry it.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace brindlet_input {

/// One feedback message from a pad driver, for the viewer's controller
/// `controller` (the viewer's own number, 0..15).
struct PadFeedback {
  struct Rumble {  // variant 0
    std::uint16_t low_frequency = 0, high_frequency = 0;
    bool operator==(const Rumble&) const = default;
  };
  struct TriggerRumble {  // variant 1
    std::uint16_t left = 0, right = 0;
    bool operator==(const TriggerRumble&) const = default;
  };
  struct Light {  // variant 2
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Light&) const = default;
  };
  /// One trigger's effect: its mode and ten parameter bytes.
  using Effect = std::array<std::uint8_t, 11>;
  struct TriggerEffects {  // variant 3
    static constexpr std::uint8_t left_set = 0x08, right_set = 0x04;
    std::uint8_t flags = 0;
    Effect left{}, right{};
    bool operator==(const TriggerEffects&) const = default;
  };
  struct SensorSwitch {  // variant 4
    std::uint8_t sensor = 0;  // 1 accelerometer, 2 gyroscope
    std::uint16_t enabled = 0;
    bool operator==(const SensorSwitch&) const = default;
  };
  struct PlayerNumber {  // variant 5
    std::uint8_t lights = 0;  // bit n lit for player n
    bool operator==(const PlayerNumber&) const = default;
  };

  std::uint8_t controller = 0;
  std::variant<Rumble, TriggerRumble, Light, TriggerEffects, SensorSwitch, PlayerNumber> what;
  bool operator==(const PadFeedback&) const = default;
};

/// The body of the controller-feedback record (record kind 2) for `f`: the
/// feedback id, the controller number, then the message's bytes, multi-byte
/// fields little-endian. A trigger effect whose flag is clear is sent as
/// eleven zero bytes; the player number is the lowest lit light among players
/// 0..3, or 4 when none of them is lit.
std::vector<std::uint8_t> feedback_payload(const PadFeedback& f);

/// The body of the pad notice (record kind 3).
inline constexpr std::array<std::uint8_t, 1> pad_notice_payload{1};

/// Where a virtual controller's feedback goes. Pad drivers may call it from
/// any thread; it never blocks for long and never fails the caller (a lost
/// send is only logged). The operations are listed in slot order.
class FeedbackSink {
 public:
  virtual ~FeedbackSink() = default;
  /// Sends one feedback message towards the viewer.
  virtual void controller_feedback(const PadFeedback& feedback) = 0;
  /// Tells the viewer that its controllers changed on the host.
  virtual void pad_notice() = 0;
};

/// The sink of a pad that has no viewer to answer (the keyboard gamepad):
/// both operations do nothing.
class EmptyFeedbackSink final : public FeedbackSink {
 public:
  void controller_feedback(const PadFeedback&) override {}
  void pad_notice() override {}
};

}  // namespace brindlet_input
