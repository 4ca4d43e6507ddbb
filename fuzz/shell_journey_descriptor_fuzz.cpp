// The journey descriptor reader over any text: never a crash; an accepted
// descriptor has a port, a token of 32 bytes or more, and reads the same when
// written back.
#include "brindlet_shell/journey.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::journey;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journey = read_descriptor(text);
  if (!journey) return 0;
  if (journey->port == 0 || journey->token.size() < 32) std::abort();
  const nlohmann::json again{{"dir", journey->dir.string()}, {"port", journey->port},
                             {"token", journey->token}, {"host_args", journey->host_args},
                             {"players_shown", journey->players_shown}};
  std::string written;
  try {
    written = again.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // texts that are not UTF-8 cannot be written back as JSON
  }
  if (read_descriptor(written) != journey) std::abort();
  return 0;
}
