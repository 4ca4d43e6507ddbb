// The STUN network check.
#include "brindlet_net/netcheck.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace brindlet_net::netcheck {

namespace {

using Clock = std::chrono::steady_clock;

// Sends STUN Binding requests from one UDP socket per address family and turns the answers into
// one of five verdicts. run() makes a result for each family and server, keeps a pending request
// that points to it by index, and polls until all pending requests are answered or time is up.
// send_requests and read_response are the two ends of the exchange, tied together by the
// transaction id. conclude() needs only the results and no network. All servers of a family must
// be asked from the same socket, because comparing their mapped ports says something about the
// network only when the local port is the same.
constexpr std::string_view verdict_direct =
    "Direct connections likely. Guests on most networks connect straight to this PC.";
constexpr std::string_view verdict_ipv6 =
    "Direct connections likely over IPv6. Guests without IPv6 may need a relay.";
constexpr std::string_view verdict_port_changing =
    "May need relay. This network changes the port for every destination, so guests behind similar networks "
    "can't connect directly.";
constexpr std::string_view verdict_one =
    "Probably direct, but only one STUN server answered, so this is not certain.";
constexpr std::string_view verdict_none =
    "May need relay. No STUN server answered: outgoing UDP may be blocked, or no STUN server is set.";

// Reads byte by byte, so neither the host's byte order nor alignment matters. The caller must have
// checked that the bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // Widened before shifting, because a first byte of 0x80 or more shifted by 24 as an int would
  // run into the sign bit.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The result is a view into the caller's text, and is empty when there is nothing but white space.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A port: decimal digits with an optional leading "+", 1 to 65535. Leading
// zeros are allowed in any number ("000080" is 80); a value too large for
// `unsigned` is refused by from_chars itself.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Only one sign is dropped. from_chars takes no "+" itself, so "++80" is refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must be the end of the text, otherwise "80x" would pass as 80.
  if (ec != std::errc{} || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string label_of(const StunServer& s) {
  // parse_servers lets a colon into a host only for an IPv6 literal. The brackets keep the port
  // readable, as in "stun:[2001:db8::1]:3478".
  const bool v6 = s.host.find(':') != std::string::npos;
  return fmt::format("{}:{}{}{}:{}", s.tls ? "stuns" : "stun", v6 ? "[" : "", s.host, v6 ? "]" : "", s.port);
}

// Each request gets its own random id, which is how read_response tells the answers of several
// servers on one socket apart.
TransactionId new_transaction_id() {
  TransactionId id{};
  if (getentropy(id.data(), id.size()) != 0) {
    std::random_device rd;
    for (auto& b : id) b = static_cast<std::uint8_t>(rd());
  }
  return id;
}

// Gives a bound socket that the caller must close, or -1. It has to be non-blocking, since run()
// reads until recv reports nothing left and must still keep its deadline.
int open_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    // Keeps IPv4 traffic off this socket, so that each socket serves one family.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The port stays 0, so the system picks a free one. Binding here fixes that port before the
    // first request goes out.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first address of `family` for host:port, if any.
bool resolve(const StunServer& s, int family, PendingRequest& out) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(s.port);
  if (::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The size check protects the copy into the 28-byte buffer, which is just large enough for a
    // sockaddr_in6.
    if (ai->ai_family == family && ai->ai_addrlen <= out.address.size()) {
      // Copied out because the list is freed before returning.
      std::memcpy(out.address.data(), ai->ai_addr, ai->ai_addrlen);
      out.address_len = static_cast<std::uint32_t>(ai->ai_addrlen);
      found = true;
      break;
    }
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

std::string MappedAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
  }
  ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

std::optional<StunServer> parse_servers(std::string_view entry) {
  entry = trim(entry);
  StunServer out;
  if (entry.starts_with("stuns:")) {
    out.tls = true;
    out.port = 5349;
    entry.remove_prefix(6);
  } else if (entry.starts_with("stun:")) {
    out.port = 3478;
    entry.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (entry.empty()) return std::nullopt;
  // The entry is a bare host and port, so anything resembling a path, a query or a user name is
  // refused.
  if (entry.find_first_of(" /?@") != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:5000" the bracket closes at index 4, so three characters from index 1 give "::1".
    // The copy also supplies the terminating zero that inet_pton needs.
    const std::string host(entry.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    out.host = host;
    const auto after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto colon = entry.find(':');
    // Without a colon, colon is npos and the whole entry becomes the host.
    std::string_view host = entry.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = entry.substr(colon + 1);
      // A second colon means an IPv6 literal without brackets, where the port could not be told
      // from the address.
      if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    out.host = std::string(host);
  }
  // With no port given, as in "stun:example.org", the default set with the scheme stays.
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
  }
  return out;
}

std::vector<StunServer> builtin_servers() {
  std::vector<StunServer> out;
  for (auto entry : {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478", "stun:stun1.l.google.com:19302"}) {
    // Dereferenced without a check, so every entry in this list must be one that parse_servers
    // accepts.
    out.push_back(*parse_servers(entry));
  }
  return out;
}

std::array<std::uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, 20> m{};
  m[0] = 0x00;
  m[1] = 0x01;  // Binding request
  m[2] = m[3] = 0;  // no attributes
  // The magic cookie in network byte order, followed by the id in bytes 8 to 19.
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

std::optional<MappedAddress> read_response(std::span<const std::uint8_t> d, const TransactionId& id) {
  if (d.size() < 20) return std::nullopt;
  if (be16(d.data()) != binding_success_type || be32(d.data() + 4) != magic_cookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  // Trusts neither length alone: a 32-byte datagram that declares 100 bytes of attributes is read
  // to byte 32, and bytes after the declared length are ignored.
  const std::size_t end = std::min<std::size_t>(d.size(), 20 + std::size_t{be16(d.data() + 2)});
  std::optional<MappedAddress> plain;
  for (std::size_t at = 20; at + 4 <= end;) {
    const std::uint16_t type = be16(d.data() + at);
    const std::size_t len = be16(d.data() + at + 2);
    const std::size_t value_at = at + 4;
    // An attribute running past the end stops the reading, but a plain address found before it is
    // still returned.
    if (value_at + len > end) break;
    const std::uint8_t* v = d.data() + value_at;
    if (type == attr_xor_mapped_address || type == attr_mapped_address) {
      const bool xored = type == attr_xor_mapped_address;
      std::optional<MappedAddress> got;
      // The value is one unused byte, the family (1 for IPv4, 2 for IPv6), two bytes of port and
      // the address. That makes 8 bytes for IPv4 and 20 for IPv6.
      if (len >= 8 && v[1] == 1) {
        MappedAddress m;
        m.port = be16(v + 2);
        std::copy(v + 4, v + 8, m.ip.begin());
        if (xored) {
          // The port is masked with the upper half of the cookie: 0xA147 on the wire becomes
          // 0x8055, port 32853.
          m.port ^= 0x2112;
          // Bytes 4 to 7 of the datagram are the cookie, already checked above.
          for (int i = 0; i < 4; ++i) m.ip[i] ^= d[4 + i];
        }
        got = m;
      } else if (len >= 20 && v[1] == 2) {
        MappedAddress m;
        m.ipv6 = true;
        m.port = be16(v + 2);
        std::copy(v + 4, v + 20, m.ip.begin());
        if (xored) {
          m.port ^= 0x2112;
          // The cookie followed by the transaction id.
          for (int i = 0; i < 16; ++i) m.ip[i] ^= d[4 + i];
        }
        got = m;
      }
      // The XOR form wins at once, while a plain address is only remembered, since an XOR one may
      // still follow.
      if (got && xored) return got;
      if (got && !plain) plain = got;
    }
    // Attributes are padded to a multiple of 4, and the length does not count the padding: a
    // length of 5 moves on by 8.
    at = value_at + ((len + 3) & ~std::size_t{3});
  }
  return plain;
}

void send_requests(const Sockets& sockets, std::vector<ProbeResult>& results, std::vector<PendingRequest>& pending) {
  for (auto& req : pending) {
    auto& result = results[req.result];
    // Makes a second call resend only what is still unanswered. The id stays the same, so a late
    // answer to the first sending still matches.
    if (result.mapped) continue;
    const int fd = result.ipv6 ? sockets.v6 : sockets.v4;
    const auto msg = binding_request(req.id);
    const auto sent = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(req.address.data()),
                               req.address_len);
    if (sent != static_cast<ssize_t>(msg.size())) {
      result.message = result.ipv6 ? "This PC has no IPv6 route to the internet" : "Could not send";
      continue;
    }
    if (!req.first_sent) req.first_sent = Clock::now();
  }
}

std::vector<ProbeResult> run(const std::vector<StunServer>& servers, const RunOptions& options) {
  Sockets sockets{open_socket(AF_INET), open_socket(AF_INET6)};
  std::vector<ProbeResult> results;
  std::vector<PendingRequest> pending;
  for (const bool v6 : {false, true}) {
    const int fd = v6 ? sockets.v6 : sockets.v4;
    for (const auto& server : servers) {
      ProbeResult r;
      r.label = label_of(server);
      r.ipv6 = v6;
      PendingRequest req;
      if (fd < 0) {
        r.message = "No free port in the viewer's UDP range for this address family";
      } else if (server.tls) {
        r.message = "STUN over TLS is not tested";
      } else if (!resolve(server, v6 ? AF_INET6 : AF_INET, req)) {
        r.message = v6 ? "No IPv6 address for this server" : "Could not resolve this server";
      } else {
        // This is the index the result gets when it is pushed below, so one push must follow on
        // every path. An index stays valid when the vector grows, where a pointer would not.
        req.result = results.size();
        req.id = new_transaction_id();
        pending.push_back(req);
      }
      results.push_back(std::move(r));
    }
  }

  const auto start = Clock::now();
  send_requests(sockets, results, pending);
  bool resent = false;
  std::array<std::uint8_t, 1500> buf;
  while (true) {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= options.total) break;
    if (elapsed >= options.resend_after && !resent) {
      send_requests(sockets, results, pending);
      resent = true;
    }
    bool arrived = false;
    for (const bool v6 : {false, true}) {
      const int fd = v6 ? sockets.v6 : sockets.v4;
      if (fd < 0) continue;
      // Bounded: at most a few hundred datagrams per pass.
      for (int i = 0; i < 256; ++i) {
        // A negative result normally means the queue is empty. An empty datagram gives 0 and is
        // then refused by read_response for its length.
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        arrived = true;
        const std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
        for (auto& req : pending) {
          auto& result = results[req.result];
          // Skipping answered results means a duplicate answer changes neither the address nor the
          // time.
          if (result.mapped || result.ipv6 != v6) continue;
          auto mapped = read_response(d, req.id);
          if (!mapped) continue;
          result.mapped = mapped;
          // An earlier send may have failed and left a message, which no longer applies.
          result.message.clear();
          // Measured from the first sending even after a resend: sent at 0 ms, resent at 1000 ms
          // and answered at 1030 ms gives 1030.
          const auto sent_at = req.first_sent.value_or(start);
          result.rtt_ms = static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count());
          break;
        }
      }
    }
    // True for an empty list as well, so when no request could be made the loop ends in its first
    // pass and does not wait out the time.
    const bool all = std::all_of(pending.begin(), pending.end(),
                                 [&](const PendingRequest& r) { return results[r.result].mapped.has_value(); });
    if (all) break;
    // Sleeps only when nothing came in, which avoids a busy loop without delaying datagrams that
    // are already queued.
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& r : results) {
    // Fills in only where no earlier reason, such as a failed lookup or send, was recorded.
    if (!r.mapped && r.message.empty()) r.message = "No answer";
  }
  if (sockets.v4 >= 0) ::close(sockets.v4);
  if (sockets.v6 >= 0) ::close(sockets.v6);
  return results;
}

NetReport conclude(std::vector<ProbeResult> results) {
  NetReport report;
  // Counts answers, not distinct addresses: two servers that saw the same address make 2, which is
  // what the direct verdict needs.
  std::size_t c4 = 0;
  std::optional<MappedAddress> first_v4;
  bool v4_equal = true;
  for (const auto& r : results) {
    if (!r.mapped) continue;
    auto& list = r.mapped->ipv6 ? report.mapped_v6 : report.mapped_v4;
    const auto text = r.mapped->text();
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    if (!r.ipv6) {
      ++c4;
      if (!first_v4) {
        first_v4 = r.mapped;
      } else if (!(*first_v4 == *r.mapped)) {
        v4_equal = false;
      }
    }
  }
  std::vector<std::string> v6_seen;
  for (const auto& r : results) {
    if (r.ipv6 && r.mapped) {
      const auto text = r.mapped->text();
      if (std::find(v6_seen.begin(), v6_seen.end(), text) == v6_seen.end()) v6_seen.push_back(text);
    }
  }
  const std::size_t c6 = v6_seen.size();
  // The order of the tests decides. Two IPv4 answers with ports 40000 and 40001 give the
  // port-changing verdict, but a single IPv6 answer beside them gives the IPv6 verdict instead.
  // Two equal IPv4 answers win over both.
  if (c4 >= 2 && v4_equal) {
    report.verdict = verdict_direct;
    report.direct_likely = true;
  } else if (c6 >= 1) {
    report.verdict = verdict_ipv6;
    report.direct_likely = true;
  } else if (c4 >= 2) {
    report.verdict = verdict_port_changing;
  } else if (c4 == 1) {
    report.verdict = verdict_one;
    report.direct_likely = true;
  } else {
    report.verdict = verdict_none;
  }
  // Moved last, because both loops above still read the results.
  report.results = std::move(results);
  return report;
}

}  // namespace brindlet_net::netcheck
