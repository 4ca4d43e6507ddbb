// The keyboard-as-gamepad map's text reader, over any text, and the pad state
// that the map makes of keys: each warning names its item, targets stay in
// range, and the state stays within a pad's values whatever is pressed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_input/config.hpp"

using namespace brindlet_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = KbmMap::parse(text);
  for (const std::string& w : parsed.warnings) {
    if (!w.starts_with("ignoring '") && !w.starts_with("'")) std::abort();
  }
  bool mapped = false;
  for (PadTarget t : parsed.map.targets) {
    if (static_cast<std::size_t>(t) > pad_target_count) std::abort();
    mapped = mapped || t != PadTarget::None;
  }
  if (mapped && text.find('=') == std::string_view::npos) std::abort();

  // The same bytes as key presses and releases on that map.
  KbmKeys keys(parsed.map);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const bool down = (data[i] & 1) != 0;
    auto state = keys.key(data[i + 1], down);
    if (state && *state != keys.last()) std::abort();
    const PadState& s = keys.last();
    for (std::int16_t v : {s.left_x, s.left_y, s.right_x, s.right_y}) {
      if (v == -32768) std::abort();  // full travel is ±32767
    }
    if ((s.left_trigger != 0 && s.left_trigger != 255) || (s.right_trigger != 0 && s.right_trigger != 255)) {
      std::abort();
    }
  }
  return 0;
}
