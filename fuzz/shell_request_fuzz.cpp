// The hand-over request line, over any bytes a local program may send: never a
// crash; a line that reads gives texts that are written back as a line reading
// the same; nothing longer than the limit is taken.
#include "brindlet_shell/app/instance.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::app;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto args = read_request(line);
  if (!args) return 0;
  std::size_t carried = 0;
  for (const auto& arg : *args) carried += arg.size();
  if (carried > max_request_bytes) std::abort();
  const std::string again = request_line(*args);
  if (again.back() != '\n' || read_request(again) != args) std::abort();
  return 0;
}
