// The log mode (`--input log`): an injector that posts nothing and writes one
// information line per call instead (target "input"), and a pad driver that
// makes no pads. A test mode: its lines show what viewers type, so no other
// mode writes typed text or key codes above debug level.
#pragma once

#include <string>

#include "brindlet_input/events.hpp"
#include "brindlet_input/injector.hpp"

namespace brindlet_input {

/// Writes "inject key {}", "inject text {}", "inject mouse_move {} {}",
/// "inject mouse_absolute {} {}", "inject mouse_button {} {}", "inject scroll
/// {}", "inject hscroll {}", "inject touch {} {}" or "inject pen {} {}" per
/// call, with the values in the structure notation (`notation`), and
/// succeeds. Regions are not written; `forget_client` writes nothing. A typed
/// control or line-breaking character is written escaped ("\u{a}"), so that
/// a viewer cannot forge log lines.
class LogInjector : public Injector {
 public:
  InputResult key(const KeyStroke& stroke) override;
  InputResult text(std::uint32_t scalar) override;
  InputResult mouse_move(const std::optional<RegionPair>& region, std::int32_t dx, std::int32_t dy) override;
  InputResult mouse_absolute(const RegionPair& region, float x, float y) override;
  InputResult mouse_button(PointerButton button, bool down) override;
  InputResult scroll(std::int32_t amount) override;
  InputResult hscroll(std::int32_t amount) override;
  InputResult touch(std::uint64_t client, const ContactAction& contact) override;
  InputResult pen(std::uint64_t client, const PenEvent& pen) override;
  void forget_client(std::uint64_t) override {}
};

/// The log mode's pad driver: `create` fails with "no virtual pad driver",
/// `reattach` with the slot not attached, everything else does nothing.
class LogPadDriver final : public PadDriver {
 public:
  InputResult create(std::uint8_t slot, std::uint8_t controller, const PadDescription& description,
                     std::shared_ptr<FeedbackSink> sink) override;
  InputResult reattach(std::uint8_t slot, std::uint8_t controller, std::shared_ptr<FeedbackSink> sink) override;
  void release(std::uint8_t) override {}
  InputResult update(std::uint8_t, const PadState&) override { return {}; }
  InputResult touchpad(std::uint8_t, const TouchpadSample&) override { return {}; }
  InputResult motion(std::uint8_t, const SensorSample&) override { return {}; }
  InputResult battery(std::uint8_t, std::uint8_t, std::uint8_t) override { return {}; }
};

/// Values in the structure notation of log lines: a structure as its type
/// name and its fields in braces ("KeyStroke { vk: 65, down: true, flags: 0,
/// extended: false }"), a variant with a value as its name and the value in
/// parentheses, a variant with fields like a structure, enumerations by name,
/// numbers in decimal (floats always with a fraction or exponent), booleans as
/// true or false.
std::string notation(const KeyStroke& k);
std::string notation(const Viewport& v);
std::string notation(const ContactPlacement& p);
std::string notation(const ContactAction& a);
std::string notation(const PenToolState& s);
std::string notation(const PenEvent& e);
std::string_view name(PointerButton b);
std::string_view name(PenTool t);
std::string_view name(PenTransition t);
std::string_view name(PenButton b);

}  // namespace brindlet_input
