/*
 * Turns input requests into log lines: a LogInjector call formats its arguments, and `line` writes
 * the text at info level to the `inject_target` logger and reports success. The notation functions
 * nest: a touch or pen value is a variant whose alternative picks the wording, and a placement or
 * tool state includes its viewport. Numbers and typed characters go through `real` and `typed`,
 * which keep the output unambiguous and on one line. The pad driver has no such log form and
 * answers with errors.
 */
#include "brindlet_input/log_injector.hpp"

#include <fmt/format.h>

#include "brindlet_input/log.hpp"

namespace brindlet_input {

namespace {

// A float as the notation writes it: shortest round-trip digits, with a
// fraction even when whole, so that it never reads as an integer.
std::string real(float v) {
  std::string s = fmt::format("{}", v);
  // 2 is formatted as "2" and becomes "2.0". 0.5 has its point and 1e+20 its e, while inf and nan
  // are caught by the letters i and n, so none of them gains a suffix.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

// A typed character as the log line shows it: itself when printable; a
// control or line-breaking character as "\u{..}", so that what a viewer types
// can never start a forged line of its own; a value that is no scalar as U+FFFD.
std::string typed(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return fmt::format("\\u{{{:x}}}", c);
  // The replacement comes before the encoding, so the branches below see only scalars, and the
  // four-byte form never gets a value too large for its lead byte.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // 0x20AC gives 0xE2 0x82 0xAC: the top four bits are 2, the middle six are 2 and the low six
    // are 0x2C, each added to its marker.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

InputResult line(std::string message) {
  // The message is passed alone, not as a format string with arguments, so spdlog writes it as it
  // stands and the braces of the notation are not taken for fields.
  log::to(inject_target)->info(message);
  return {};
}

}  // namespace

std::string_view name(PointerButton b) {
  switch (b) {
    case PointerButton::Left: return "Left";
    case PointerButton::Middle: return "Middle";
    case PointerButton::Right: return "Right";
    case PointerButton::X1: return "X1";
    case PointerButton::X2: return "X2";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default in the switch, compilers can still warn when a new enumerator lacks a case.
  return "?";
}
std::string_view name(PenTool t) {
  switch (t) {
    case PenTool::Unchanged: return "Unchanged";
    case PenTool::Pen: return "Pen";
    case PenTool::Eraser: return "Eraser";
  }
  return "?";
}
std::string_view name(PenTransition t) {
  switch (t) {
    case PenTransition::Update: return "Update";
    case PenTransition::Release: return "Release";
    case PenTransition::Cancel: return "Cancel";
    case PenTransition::Leave: return "Leave";
  }
  return "?";
}
std::string_view name(PenButton b) {
  switch (b) {
    case PenButton::Primary: return "Primary";
    case PenButton::Secondary: return "Secondary";
    case PenButton::Tertiary: return "Tertiary";
  }
  return "?";
}

std::string notation(const KeyStroke& k) {
  // The fields are printed in another order than the aggregate takes them: flags come before down
  // when a KeyStroke is built.
  return fmt::format("KeyStroke {{ vk: {}, down: {}, flags: {}, extended: {} }}", k.vk, k.down, k.flags, k.extended);
}

std::string notation(const Viewport& v) {
  return fmt::format("Viewport {{ x: {}, y: {}, width: {}, height: {} }}", v.x, v.y, v.width, v.height);
}

std::string notation(const ContactPlacement& p) {
  return fmt::format(
      "ContactPlacement {{ id: {}, x: {}, y: {}, pressure: {}, orientation: {}, touching: {}, viewport: {}, "
      "contact_major: {}, contact_minor: {} }}",
      p.id, real(p.x), real(p.y), real(p.pressure), p.orientation, p.touching, notation(p.viewport),
      real(p.contact_major), real(p.contact_minor));
}

std::string notation(const ContactAction& a) {
  struct Write {
    std::string operator()(const ContactAction::Place& p) const { return fmt::format("Place({})", notation(p.placement)); }
    std::string operator()(const ContactAction::Release& r) const { return fmt::format("Release({})", r.id); }
    std::string operator()(const ContactAction::Cancel& c) const { return fmt::format("Cancel({})", c.id); }
    std::string operator()(const ContactAction::Leave& l) const { return fmt::format("Leave({})", l.id); }
  };
  // The visitor needs an overload for each alternative, so adding one to the variant fails to
  // compile until its text is written here.
  return std::visit(Write{}, a.what);
}

std::string notation(const PenToolState& s) {
  return fmt::format(
      "PenToolState {{ tool: {}, x: {}, y: {}, pressure: {}, distance: {}, tilt_x: {}, tilt_y: {}, transition: {}, "
      "viewport: {} }}",
      name(s.tool), real(s.x), real(s.y), real(s.pressure), real(s.distance), real(s.tilt_x), real(s.tilt_y),
      name(s.transition), notation(s.viewport));
}

std::string notation(const PenEvent& e) {
  struct Write {
    std::string operator()(const PenEvent::Tool& t) const { return fmt::format("Tool({})", notation(t.state)); }
    std::string operator()(const PenEvent::Button& b) const {
      return fmt::format("Button {{ button: {}, pressed: {} }}", name(b.button), b.pressed);
    }
  };
  return std::visit(Write{}, e.what);
}

InputResult LogInjector::key(const KeyStroke& stroke) { return line(fmt::format("inject key {}", notation(stroke))); }

InputResult LogInjector::text(std::uint32_t scalar) { return line(fmt::format("inject text {}", typed(scalar))); }

// The regions are left out of the line, so moves that differ only in their regions log the same
// text. The same holds for `mouse_absolute`.
InputResult LogInjector::mouse_move(const std::optional<RegionPair>&, std::int32_t dx, std::int32_t dy) {
  return line(fmt::format("inject mouse_move {} {}", dx, dy));
}

InputResult LogInjector::mouse_absolute(const RegionPair&, float x, float y) {
  return line(fmt::format("inject mouse_absolute {} {}", real(x), real(y)));
}

InputResult LogInjector::mouse_button(PointerButton button, bool down) {
  return line(fmt::format("inject mouse_button {} {}", name(button), down));
}

InputResult LogInjector::scroll(std::int32_t amount) { return line(fmt::format("inject scroll {}", amount)); }

InputResult LogInjector::hscroll(std::int32_t amount) { return line(fmt::format("inject hscroll {}", amount)); }

InputResult LogInjector::touch(std::uint64_t client, const ContactAction& contact) {
  return line(fmt::format("inject touch {} {}", client, notation(contact)));
}

InputResult LogInjector::pen(std::uint64_t client, const PenEvent& pen) {
  return line(fmt::format("inject pen {} {}", client, notation(pen)));
}

// Creation fails for every slot and description, so no slot is ever attached through this driver;
// that is why `reattach` can answer SlotNotAttached without looking anything up.
InputResult LogPadDriver::create(std::uint8_t, std::uint8_t, const PadDescription&, std::shared_ptr<FeedbackSink>) {
  return std::unexpected(InputError(InputError::Unavailable{"no virtual pad driver"}));
}

InputResult LogPadDriver::reattach(std::uint8_t slot, std::uint8_t, std::shared_ptr<FeedbackSink>) {
  return std::unexpected(InputError(InputError::SlotNotAttached{slot}));
}

}  // namespace brindlet_input
