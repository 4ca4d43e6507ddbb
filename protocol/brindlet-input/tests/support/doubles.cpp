/*
 * Builds cores that run without a real desktop or pads, and lets tests read back what those cores
 * did. Pad calls end up as text in a list shared with the test, while key and pointer actions go
 * to the log injector, whose key lines key_line reproduces for comparison. hold_key sets up a
 * pressed key directly in the core's tables, so a test can start from that state with no injected
 * stroke in the log.
 */
#include "support/doubles.hpp"

#include <fmt/format.h>

namespace brindlet_input::test_support {

InputResult RecordingPadDriver::create(std::uint8_t slot, std::uint8_t controller, const PadDescription&,
                                       std::shared_ptr<FeedbackSink>) {
  calls_->push_back(fmt::format("create {} {}", slot, controller));
  return {};
}
InputResult RecordingPadDriver::reattach(std::uint8_t slot, std::uint8_t controller, std::shared_ptr<FeedbackSink>) {
  calls_->push_back(fmt::format("reattach {} {}", slot, controller));
  return {};
}
void RecordingPadDriver::release(std::uint8_t slot) { calls_->push_back(fmt::format("release {}", slot)); }
InputResult RecordingPadDriver::update(std::uint8_t slot, const PadState& s) {
  calls_->push_back(fmt::format("update {} buttons={:#x}", slot, s.buttons));
  return {};
}
InputResult RecordingPadDriver::touchpad(std::uint8_t slot, const TouchpadSample& sample) {
  calls_->push_back(fmt::format("touchpad {} action={}", slot, sample.action));
  return {};
}
InputResult RecordingPadDriver::motion(std::uint8_t slot, const SensorSample&) {
  calls_->push_back(fmt::format("motion {}", slot));
  return {};
}
InputResult RecordingPadDriver::battery(std::uint8_t slot, std::uint8_t, std::uint8_t) {
  calls_->push_back(fmt::format("battery {}", slot));
  return {};
}

InputCore log_core(std::unique_ptr<PadDriver> pads, std::shared_ptr<ScriptedProbe::Script> script, InputConfig config) {
  // The core owns its driver and probe, so a missing one is built here. A test that passes a
  // script keeps its own pointer and can change the answers after the core exists.
  if (!pads) pads = std::make_unique<LogPadDriver>();
  if (!script) script = std::make_shared<ScriptedProbe::Script>();
  return InputCore(std::move(config), std::make_unique<LogInjector>(), std::move(pads),
                   std::make_unique<ScriptedProbe>(std::move(script)));
}

void hold_key(InputCore& core, Client& c, std::uint16_t vk, std::uint8_t flags, bool extended) {
  // Both tables must use the same id, made from key and flags, so that a release finds the entry.
  // The shared entry is overwritten on a second call, while the client's list gets another
  // element.
  const std::uint32_t id = key_id(vk, flags);
  core.held_keys[id] = HeldKey{true, extended};
  c.keys.emplace_back(id, extended);
}

std::string key_line(std::uint16_t vk, bool down, std::uint8_t flags, bool extended) {
  // Doubled braces are fmt's escape for literal ones, and the key prints in decimal: 'A' gives
  // "vk: 65".
  return fmt::format("info inject key KeyStroke {{ vk: {}, down: {}, flags: {}, extended: {} }}", vk, down, flags,
                     extended);
}

}  // namespace brindlet_input::test_support
