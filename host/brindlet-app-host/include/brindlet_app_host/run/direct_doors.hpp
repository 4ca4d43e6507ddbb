// The direct-door list: every address under which this computer can be reached
// without a relay, once for the native QUIC door and once for the WebTransport
// door. Addresses come from `--advertise`, the address the doors listen on, or
// the discovery of this computer's network interfaces.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::run {

/// How a door's address is reached. `internet` is the model's own word for
/// doors it learns elsewhere; this list only ever holds `lan` and `tailscale`.
enum class DoorKind : std::uint8_t { lan, tailscale, internet };
/// "lan", "tailscale", "internet".
std::string_view door_kind_word(DoorKind kind);

/// One entry of the direct-door list.
struct DirectDoor {
  std::string host;         ///< the address, without brackets or port
  std::string cert_sha256;  ///< the door's certificate hash
  std::uint16_t port = 0;
  std::string protocol;     ///< "quic" (the native door) or "webtransport"
  DoorKind kind = DoorKind::lan;
  bool operator==(const DirectDoor&) const = default;
};

/// The address test of discovery: not 0.0.0.0, loopback, broadcast, multicast,
/// link-local, nor one of the three documentation ranges.
bool passes_address_test(const boost::asio::ip::address_v4& address);

/// 1 for private (10/8, 172.16/12, 192.168/16), 2 for the shared address space
/// (100.64/10), 3 for any other.
int address_class(const boost::asio::ip::address_v4& address);

/// One usable interface address found by discovery.
struct Candidate {
  std::size_t position = 0;  ///< index in the list handed in
  int address_class = 3;
  boost::asio::ip::address_v4 address;
  bool operator==(const Candidate&) const = default;
};

/// One interface entry: its name and IPv4 address.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address_v4 address;
};

/// The usable entries, in order: those passing the address test and, unless
/// in 100.64/10, whose lower-cased name neither starts with a virtual or
/// bridge prefix ("docker", "br-", "veth", "virbr", "vmnet", "vboxnet",
/// "bridge", "vethernet") nor contains "hyper-v", "virtualbox", "vmware",
/// "wsl" or "loopback".
std::vector<Candidate> usable_interfaces(const std::vector<InterfaceAddress>& entries);

/// The IPv4 address this computer would send from (a UDP socket connected to a
/// documentation address, which sends nothing); none on any failure, for
/// 0.0.0.0 and for loopback.
std::optional<boost::asio::ip::address_v4> primary_ipv4();

/// The interfaces that are up and running with an IPv4 address, in the system's
/// order; empty when the list cannot be read.
std::vector<InterfaceAddress> interface_addresses();

/// What the addresses are chosen from.
struct AddressSources {
  std::optional<boost::asio::ip::address> advertise;
  boost::asio::ip::address listen;
  std::optional<boost::asio::ip::address_v4> primary;
  std::vector<InterfaceAddress> interfaces;
};

/// The addresses of the list with their kinds: the advertised one alone; none
/// for loopback; the listening address itself unless unspecified; otherwise the
/// primary address (when it passes the test) and then the usable interface
/// addresses sorted by class, position and bytes, without repeats, at most 4.
std::vector<std::pair<std::string, DoorKind>> door_addresses(const AddressSources& sources);

/// The doors for the addresses: one "quic" door per address with the native
/// door's port and hash, then one "webtransport" door per address.
std::vector<DirectDoor> direct_doors(const std::vector<std::pair<std::string, DoorKind>>& addresses,
                                     std::uint16_t native_port, const std::string& native_cert,
                                     std::uint16_t wt_port, const std::string& wt_cert);

/// The distinct host texts of `doors` in byte order, as {"a", "b"}.
std::string door_hosts_text(const std::vector<DirectDoor>& doors);

/// The rendezvous's step: when `next` differs from `stored` (length, or any
/// entry's host, hash, port, protocol or kind) it replaces it and gives the
/// line "rendezvous doors now {hosts}"; an equal list changes nothing.
std::optional<std::string> rendezvous_change(std::vector<DirectDoor>& stored, std::vector<DirectDoor> next);

}  // namespace brindlet_app_host::run
