// The network check: asks a few public STUN servers, over IPv4 and IPv6, from
// which public address and port this computer's UDP traffic arrives (a STUN
// Binding request), and concludes whether guests are likely to reach the
// computer directly or may need the relay.
//
// The probe is one blocking job of at most about 2 seconds with its own two UDP
// sockets; run it off the asynchronous runtime.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_net::netcheck {

// One configured STUN server.
struct StunServer {
  std::string host;        // a DNS name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;  // 3478 for "stun:", 5349 for "stuns:" unless given
  bool tls = false;        // the entry used "stuns:"

  bool operator==(const StunServer&) const = default;
};

// Reads one entry: "stun:" or "stuns:", then a host (letters, digits, "-" and
// "." with at most one ":" before a port) or "[IPv6]", then optionally ":port"
// (decimal digits with an optional leading "+", leading zeros allowed, from 1
// to 65535). White space around it is trimmed;
// nothing when the entry is not valid (the caller skips it).
std::optional<StunServer> parse_servers(std::string_view entry);

// The built-in list: three public STUN servers of two operators.
std::vector<StunServer> builtin_servers();

// A public socket address a server saw.
struct MappedAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;

  // "203.0.113.7:40000" or "[2001:db8::1]:40000".
  std::string text() const;
  bool operator==(const MappedAddress&) const = default;
};

// One result per address family and server: IPv4 results first, then IPv6,
// each in server order.
struct ProbeResult {
  std::string label;  // "stun:host:port", an IPv6 literal in brackets
  bool ipv6 = false;
  std::optional<MappedAddress> mapped;
  std::optional<std::uint32_t> rtt_ms;  // from the first sending to the answer
  std::string message;                  // why there is no mapped address; empty on success
};

// The conclusion.
struct NetReport {
  std::vector<ProbeResult> results;
  std::vector<std::string> mapped_v4;  // distinct mapped IPv4 socket addresses, first seen first
  std::vector<std::string> mapped_v6;  // the same for IPv6
  bool direct_likely = false;
  std::string verdict;  // one of the five sentences
};

// The STUN message constants.
inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::uint16_t binding_request_type = 0x0001;
inline constexpr std::uint16_t binding_success_type = 0x0101;
inline constexpr std::uint16_t attr_mapped_address = 0x0001;
inline constexpr std::uint16_t attr_xor_mapped_address = 0x0020;

using TransactionId = std::array<std::uint8_t, 12>;

// The 20-byte Binding request with `id`.
std::array<std::uint8_t, 20> binding_request(const TransactionId& id);

// Reads a datagram as the answer to the request with `id`: at least 20 bytes,
// type 0x0101, the magic cookie and the same transaction id, then a usable
// XOR-MAPPED-ADDRESS (preferred wherever it stands) or the first MAPPED-ADDRESS.
// Nothing when it does not answer that request.
std::optional<MappedAddress> read_response(std::span<const std::uint8_t> datagram, const TransactionId& id);

// A request waiting for its answer.
struct PendingRequest {
  std::size_t result = 0;     // index into the results
  std::array<std::uint8_t, 28> address{};  // a sockaddr_in or sockaddr_in6
  std::uint32_t address_len = 0;
  TransactionId id{};
  std::optional<std::chrono::steady_clock::time_point> first_sent;
};

// The probe's two sockets (-1 when absent).
struct Sockets {
  int v4 = -1;
  int v6 = -1;
};

// Sends one request for every pending request whose result has no mapped
// address yet, from the socket of its family. A failed send sets the result's
// message ("Could not send", or for IPv6 "This PC has no IPv6 route to the
// internet"). The first sending time is kept.
void send_requests(const Sockets& sockets, std::vector<ProbeResult>& results, std::vector<PendingRequest>& pending);

struct RunOptions {
  std::chrono::milliseconds total{2000};
  std::chrono::milliseconds resend_after{1000};
};

// Probes every server over IPv4 and IPv6 and gives the results. Blocks for at
// most `total` (about 2 s).
std::vector<ProbeResult> run(const std::vector<StunServer>& servers, const RunOptions& options = {});

// The verdict of the results.
NetReport conclude(std::vector<ProbeResult> results);

}  // namespace brindlet_net::netcheck
