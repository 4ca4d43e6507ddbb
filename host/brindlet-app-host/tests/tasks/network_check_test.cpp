/*
 * Checks the verdict on how reachable this computer is, first from made-up probe answers and then
 * with the real probe on loopback. The loopback tests have two kinds of server: a coturn process,
 * which reports the sender's true endpoint, and a small responder that names a new port in every
 * reply. The helper check runs one NetworkCheckTask over a list of entries, with a thread pool for
 * its blocking work, and returns what the task stored in its sink. Each verdict thus follows from
 * which servers are listed and how many of them answer.
 */
#include "brindlet_app_host/tasks/network_check.hpp"

#include "page/page_server_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

// POSIX leaves it to the program to declare this. It is passed on when coturn is started, so the
// server gets the test's environment.
extern char** environ;

namespace {

using namespace brindlet_app_host::tasks;
namespace netcheck = brindlet_net::netcheck;

// Builds one probe answer; without mapped it stands for a server that did not reply. The given
// number goes into byte 3, the last of an IPv4 address, and byte 15, the last of an IPv6 one, so
// it tells addresses apart in either family.
netcheck::ProbeResult answer(bool ipv6, std::optional<std::pair<std::uint8_t, std::uint16_t>> mapped) {
  netcheck::ProbeResult r;
  r.ipv6 = ipv6;
  if (mapped) {
    netcheck::MappedAddress m;
    m.ipv6 = ipv6;
    m.ip[0] = ipv6 ? 0x20 : 203;
    m.ip[15] = mapped->first;
    m.ip[3] = mapped->first;
    m.port = mapped->second;
    r.mapped = m;
  }
  return r;
}

TEST(NetworkCheck, JudgementOfTheAnswers) {
  struct Case {
    const char* what;
    std::vector<netcheck::ProbeResult> answers;
    ReachVerdict verdict;
  };
  const auto v4 = [](std::uint8_t a, std::uint16_t p) { return answer(false, std::pair{a, p}); };
  const auto v6 = [](std::uint8_t a) { return answer(true, std::pair{a, std::uint16_t{5}}); };
  const auto none = [](bool ipv6) { return answer(ipv6, std::nullopt); };
  // Taken together, the rows say: no answer leaves the verdict open, and a single answer of either
  // family gives only "possible". From two answers on, a relay is likely just where the IPv4
  // endpoints differ, in address or port, and no IPv6 answer came.
  const std::vector<Case> cases{
      {"three same endpoints", {v4(7, 40000), v4(7, 40000), v4(7, 40000), none(true)}, ReachVerdict::direct_likely},
      {"ports differ, no v6", {v4(7, 40000), v4(7, 40001), none(true)}, ReachVerdict::relay_likely},
      {"addresses differ, no v6", {v4(7, 40000), v4(8, 40000)}, ReachVerdict::relay_likely},
      {"ports differ, a v6 answer", {v4(7, 40000), v4(7, 40001), v6(1)}, ReachVerdict::direct_likely},
      {"one answer", {v4(7, 40000), none(false), none(false), none(true)}, ReachVerdict::direct_possible},
      {"one v6 answer only", {none(false), v6(1)}, ReachVerdict::direct_possible},
      {"no answer", {none(false), none(false), none(true)}, ReachVerdict::could_not_tell},
      {"nothing at all", {}, ReachVerdict::could_not_tell},
      {"one v4 and one v6", {v4(7, 40000), v6(1)}, ReachVerdict::direct_likely},
      {"two v6 only", {v6(1), v6(2)}, ReachVerdict::direct_likely},
  };
  // The words are compared, not the enum values, so a failure shows readable verdicts.
  for (const auto& c : cases) EXPECT_EQ(verdict_word(judge_answers(c.answers)), verdict_word(c.verdict)) << c.what;
}

TEST(NetworkCheck, ThreeBuiltInEntriesAndEntriesThatDoNotParseAreSkipped) {
  ASSERT_EQ(builtin_stun_entries().size(), 3u);
  EXPECT_EQ(stun_server_list(builtin_stun_entries()).size(), 3u);
  // The second entry has another scheme and the third no host, so both are skipped. The others
  // keep their order, and the brackets are not part of the IPv6 host.
  const auto list = stun_server_list({"stun:a.example:1", "http://b.example", "stun:", "stun:[::1]:7"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "a.example");
  EXPECT_EQ(list[1].host, "::1");
  EXPECT_EQ(list[1].port, 7);
}

/// A free UDP port on loopback (nothing listens on it once this returns).
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then writes it back in
  // network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A STUN responder on loopback that maps every request to the requester's
/// address with a port of its own: 40001, 40002, ... (a network that gives each
/// destination its own port).
class ChangingPortResponder {
 public:
  explicit ChangingPortResponder(bool ipv6) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    // Large enough for either family; len carries the size that belongs to the one in use.
    sockaddr_storage s{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0) throw std::runtime_error("bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    // Started last, once the socket is bound and fd_ and port_ are set, because serve reads fd_
    // without a lock. Requests that arrive before the first poll wait in the socket's buffer.
    thread_ = std::thread([this] { serve(); });
  }
  ~ChangingPortResponder() {
    // The order matters: serve notices the flag within its 50 ms poll, and only after the join may
    // the descriptor be closed, or the thread could still be polling a number that is closed or
    // reused.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string entry() const {
    return ipv6_ ? "stun:[::1]:" + std::to_string(port_) : "stun:127.0.0.1:" + std::to_string(port_);
  }

 private:
  void serve() {
    // Counts replies over the responder's whole life, not per client, so a second check against it
    // goes on with higher ports and still sees them differ.
    std::uint16_t next_port = 40001;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout brings the loop back to stop_ every 50 ms even when nobody asks.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t in[1500];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // A STUN header is 20 bytes and a Binding request has type 0x0001; anything else gets no
      // reply.
      if (n < 20 || in[0] != 0 || in[1] != 1) continue;
      // Starting from the request's header returns its cookie and transaction id unchanged, by
      // which the client matches the reply. Type 0x0101 then marks a Binding success.
      std::vector<std::uint8_t> out(in, in + 20);
      out[0] = 0x01;
      out[1] = 0x01;
      // XOR-MAPPED-ADDRESS hides the port by XOR with the top half of the magic cookie: 40001 is
      // 0x9C41 and goes out as 0xBD53.
      const std::uint16_t port = next_port++ ^ 0x2112;
      // Attribute type 0x0020, two length bytes filled in below, a reserved byte, the family (1
      // for IPv4, 2 for IPv6) and the port, high byte first.
      std::vector<std::uint8_t> attr{0x00, 0x20, 0, 0, 0x00, static_cast<std::uint8_t>(ipv6_ ? 2 : 1),
                                     static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
      std::uint8_t ip[16];
      std::size_t ip_len = 4;
      if (ipv6_) {
        std::memcpy(ip, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, 16);
        ip_len = 16;
      } else {
        std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, 4);
      }
      for (std::size_t i = 0; i < ip_len; ++i) attr.push_back(ip[i] ^ in[4 + i]);  // cookie, then transaction id
      // The attribute's length leaves out its own 4-byte header: 12 - 4 = 8 for IPv4, 24 - 4 = 20
      // for IPv6. The message length set below leaves out the STUN header and so counts the whole
      // attribute, 12 or 24.
      attr[3] = static_cast<std::uint8_t>(attr.size() - 4);
      out.insert(out.end(), attr.begin(), attr.end());
      out[3] = static_cast<std::uint8_t>(attr.size());
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  bool ipv6_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// coturn as a plain STUN server on 127.0.0.1, started for the test and ended with it.
class Coturn {
 public:
  Coturn() : port_(free_udp_port()) {
    const auto dir = temp_.path().string();
    std::vector<std::string> args{"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port_), "--no-tls", "--no-dtls", "--no-cli",
                                  "--db=" + dir + "/turndb", "--pidfile=" + dir + "/pid",
                                  "--log-file=" + dir + "/turn.log", "--simple-log"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The closing null marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output goes to its log, not to the test's streams.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number on failure. The pid is then -1, which started reports
    // and the destructor must not signal, since kill with -1 addresses every process it may reach.
    if (::posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Coturn() {
    // Waiting after the signal reaps the child and makes sure it is gone before temp_, which holds
    // its log and database, is destroyed after this body.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string entry() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  /// Waits (up to 30 s) until the server answers a probe.
  bool ready() const {
    // A successful spawn does not mean the server is listening yet, so it is probed until it
    // replies; 60 rounds of 500 ms make up the 30 seconds.
    const auto servers = stun_server_list({entry()});
    for (int i = 0; i < 60; ++i) {
      auto results = netcheck::run(servers, {.total = std::chrono::milliseconds(500), .resend_after = std::chrono::milliseconds(250)});
      if (!results.empty() && results[0].mapped) return true;
    }
    return false;
  }

 private:
  page_test::TempDir temp_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

struct Sink : VerdictSink {
  std::vector<ReachVerdict> stored;
  void store_verdict(ReachVerdict verdict) override { stored.push_back(verdict); }
};

/// Runs the task once over `entries` with the real probe, and gives what it stored.
std::vector<ReachVerdict> check(std::vector<std::string> entries) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  auto sink = std::make_shared<Sink>();
  auto task = std::make_shared<NetworkCheckTask>(sink, blocking.get_executor(),
                                                 NetworkCheckTask::Config{.entries = std::move(entries)});
  auto done = boost::asio::co_spawn(io, task->run(), boost::asio::use_future);
  // Returns as soon as the coroutine has finished and no work is left; the 60 seconds only bound a
  // hang, which the check of the future then reports.
  io.run_for(std::chrono::seconds(60));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The pool's thread has ended before the sink is read.
  blocking.join();
  return sink->stored;
}

std::string closed_port_entry() { return "stun:127.0.0.1:" + std::to_string(free_udp_port()); }

TEST(NetworkCheckOnLoopback, VerdictsAgainstCoturnAndAResponderWithChangingPorts) {
  Coturn coturn;
  ASSERT_TRUE(coturn.started()) << "turnserver (Debian coturn) is needed";
  ASSERT_TRUE(coturn.ready()) << "coturn did not answer on " << coturn.entry();
  ChangingPortResponder changing(false);
  ChangingPortResponder changing_v6(true);

  // One socket asks: the same server sees the same endpoint three times.
  EXPECT_EQ(check({coturn.entry(), coturn.entry(), coturn.entry()}),
            std::vector<ReachVerdict>{ReachVerdict::direct_likely});
  // Each reply names a new port, so the three IPv4 endpoints differ and, with no IPv6 answer, a
  // relay is likely.
  EXPECT_EQ(check({changing.entry(), changing.entry(), changing.entry()}),
            std::vector<ReachVerdict>{ReachVerdict::relay_likely});
  // The two IPv4 ports still differ, but the IPv6 answer outweighs that.
  EXPECT_EQ(check({changing.entry(), changing.entry(), changing_v6.entry()}),
            std::vector<ReachVerdict>{ReachVerdict::direct_likely});
  // The closed port stays silent and the last entry does not parse, which leaves one answer:
  // enough for "possible", not for "likely".
  EXPECT_EQ(check({coturn.entry(), closed_port_entry(), "not an entry"}),
            std::vector<ReachVerdict>{ReachVerdict::direct_possible});
  EXPECT_EQ(check({closed_port_entry(), closed_port_entry(), closed_port_entry()}),
            std::vector<ReachVerdict>{ReachVerdict::could_not_tell});
}

TEST(NetworkCheckOnLoopback, AFailingProbeCountsAsNoAnswer) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  auto sink = std::make_shared<Sink>();
  auto task = std::make_shared<NetworkCheckTask>(
      sink, blocking.get_executor(),
      NetworkCheckTask::Config{.entries = {"stun:127.0.0.1:9"},
                               .probe = [](const auto&) -> std::vector<netcheck::ProbeResult> {
                                 // Thrown from inside the probe. The task has to catch it and
                                 // still store exactly one verdict, the same as when no server
                                 // replies.
                                 throw std::runtime_error("no sockets");
                               }});
  auto done = boost::asio::co_spawn(io, task->run(), boost::asio::use_future);
  io.run_for(std::chrono::seconds(30));
  blocking.join();
  EXPECT_EQ(sink->stored, std::vector<ReachVerdict>{ReachVerdict::could_not_tell});
}

}  // namespace
