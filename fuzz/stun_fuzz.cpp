// Feeds one input to the STUN server-entry reader and, with the first 12 bytes as
// the transaction id, to the Binding response reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_net/netcheck.hpp"

namespace nc = brindlet_net::netcheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto server = nc::parse_servers(text)) {
    if (server->host.empty() || server->port == 0) std::abort();
  }
  if (size >= 12) {
    nc::TransactionId id;
    std::copy(data, data + 12, id.begin());
    const std::span<const std::uint8_t> rest(data + 12, size - 12);
    if (auto mapped = nc::read_response(rest, id)) {
      if (rest.size() < 20) std::abort();
      (void)mapped->text();
    }
  }
  return 0;
}
