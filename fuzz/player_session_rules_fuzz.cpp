// The net thread's readers of what the host sends: the removal status, the
// pointer record, a control frame's kind and close code, a datagram's head.
// The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "brindlet_player/net/session_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = brindlet_player::net;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)net::read_removal_status(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case 1:
      (void)net::parse_pointer(rest);
      break;
    case 2:
      if (rest.size() >= 2) {
        // A control frame: kind, flags, body.
        const auto action = net::classify_control(rest[0], rest[1]);
        if (action == net::ControlAction::Close) (void)net::exit_from_close(rest.subspan(2));
        if (action == net::ControlAction::Refuse) (void)net::unknown_control_end(rest[0]);
      }
      break;
    default:
      (void)net::read_unit_head(rest);
      break;
  }
  return 0;
}
