/*
 * Works out the addresses and ports under which this host can be reached directly, and turns them
 * into a list of doors. Interface addresses are filtered by range and name, ranked and cut to a
 * few; each one chosen then gives a QUIC and a WebTransport door. A stored list is replaced only
 * when the new one differs, and that yields a log line.
 */
#include "brindlet_app_host/run/direct_doors.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

namespace brindlet_app_host::run {

namespace {

// Zero bits need their own case because shifting a 32-bit value by 32 is undefined. For 10 bits
// the mask is 0xffc00000.
bool in_range(std::uint32_t a, std::uint32_t base, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (base & mask);
}

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

bool shared_space(const boost::asio::ip::address_v4& address) {
  return in_range(address.to_uint(), ip(100, 64, 0, 0), 10);
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string_view door_kind_word(DoorKind kind) {
  switch (kind) {
    case DoorKind::lan: return "lan";
    case DoorKind::tailscale: return "tailscale";
    case DoorKind::internet: return "internet";
  }
  return "lan";
}

// Refuses addresses another computer could not use to reach this one: zero, loopback, broadcast,
// multicast, link-local and the three documentation ranges.
bool passes_address_test(const boost::asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  return a != 0 && !in_range(a, ip(127, 0, 0, 0), 8) && a != 0xffffffffu && !in_range(a, ip(224, 0, 0, 0), 4) &&
         !in_range(a, ip(169, 254, 0, 0), 16) && !in_range(a, ip(192, 0, 2, 0), 24) &&
         !in_range(a, ip(198, 51, 100, 0), 24) && !in_range(a, ip(203, 0, 113, 0), 24);
}

int address_class(const boost::asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  if (in_range(a, ip(10, 0, 0, 0), 8) || in_range(a, ip(172, 16, 0, 0), 12) || in_range(a, ip(192, 168, 0, 0), 16)) {
    return 1;
  }
  return shared_space(address) ? 2 : 3;
}

std::vector<Candidate> usable_interfaces(const std::vector<InterfaceAddress>& entries) {
  static constexpr std::array<std::string_view, 8> prefixes = {"docker", "br-",     "veth",   "virbr",
                                                               "vmnet",  "vboxnet", "bridge", "vethernet"};
  static constexpr std::array<std::string_view, 5> parts = {"hyper-v", "virtualbox", "vmware", "wsl", "loopback"};
  std::vector<Candidate> out;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const auto& entry = entries[position];
    if (!passes_address_test(entry.address)) continue;
    // Shared-space addresses skip the name filter, so a tunnel interface is kept whatever it is
    // called.
    if (!shared_space(entry.address)) {
      const std::string name = lower_ascii(entry.name);
      // Prefixes must start the name and parts may stand anywhere, both after lowering: "br-12ab"
      // and "My VMware Net" are dropped, while "br0" stays.
      const bool virtual_name =
          std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return name.starts_with(p); }) ||
          std::any_of(parts.begin(), parts.end(), [&](auto p) { return name.find(p) != std::string::npos; });
      if (virtual_name) continue;
    }
    // The position is the index in the unfiltered input, so the system's own order survives as a
    // tie-breaker.
    out.push_back(Candidate{position, address_class(entry.address), entry.address});
  }
  return out;
}

// Asks the kernel which source address it would use for outside traffic. Connecting a UDP socket
// sends no packet; it only picks a route, so the target need not exist. Without a route the
// connect fails and there is no result.
std::optional<boost::asio::ip::address_v4> primary_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<boost::asio::ip::address_v4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(ip(192, 0, 2, 1));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    const boost::asio::ip::address_v4 address(ntohl(local.sin_addr.s_addr));
    if (address.to_uint() != 0 && !address.is_loopback()) out = address;
  }
  ::close(fd);
  return out;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // Names are shown as text only; the filters look at ASCII letters, so bytes
    // that are not UTF-8 cannot make a name pass.
    out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "",
                                   boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

// The sources rank strictly: an advertised address stands alone, a loopback listener has no doors,
// a specific listen address is the only one, and just a wildcard listener looks at the interfaces.
std::vector<std::pair<std::string, DoorKind>> door_addresses(const AddressSources& sources) {
  std::vector<std::pair<std::string, DoorKind>> out;
  auto kind_of = [](const boost::asio::ip::address& a) {
    return a.is_v4() && shared_space(a.to_v4()) ? DoorKind::tailscale : DoorKind::lan;
  };
  if (sources.advertise) {
    out.emplace_back(sources.advertise->to_string(), kind_of(*sources.advertise));
    return out;
  }
  const auto& listen = sources.listen;
  if (listen.is_loopback()) return out;
  if (!listen.is_unspecified()) {
    out.emplace_back(listen.to_string(), DoorKind::lan);
    return out;
  }
  std::vector<boost::asio::ip::address_v4> chosen;
  // The primary address goes in first, ahead of the sorted candidates whatever its class, so the
  // cut to four below cannot drop it.
  if (sources.primary && passes_address_test(*sources.primary)) chosen.push_back(*sources.primary);
  auto candidates = usable_interfaces(sources.interfaces);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.address_class != b.address_class) return a.address_class < b.address_class;
    if (a.position != b.position) return a.position < b.position;
    return a.address.to_bytes() < b.address.to_bytes();
  });
  for (const auto& c : candidates) {
    // The primary address can turn up among the interfaces too, and must not take two places.
    if (std::find(chosen.begin(), chosen.end(), c.address) == chosen.end()) chosen.push_back(c.address);
  }
  // With a primary and five other addresses, the primary and the best three remain.
  if (chosen.size() > 4) chosen.resize(4);
  for (const auto& a : chosen) out.emplace_back(a.to_string(), kind_of(a));
  return out;
}

// Lists all QUIC doors before the WebTransport ones, each group in address order: two addresses
// give four doors. Each kind has its own port and certificate.
std::vector<DirectDoor> direct_doors(const std::vector<std::pair<std::string, DoorKind>>& addresses,
                                     std::uint16_t native_port, const std::string& native_cert,
                                     std::uint16_t wt_port, const std::string& wt_cert) {
  std::vector<DirectDoor> out;
  for (const auto& [host, kind] : addresses) out.push_back(DirectDoor{host, native_cert, native_port, "quic", kind});
  for (const auto& [host, kind] : addresses) out.push_back(DirectDoor{host, wt_cert, wt_port, "webtransport", kind});
  return out;
}

std::string door_hosts_text(const std::vector<DirectDoor>& doors) {
  std::set<std::string> hosts;
  for (const auto& d : doors) hosts.insert(d.host);
  std::string out = "{";
  bool first = true;
  for (const auto& h : hosts) {
    if (!first) out += ", ";
    first = false;
    out += '"' + h + '"';
  }
  return out + "}";
}

std::optional<std::string> rendezvous_change(std::vector<DirectDoor>& stored, std::vector<DirectDoor> next) {
  // The comparison covers whole doors and their order, so a new port or certificate also counts as
  // a change, even though the line names only hosts.
  if (next == stored) return std::nullopt;
  // Built before `next` is moved from on the following step.
  std::string line = "rendezvous doors now " + door_hosts_text(next);
  stored = std::move(next);
  return line;
}

}  // namespace brindlet_app_host::run
