// Where a joining peer's address lies, as the acceptor files it in a failed
// join's report and hands it to the gate.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::session {

/// The class of a peer's IP address: this computer 0, the local network 1,
/// anywhere else 2.
enum class PeerReach : std::uint8_t { this_computer = 0, lan = 1, public_net = 2 };

/// The class of `address`. IPv4: 127/8 this computer; 10/8, 172.16/12,
/// 192.168/16, 169.254/16 and 100.64/10 the local network; anything else
/// (0.0.0.0 included) public. IPv6: ::1 this computer; ::ffff:a.b.c.d as its
/// IPv4 part; fe80::/10 and fc00::/7 the local network; anything else public.
PeerReach reach_of(const boost::asio::ip::address& address) noexcept;

/// "this_computer", "lan" or "public".
std::string_view reach_word(PeerReach reach) noexcept;

/// The report path word of a join: "relay" for one over a relay leg, else the
/// word of the peer's reach.
std::string_view path_word(PeerReach reach, bool via_relay) noexcept;

/// A socket address in its usual text: "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

/// The same text as `endpoint_text`, written over `out` so that a caller that
/// keeps one string for many addresses keeps its storage too.
void write_endpoint_text(std::string& out, const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace brindlet_app_host::session
