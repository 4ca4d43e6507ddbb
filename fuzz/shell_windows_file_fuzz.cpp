// windows.json as the shell reads it, over any bytes (any local program of the
// user can write it): never a crash, and what reads is written back to a text
// that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_shell/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::memory;
  auto frames = read_frames(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frames) return 0;
  if (read_frames(render(*frames)) != frames) std::abort();
  for (const auto& [key, frame] : *frames) (void)on_a_display(frame, {{0, 0, 1920, 1080}});
  return 0;
}
