// The first line a Player prints, over any bytes: never a crash, and always
// one of the three words a launch can be decided by.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_shell/player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto outcome = brindlet_shell::player::classify_first_line(line);
  if (outcome.word != "opened" && outcome.word != "raised" && outcome.word != "failed") std::abort();
  return 0;
}
