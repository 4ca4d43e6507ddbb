// The Player's reading of the host's asked.json: any bytes, never more than a
// yes or no.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlet_player/system_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brindlet_player::host_asked_accessibility(text);
  return 0;
}
