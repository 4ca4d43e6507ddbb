// Door numbers: before the program binds its doors, a host that replaces
// another waits (up to 15 s) until the numbers it needs are free, and says in
// the log what it waits for.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::doors {

/// One door number about to be bound.
struct DoorNumber {
  std::uint16_t kind = 1;  // 0 = TCP, anything else = UDP
  std::uint16_t number = 0;

  /// "UDP 48302" or "TCP 48300".
  std::string describe() const;
};

/// Whether `port` is free on `address`: binds a UDP socket (`udp`) or a TCP
/// listener (address reuse on, backlog 128) and closes it at once. Only
/// "address in use" counts as held; success and every other failure (no
/// permission included) count as free.
bool port_is_free(const boost::asio::ip::address& address, bool udp, std::uint16_t port);

/// Timing of the wait; the defaults are the host's (15 s, tests every 25 ms).
struct WaitTiming {
  std::chrono::milliseconds limit{15'000};
  std::chrono::milliseconds step{25};
};

/// Returns when every number is free or the limit has passed. Logs nothing when
/// all are free at once; otherwise one warning when the wait begins and either
/// an info line when they come free or a warning when it gives up (target
/// "brindlet_app_host::doors").
void wait_until_free(const boost::asio::ip::address& address, const std::vector<DoorNumber>& numbers,
                     WaitTiming timing = {});

/// "native door: {e}".
std::string native_door_error(std::string_view error);

}  // namespace brindlet_app_host::doors
