/*
 * Finds out whether port numbers can be bound on an address and, where they cannot, holds the
 * calling thread until they can or a time limit passes. Each round of wait_until_free asks
 * port_is_free about every number afresh, so a number that was free in one round can count as held
 * in the next. The outcome goes only to the log: the wait returns nothing, and a caller that goes
 * on to bind must still handle a failure.
 */
#include "brindlet_app_host/doors.hpp"

#include "brindlet_app_host/log.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brindlet_app_host::doors {

namespace {
constexpr std::string_view log_target = "brindlet_app_host::doors";
}

std::string DoorNumber::describe() const {
  return fmt::format("{} {}", kind == 0 ? "TCP" : "UDP", number);
}

// Binds a real socket and closes it again, so the answer describes that moment only and reserves
// nothing.
bool port_is_free(const boost::asio::ip::address& address, bool udp, std::uint16_t port) {
  const std::uint16_t kind = udp ? 1 : 0;
  const std::uint16_t number = port;
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family;
  if (address.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(number);
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(number);
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  }
  int fd = ::socket(family, (kind == 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  // Only EADDRINUSE counts as held. A socket that cannot be made, or a bind refused for another
  // reason such as EACCES, reports the number as free, so wait_until_free does not wait on it.
  if (fd < 0) return true;
  if (kind == 0) {
    // The doors' own TCP listener reuses addresses, so must the test.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  bool in_use = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    in_use = errno == EADDRINUSE;
  } else if (kind == 0 && ::listen(fd, 128) != 0) {
    // With address reuse on, a TCP bind can succeed beside another bound socket and the conflict
    // show only at listen, so the probe has to listen too.
    in_use = errno == EADDRINUSE;
  }
  ::close(fd);
  return !in_use;
}

void wait_until_free(const boost::asio::ip::address& address, const std::vector<DoorNumber>& numbers,
                     WaitTiming timing) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count();
  for (bool first = true;; first = false) {
    std::vector<DoorNumber> held;
    for (const auto& n : numbers) {
      if (!port_is_free(address, n.kind != 0, n.number)) held.push_back(n);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (held.empty()) {
      if (!first) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        log::info(log_target, fmt::format("the door numbers are free {} ms later", ms));
      }
      return;
    }
    // Later rounds are silent until something changes. With a limit of 10 s and a step of 1 s, the
    // holders are logged at 0 s, the rounds after that just sleep, and the first round at or past
    // 10 s logs them again and gives up.
    if (!first && elapsed < timing.limit) {
      std::this_thread::sleep_for(timing.step);
      continue;
    }
    std::string list;
    for (const auto& n : held) {
      if (!list.empty()) list += ", ";
      list += n.describe() + " by an unknown process";
    }
    // This also covers the first round: with a limit of zero, held numbers give this warning at
    // once and there is no sleep.
    if (elapsed >= timing.limit) {
      log::warn(log_target, fmt::format("the door numbers are still held after {} s: {}",
                                        limit_s, list));
      return;
    }
    log::warn(log_target,
              fmt::format("the door numbers are held: {} (the host this one replaces, ending?); "
                          "waiting up to {} s",
                          list, limit_s));
    std::this_thread::sleep_for(timing.step);
  }
}

std::string native_door_error(std::string_view error) {
  return fmt::format("native door: {}", error);
}

}  // namespace brindlet_app_host::doors
