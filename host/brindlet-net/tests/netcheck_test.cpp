// The network check: entry parsing, STUN messages, and the whole probe against
// STUN responders on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "brindlet_net/netcheck.hpp"

namespace nc = brindlet_net::netcheck;

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StunServers, ParsesEntries) {
  struct Case {
    const char* entry;
    std::optional<nc::StunServer> want;
  };
  // A port left out, or left empty after the colon, becomes 3478 for stun and 5349 for stuns. The
  // port limit applies to the value and not to the number of digits: 65535 passes behind a plus
  // sign and a run of zeros, while 65536 with similar padding is rejected, as is any spelling of
  // zero.
  const Case cases[] = {
      {"stun:stun.example.net", nc::StunServer{"stun.example.net", 3478, false}},
      {"stuns:stun.example.net", nc::StunServer{"stun.example.net", 5349, true}},
      {"  stun:a-b.example:19302 ", nc::StunServer{"a-b.example", 19302, false}},
      {"stun:host:", nc::StunServer{"host", 3478, false}},
      {"stun:host:+80", nc::StunServer{"host", 80, false}},
      {"stun:example.org:000080", nc::StunServer{"example.org", 80, false}},
      {"stun:host:+0000000000065535", nc::StunServer{"host", 65535, false}},
      {"stun:host:0000000000065536", std::nullopt},
      {"stun:host:99999999999999999999", std::nullopt},
      {"stun:host:00000", std::nullopt},
      {"stun:host:++80", std::nullopt},
      {"stun:[::1]:3478", nc::StunServer{"::1", 3478, false}},
      {"stuns:[2001:db8::1]", nc::StunServer{"2001:db8::1", 5349, true}},
      {"stun:", std::nullopt},
      {"stuns:", std::nullopt},
      {"turn:host", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:1:2", std::nullopt},
      {"stun:ho st", std::nullopt},
      {"stun:user@host", std::nullopt},
      {"stun:host/path", std::nullopt},
      {"stun:host?x", std::nullopt},
      {"stun:[::1", std::nullopt},
      {"stun:[not-v6]:3478", std::nullopt},
      {"stun:[::1]x", std::nullopt},
      {"stun:ho_st", std::nullopt},
      {"stun::3478", std::nullopt},
  };
  // The optional is compared whole, so a rejected entry has to equal nullopt and an accepted one
  // has to match in host, port and TLS flag.
  for (const auto& c : cases) EXPECT_EQ(nc::parse_servers(c.entry), c.want) << c.entry;
  EXPECT_EQ(nc::builtin_servers().size(), 3u);
}

TEST(StunMessages, BindingRequestBytes) {
  const nc::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto m = nc::binding_request(id);
  // The header alone is 20 bytes: type 0x0001, length 0 because no attributes follow, the magic
  // cookie 0x2112A442, then the 12-byte transaction ID.
  const Bytes want{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(m.begin(), m.end()), want);
}

// A Binding success response with the given attributes.
Bytes response(const nc::TransactionId& id, const std::vector<Bytes>& attributes) {
  // The two length bytes start as zero and are filled in once the attributes are in place.
  Bytes m{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  for (const auto& a : attributes) m.insert(m.end(), a.begin(), a.end());
  // A STUN length leaves out the 20-byte header and is big-endian: one 12-byte IPv4 attribute
  // gives 00 0C. No padding is added here, so each attribute must already be a multiple of 4 bytes
  // long.
  const std::size_t len = m.size() - 20;
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  return m;
}

// A (XOR-)MAPPED-ADDRESS attribute for IPv4 `ip`:`port`.
Bytes v4_attribute(bool xored, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  if (xored) {
    // The port is XORed with the top half of the cookie: 40000 is 0x9C40 and goes out as 0xBD52.
    // Port and address were passed by value, so the caller's copies stay plain.
    port ^= 0x2112;
    const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) ip[i] ^= cookie[i];
  }
  // The value is 8 bytes: a zero byte, family 1 for IPv4, the port and the address, both in
  // network order.
  return Bytes{0x00, static_cast<std::uint8_t>(xored ? 0x20 : 0x01), 0x00, 0x08, 0x00, 0x01,
               static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), ip[0], ip[1], ip[2], ip[3]};
}

Bytes v6_xor_attribute(const nc::TransactionId& id, std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  port ^= 0x2112;
  const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
  // The first 4 address bytes use the cookie and the other 12 use the transaction ID, so `id` must
  // be the one in the header of the message that carries this attribute, or the address decodes
  // wrongly.
  for (int i = 0; i < 16; ++i) ip[i] ^= i < 4 ? cookie[i] : id[i - 4];
  // Length 0x14 is 20: 4 bytes of zero, family 2 and port, then 16 of address.
  Bytes a{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  a.insert(a.end(), ip.begin(), ip.end());
  return a;
}

TEST(StunMessages, ReadsResponses) {
  const nc::TransactionId id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
  // Differs from `id` in the last byte only, so a match on a leading part of the ID would not be
  // enough to pass.
  const nc::TransactionId other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};
  const std::array<std::uint8_t, 4> doc{203, 0, 113, 7};
  // The length field says 3 but the attribute fills 4 value bytes. A reader that did not round up
  // would look for the next attribute one byte too early.
  const Bytes software{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};  // skipped, padded to 4

  auto xor_only = nc::read_response(response(id, {software, v4_attribute(true, doc, 40000)}), id);
  ASSERT_TRUE(xor_only);
  EXPECT_EQ(xor_only->text(), "203.0.113.7:40000");

  // MAPPED-ADDRESS first, XOR-MAPPED-ADDRESS after it: the XOR one wins.
  auto both = nc::read_response(
      response(id, {v4_attribute(false, {198, 51, 100, 1}, 1111), v4_attribute(true, doc, 40000)}), id);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text(), "203.0.113.7:40000");
  auto plain = nc::read_response(response(id, {v4_attribute(false, {198, 51, 100, 1}, 1111)}), id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "198.51.100.1:1111");

  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  auto six = nc::read_response(response(id, {v6_xor_attribute(id, v6, 50000)}), id);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->text(), "[2001:db8::42]:50000");

  // Ignored: another transaction, another type, a short datagram, a cut attribute.
  EXPECT_FALSE(nc::read_response(response(other, {v4_attribute(true, doc, 40000)}), id));
  auto wrong_type = response(id, {v4_attribute(true, doc, 40000)});
  // Turns type 0x0101 into 0x0111, a Binding error response, and leaves a valid address attribute
  // in place, so the type alone must cause the rejection.
  wrong_type[1] = 0x11;
  EXPECT_FALSE(nc::read_response(wrong_type, id));
  auto cut = response(id, {v4_attribute(true, doc, 40000)});
  // 19 bytes is one short of a full header.
  EXPECT_FALSE(nc::read_response(Bytes(cut.begin(), cut.begin() + 19), id));
  // The header still announces 12 attribute bytes, but only 10 are left.
  EXPECT_FALSE(nc::read_response(Bytes(cut.begin(), cut.end() - 2), id));
  // Message and attribute lengths agree here, yet the 4-byte value ends after family and port,
  // with no room for an address.
  auto short_attr = response(id, {Bytes{0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0x9C, 0x40}});
  EXPECT_FALSE(nc::read_response(short_attr, id));
}

// A STUN responder on a loopback address, answering each Binding request with a
// chosen mapped address. It stops by itself after a few seconds.
class Responder {
 public:
  // The tests fill this by position. The last two members are both bool, so swapping them would
  // still compile and change what each test does.
  struct Config {
    bool ipv6 = false;
    std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> mapped_v4;
    std::optional<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>> mapped_v6;
    bool wrong_id_first = false;  // send an answer for another transaction first
    bool silent = false;
  };

  explicit Responder(Config config) : config_(config) {
    fd_ = ::socket(config.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (config.ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      // The address was bound with port 0, which lets the system pick a free port; getsockname
      // reads back which one, so parallel runs don't collide.
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    // Started last, because serve() uses the socket and the counters. The socket is bound by now,
    // so a request that arrives before the first poll waits in its queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // The order matters: set the flag, join, then close. The thread sees the flag after at most
    // about one 10 ms poll, and closing earlier would pull the descriptor from under it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string entry() const {
    return config_.ipv6 ? "stun:[::1]:" + std::to_string(port_) : "stun:127.0.0.1:" + std::to_string(port_);
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to check `stop_`; a timeout and a poll error are
      // both just another round.
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Only a bare 20-byte message of type 0x0001 counts as a request; anything else is dropped
      // uncounted.
      if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
      // Counted before the silent check, so a test can see how often an unanswered server was
      // asked.
      ++requests_;
      if (config_.silent) continue;
      nc::TransactionId id;
      // The transaction ID sits in bytes 8 to 19, after type, length and cookie, and the answer
      // must repeat it.
      std::copy(buf + 8, buf + 20, id.begin());
      std::vector<Bytes> attrs;
      if (config_.mapped_v4) attrs.push_back(v4_attribute(true, config_.mapped_v4->first, config_.mapped_v4->second));
      if (config_.mapped_v6) attrs.push_back(v6_xor_attribute(id, config_.mapped_v6->first, config_.mapped_v6->second));
      if (config_.wrong_id_first) {
        nc::TransactionId other = id;
        other[0] ^= 0xFF;
        const auto decoy = response(other, {v4_attribute(true, {192, 0, 2, 99}, 9)});
        ::sendto(fd_, decoy.data(), decoy.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
      const auto answer = response(id, attrs);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  Config config_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Documentation addresses, unlike the loopback source the responder really sees, so a matching
// result must have come from the attribute.
constexpr std::array<std::uint8_t, 4> doc_v4{203, 0, 113, 7};
constexpr std::array<std::uint8_t, 16> doc_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

nc::RunOptions quick() {
  nc::RunOptions o;
  // With 600 ms in total and a resend after 300 ms, a silent server is asked twice and a failing
  // probe stays short.
  o.total = std::chrono::milliseconds(600);
  o.resend_after = std::chrono::milliseconds(300);
  return o;
}

std::vector<nc::StunServer> servers(std::initializer_list<std::string> entries) {
  std::vector<nc::StunServer> out;
  // The optional is dereferenced unchecked, so every entry passed in must be one that parses.
  for (const auto& e : entries) out.push_back(*nc::parse_servers(e));
  return out;
}

TEST(NetCheck, DirectWhenTwoServersSeeTheSameMapping) {
  Responder a({false, std::pair{doc_v4, std::uint16_t{40000}}, {}, true, false});
  Responder b({false, std::pair{doc_v4, std::uint16_t{40000}}, {}, false, false});
  auto results = nc::run(servers({a.entry(), b.entry()}), quick());
  // Results are grouped by address family, each group in server order: with two servers, index 0
  // and 1 are IPv4 and index 2 is the first server again over IPv6.
  ASSERT_EQ(results.size(), 4u);  // two IPv4 results, then two IPv6 ones
  EXPECT_FALSE(results[0].ipv6);
  EXPECT_TRUE(results[2].ipv6);
  EXPECT_EQ(results[0].label, a.entry());
  ASSERT_TRUE(results[0].mapped);
  EXPECT_EQ(results[0].mapped->text(), "203.0.113.7:40000");  // the decoy answer was ignored
  EXPECT_TRUE(results[0].message.empty());
  EXPECT_TRUE(results[0].rtt_ms.has_value());
  EXPECT_EQ(results[2].message, "No IPv6 address for this server");
  const auto report = nc::conclude(results);
  EXPECT_EQ(report.verdict, "Direct connections likely. Guests on most networks connect straight to this PC.");
  EXPECT_TRUE(report.direct_likely);
  // Both servers reported the same mapping, and it is listed once.
  EXPECT_EQ(report.mapped_v4, (std::vector<std::string>{"203.0.113.7:40000"}));
}

TEST(NetCheck, PortChangingMappings) {
  Responder a({false, std::pair{doc_v4, std::uint16_t{40000}}, {}, false, false});
  // Same address as the first server but port 40002 instead of 40000; that difference alone leads
  // to the relay verdict.
  Responder b({false, std::pair{doc_v4, std::uint16_t{40002}}, {}, false, false});
  const auto report = nc::conclude(nc::run(servers({a.entry(), b.entry()}), quick()));
  EXPECT_EQ(report.verdict,
            "May need relay. This network changes the port for every destination, so guests behind similar networks "
            "can't connect directly.");
  EXPECT_FALSE(report.direct_likely);
  EXPECT_EQ(report.mapped_v4, (std::vector<std::string>{"203.0.113.7:40000", "203.0.113.7:40002"}));
}

TEST(NetCheck, IPv6AnswerOutweighsChangingPorts) {
  Responder a({false, std::pair{doc_v4, std::uint16_t{40000}}, {}, false, false});
  Responder b({false, std::pair{doc_v4, std::uint16_t{40002}}, {}, false, false});
  // The two IPv4 servers alone would give the relay verdict, as in the test above; this answer is
  // what turns `direct_likely` true.
  Responder six({true, {}, std::pair{doc_v6, std::uint16_t{50000}}, false, false});
  const auto results = nc::run(servers({a.entry(), b.entry(), six.entry()}), quick());
  const auto report = nc::conclude(results);
  EXPECT_EQ(report.verdict, "Direct connections likely over IPv6. Guests without IPv6 may need a relay.");
  EXPECT_TRUE(report.direct_likely);
  EXPECT_EQ(report.mapped_v6, (std::vector<std::string>{"[2001:db8::7]:50000"}));
  EXPECT_EQ(results[2].message, "Could not resolve this server");  // [::1] has no IPv4 address
}

TEST(NetCheck, OneAnswerIsNotCertain) {
  Responder a({false, std::pair{doc_v4, std::uint16_t{40000}}, {}, false, false});
  // Takes requests and never replies, which leaves a single mapping with nothing to compare it to.
  Responder quiet({false, {}, {}, false, true});
  const auto results = nc::run(servers({a.entry(), quiet.entry()}), quick());
  EXPECT_EQ(results[1].message, "No answer");
  EXPECT_EQ(quiet.requests(), 2);  // sent, then resent once
  // A server that has answered is not asked again at the resend.
  EXPECT_EQ(a.requests(), 1);
  const auto report = nc::conclude(results);
  EXPECT_EQ(report.verdict, "Probably direct, but only one STUN server answered, so this is not certain.");
  EXPECT_TRUE(report.direct_likely);
}

TEST(NetCheck, NoAnswerWithOnlyTlsServers) {
  const auto results = nc::run(servers({"stuns:127.0.0.1:5349"}), quick());
  // A server that is not probed still gets its two results, one for each address family.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].message, "STUN over TLS is not tested");
  EXPECT_EQ(results[0].label, "stuns:127.0.0.1:5349");
  const auto report = nc::conclude(results);
  EXPECT_EQ(report.verdict,
            "May need relay. No STUN server answered: outgoing UDP may be blocked, or no STUN server is set.");
  EXPECT_FALSE(report.direct_likely);
  // An empty result list reads the same as servers that gave no answer, which is why the sentence
  // also covers having no server set.
  EXPECT_EQ(nc::conclude({}).verdict, report.verdict);
}

}  // namespace
