// The let-go hint counter as `control-hints.json` holds it: any text either
// reads as a day and a count whose own rendering reads back the same, or as
// nothing; taking a hint never counts past three on one day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlet_player/input/capture.hpp"

using namespace brindlet_player;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto count = parse_hint_count(text);
  if (!count) return 0;
  const std::string again = "[" + std::to_string(count->day) + "," + std::to_string(count->count) + "]";
  if (parse_hint_count(again) != count) std::abort();
  HintCount next = *count;
  const bool shown = take_hint(next, count->day);
  if (shown && next.count > 3) std::abort();
  if (!shown && next != *count) std::abort();
  return 0;
}
