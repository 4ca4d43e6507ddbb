// The update folder's records over any text a file can hold: never a crash,
// and every record that reads at all reads the same once written back in the
// pretty form.
#include "brindlet_update/files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto last = parse_last(text); last && parse_last(last_text(*last)) != last) std::abort();
  if (const auto staged = parse_staged(text); staged && parse_staged(staged_text(*staged)) != staged) std::abort();
  if (const auto plan = parse_plan(text)) {
    // Texts read from JSON are UTF-8, so the plan can always be written back.
    const auto again = plan_text(*plan);
    if (!again || parse_plan(*again) != plan) std::abort();
  }
  return 0;
}
