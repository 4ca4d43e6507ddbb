// The Player's control command grammar over any line. Nothing may throw or
// crash; a parsed command carries only finite numbers; a line parses exactly
// when it parses with its white space doubled (words are what count); parsing
// is the same twice.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/control_stdin.hpp"

using namespace brindlet_player;

namespace {

void finite(float v) {
  if (!std::isfinite(v)) std::abort();
}

void check(const ControlCommand& c) {
  if (const auto* d = std::get_if<ControlCommand::MarkDown>(&c.what)) {
    finite(d->at.x);
    finite(d->at.y);
    if (d->at.pressure) finite(*d->at.pressure);
  }
  if (const auto* i = std::get_if<InputCommand>(&c.what)) {
    if (const auto* m = std::get_if<InputCommand::Mouse>(&i->what)) {
      finite(m->dx);
      finite(m->dy);
    }
    if (const auto* s = std::get_if<InputCommand::Scroll>(&i->what)) finite(s->amount);
  }
  if (const auto* w = std::get_if<WindowCommand>(&c.what)) {
    if (const auto* b = std::get_if<WindowCommand::Button>(&w->what)) {
      if (b->button < 1 || b->button > 3) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!brindlet_model::utf8::valid(bytes)) return 0;
  const std::string trimmed = ControlStdin::raw_line(bytes);
  if (trimmed.empty()) return 0;
  const auto parsed = ControlStdin::parse(trimmed);
  if (parsed) check(*parsed);
  if (ControlStdin::parse(trimmed).has_value() != parsed.has_value()) std::abort();
  std::string doubled;
  for (char c : trimmed) {
    doubled.push_back(c);
    if (c == ' ') doubled.push_back(' ');
  }
  if (ControlStdin::parse(doubled).has_value() != parsed.has_value()) std::abort();
  if (ControlStdin::fmt_bad_line(trimmed).rfind("unknown stdin command: ", 0) != 0) std::abort();
  return 0;
}
