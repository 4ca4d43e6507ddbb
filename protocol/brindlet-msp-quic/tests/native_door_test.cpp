// The native door: handshake limits, Retry, the application protocol, client
// certificates, port pairing, and a QUIC client not written here.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/server.hpp"
#include "support/initial_flood.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::quic;
using test_support::run_until;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

struct Outcome {
  bool handshake = false;
  std::optional<CloseInfo> closed;
};

class NativeDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = test_support::make_identity("host");
    params_.bind_address = make_address("::");
    params_.config_inputs.identity = &identity_;
    params_.config_inputs.host_name = "studio";
    params_.join = [this](JoinStart start) { joins_.push_back(std::move(start)); };
  }

  // Clients end before the outcomes their handlers fill.
  void TearDown() override {
    for (auto& ep : endpoints_) ep->close();
  }

  NativeDoor open() {
    auto door = server::open_native_door(io_, params_, 0);
    EXPECT_TRUE(door) << door.error().text();
    return std::move(*door);
  }

  ClientOptions options() const {
    ClientOptions o;
    o.alpn = "msp/2";
    o.pin = identity_.fingerprint();
    o.transport = server::transport_for(nullptr, std::nullopt);
    return o;
  }

  // Starts a connection on `io`; the outcome fills in while `io` runs.
  std::shared_ptr<Connection> dial(boost::asio::io_context& io, const char* from, std::uint16_t port,
                                   const ClientOptions& o, Outcome& out) {
    auto ep = test_support::client_endpoint(io, from);
    endpoints_.push_back(ep);
    auto c = ep->connect(udp::endpoint(make_address("127.0.0.1"), port), o);
    EXPECT_TRUE(c) << c.error();
    ConnectionHandlers h;
    h.on_handshake = [&out] { out.handshake = true; };
    h.on_close = [&out](const CloseInfo& info) { out.closed = info; };
    (*c)->set_handlers(h);
    return *c;
  }

  // Handshakes that never finish: their clients send the first flight on an
  // io_context that then stops running.
  void stall(const char* from, std::uint16_t port, int count, std::size_t gate_total_after,
             const std::shared_ptr<HandshakeGate>& gate) {
    // Each group on an io_context of its own, run once: a later group must not
    // let an earlier one read the server's answers.
    auto& io = *stalled_ios_.emplace_back(std::make_unique<boost::asio::io_context>());
    for (int i = 0; i < count; ++i) {
      stalled_.push_back(std::make_unique<Outcome>());
      stalled_conns_.push_back(dial(io, from, port, options(), *stalled_.back()));
    }
    io.poll();
    ASSERT_TRUE(run_until(io_, [&] { return gate->total() == gate_total_after; })) << gate->total();
  }

  static std::uint16_t port_of(const NativeDoor& door) { return door.endpoint->local_port(); }

  // Ends the recorded join of the client that dialled from `client_port`: its
  // handshake place goes back, as a real join's does when it is done.
  void end_join_from(std::uint16_t client_port) {
    for (auto& j : joins_) {
      if (j.connection->remote().port() == client_port) j.permit.reset();
    }
  }

  // Outcomes live as long as the endpoints whose handlers fill them.
  Outcome& outcome() { return *outcomes_.emplace_back(std::make_unique<Outcome>()); }
  std::vector<std::unique_ptr<Outcome>> outcomes_;

  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::io_context>> stalled_ios_;
  Identity identity_;
  NativeDoorParams params_;
  std::vector<JoinStart> joins_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::unique_ptr<Outcome>> stalled_;
  std::vector<std::shared_ptr<Connection>> stalled_conns_;
};

TEST_F(NativeDoorTest, JoinReceivesTheConnectionWithItsOwnRateRecord) {
  NativeDoor door = open();
  EXPECT_EQ(door.fingerprint, identity_.fingerprint());
  EXPECT_EQ(door.config->port, port_of(door));
  Outcome& a = outcome();
  Outcome& b = outcome();
  auto ca = dial(io_, "127.0.0.1", port_of(door), options(), a);
  auto cb = dial(io_, "127.0.0.1", port_of(door), options(), b);
  ASSERT_TRUE(run_until(io_, [&] { return a.handshake && b.handshake && joins_.size() == 2; }));
  // Each join holds its connection's handshake place until it lets it go.
  EXPECT_EQ(door.gate->total(), 2u);
  EXPECT_NE(joins_[0].rate, nullptr);
  EXPECT_NE(joins_[0].rate, joins_[1].rate);
  EXPECT_EQ(joins_[0].config, door.config);
  EXPECT_EQ(joins_[0].connection->alpn(), "msp/2");
  joins_[0].permit.reset();
  joins_[1].permit.reset();
  EXPECT_EQ(door.gate->total(), 0u);
}

// Four half-open Initials carrying the victim's address (sent by someone who
// never reads the answers, as a forger of that address cannot) do not keep the
// victim out: past the unproven places it is asked to prove its address, and
// comes in with the token.
TEST_F(NativeDoorTest, ForgedInitialsFromAnAddressDoNotLockItsOwnerOut) {
  NativeDoor door = open();  // dual-stack: IPv4 peers arrive as ::ffff:127.0.0.2
  stall("127.0.0.2", port_of(door), 4, 4, door.gate);
  EXPECT_EQ(door.gate->count(make_address("127.0.0.2"), AddressProof::unproven), 4u);
  EXPECT_EQ(door.gate->count(make_address("::ffff:127.0.0.2"), AddressProof::unproven), 4u);
  EXPECT_EQ(door.gate->count(make_address("127.0.0.2")), 0u);

  Outcome& victim = outcome();
  auto c = dial(io_, "127.0.0.2", port_of(door), options(), victim);
  ASSERT_TRUE(run_until(io_, [&] { return victim.closed.has_value() || victim.handshake; }));
  EXPECT_TRUE(victim.handshake) << (victim.closed ? victim.closed->reason : "");
  EXPECT_EQ(c->stats().retries_received, 1u);
  EXPECT_EQ(door.gate->count(make_address("127.0.0.2")), 1u);

  // Another address is welcome as it was.
  Outcome& other = outcome();
  auto o = dial(io_, "127.0.0.1", port_of(door), options(), other);
  ASSERT_TRUE(run_until(io_, [&] { return other.handshake || other.closed; }));
  EXPECT_TRUE(other.handshake);
}

// Only a proven address is held to the cap: with four proven handshakes of
// 127.0.0.1 in progress (they came through a Retry, as every peer does from
// the 8th handshake on), a fifth from there proves its address and is refused.
TEST_F(NativeDoorTest, AFifthProvenHandshakeFromOneAddressIsRefused) {
  NativeDoor door = open();
  stall("127.0.0.3", port_of(door), 4, 4, door.gate);
  stall("127.0.0.4", port_of(door), 3, 7, door.gate);
  std::vector<Outcome*> proven;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 4; ++i) {
    proven.push_back(&outcome());
    conns.push_back(dial(io_, "127.0.0.1", port_of(door), options(), *proven.back()));
  }
  ASSERT_TRUE(run_until(io_, [&] { return std::ranges::all_of(proven, [](Outcome* o) { return o->handshake; }); }));
  EXPECT_EQ(door.gate->count(make_address("127.0.0.1")), 4u);  // their joins hold the places

  test_support::LogCapture logs("brindlet_msp_quic::server");
  Outcome& fifth = outcome();
  auto c = dial(io_, "127.0.0.1", port_of(door), options(), fifth);
  ASSERT_TRUE(run_until(io_, [&] { return fifth.closed.has_value() || fifth.handshake; }));
  EXPECT_FALSE(fifth.handshake);
  EXPECT_EQ(c->stats().retries_received, 1u);
  EXPECT_EQ(fifth.closed->kind, CloseInfo::Kind::Transport);
  EXPECT_EQ(fifth.closed->code, 0x2u);  // connection refused
  EXPECT_NE(logs.text().find("debug msp: [::ffff:127.0.0.1]:"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find(" refused: 11 handshakes pending\n"), std::string::npos) << logs.text();
}

TEST_F(NativeDoorTest, EighthConcurrentPeerProvesItsAddressThenJoins) {
  NativeDoor door = open();
  stall("127.0.0.1", port_of(door), 4, 4, door.gate);
  stall("127.0.0.2", port_of(door), 3, 7, door.gate);
  Outcome& eighth = outcome();
  auto c = dial(io_, "127.0.0.3", port_of(door), options(), eighth);
  ASSERT_TRUE(run_until(io_, [&] { return eighth.handshake || eighth.closed; }));
  EXPECT_TRUE(eighth.handshake);
  EXPECT_EQ(c->stats().retries_received, 1u);

  // The eighth's join holds its place until its own handshake has ended; the
  // joins here are recorders, so the test ends them by dropping their places.
  ASSERT_EQ(joins_.size(), 8u);
  EXPECT_EQ(door.gate->total(), 8u);
  joins_.back().permit.reset();
  EXPECT_EQ(door.gate->total(), 7u);
  // With one stalled handshake ended, the next peer is the 7th: no Retry.
  joins_[0].connection->close(5, "");
  joins_[0].permit.reset();
  EXPECT_EQ(door.gate->total(), 6u);
  Outcome& plain = outcome();
  auto p = dial(io_, "127.0.0.3", port_of(door), options(), plain);
  ASSERT_TRUE(run_until(io_, [&] { return plain.handshake || plain.closed; }));
  EXPECT_TRUE(plain.handshake);
  EXPECT_EQ(door.gate->total(), 7u) << "the 7th's join holds its place";
  EXPECT_EQ(p->stats().retries_received, 0u);
}

// 200 half-open Initials a second (real handshake starts from new source
// ports, never finished, no Retry answered) keep no peer out: each that comes
// during the flood finishes its handshake within 3 s, through a Retry. The
// flood, all from one address, holds that address's 4 unproven places.
TEST_F(NativeDoorTest, AFloodOfHalfOpenInitialsKeepsNoPeerOut) {
  NativeDoor door = open();
  test_support::FloodOptions f;
  f.target = udp::endpoint(make_address("127.0.0.1"), port_of(door));
  f.alpn = "msp/2";
  f.per_second = 200;
  f.lasting = std::chrono::seconds(4);
  test_support::InitialFlood flood(f);
  ASSERT_TRUE(run_until(io_, [&] { return flood.started() >= 200 || flood.done(); }));
  std::size_t peers = 0;
  while (!flood.done()) {
    EXPECT_EQ(door.gate->count(make_address("127.0.0.1"), AddressProof::unproven), HandshakeGate::per_address);
    EXPECT_EQ(door.gate->count(make_address("127.0.0.1")), peers) << "the peers' joins hold their places";
    Outcome& peer = outcome();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = dial(io_, "127.0.0.1", port_of(door), options(), peer);
    ASSERT_TRUE(run_until(io_, [&] { return peer.handshake || peer.closed; }));
    EXPECT_TRUE(peer.handshake);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(c->stats().retries_received, 1u);
    ++peers;
    run_until(io_, [] { return false; }, std::chrono::seconds(1));
  }
  EXPECT_GE(peers, 2u);
  EXPECT_GE(flood.started(), 400u) << "the flood kept at least half its rate";
}

// Sixteen addresses that answer the Retry and then stall, each within its cap,
// fill all 64 places and keep them filled (what locked everyone out until the
// handshakes timed out). A newcomer from elsewhere still completes its
// handshake within a second: the oldest half-open handshake of the fullest
// address gives way to it and is closed.
TEST_F(NativeDoorTest, HalfOpenHandshakesFromSixteenAddressesGiveWayToANewcomer) {
  NativeDoor door = open();
  test_support::FloodOptions f;
  f.target = udp::endpoint(make_address("127.0.0.1"), port_of(door));
  f.alpn = "msp/2";
  f.from = "127.0.1.1";
  for (int i = 2; i <= 16; ++i) f.also_from.push_back(fmt::format("127.0.1.{}", i));
  f.answer_retry = true;
  f.per_second = 25;
  f.lasting = std::chrono::seconds(6);
  test_support::InitialFlood flood(f);
  ASSERT_TRUE(run_until(
      io_, [&] { return door.gate->total() == HandshakeGate::in_all || flood.done(); }, std::chrono::seconds(20)));
  ASSERT_EQ(door.gate->total(), HandshakeGate::in_all);
  EXPECT_GE(flood.proven(), HandshakeGate::in_all - HandshakeGate::retry_from + 1);
  std::vector<double> join_ms;
  while (!flood.done()) {
    EXPECT_EQ(door.gate->total(), HandshakeGate::in_all) << "the flood keeps the door full";
    Outcome& peer = outcome();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = dial(io_, "127.0.0.1", port_of(door), options(), peer);
    const std::uint16_t client_port = endpoints_.back()->local_port();
    ASSERT_TRUE(run_until(io_, [&] { return peer.handshake || peer.closed; }, std::chrono::seconds(3)));
    EXPECT_TRUE(peer.handshake) << (peer.closed ? fmt::format("closed: code {}", peer.closed->code) : "");
    join_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_LT(join_ms.back(), 1000.0);
    end_join_from(client_port);
    run_until(io_, [] { return false; }, std::chrono::seconds(1));
  }
  ASSERT_FALSE(join_ms.empty());
  std::sort(join_ms.begin(), join_ms.end());
  std::printf("%zu proven half-open handshakes from 16 addresses; %zu peers joined, slowest %.0f ms; %zu gave way\n",
              flood.proven(), join_ms.size(), join_ms.back(), door.gate->given_way());
  EXPECT_GE(door.gate->given_way(), join_ms.size());
}

// A Player refused by a full door tries again within its race's time: with its
// address's four places held, the door arm's first dial is refused, and it
// joins once one of them is free.
TEST_F(NativeDoorTest, TheDoorArmTriesAgainWhenTheDoorIsFull) {
  NativeDoor door = open();
  stall("127.0.0.3", port_of(door), 4, 4, door.gate);
  stall("127.0.0.4", port_of(door), 3, 7, door.gate);
  std::vector<Outcome*> held;
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < HandshakeGate::per_address; ++i) {
    held.push_back(&outcome());
    conns.push_back(dial(io_, "127.0.0.1", port_of(door), options(), *held.back()));
    ports.push_back(endpoints_.back()->local_port());
  }
  ASSERT_TRUE(run_until(io_, [&] { return std::ranges::all_of(held, [](Outcome* o) { return o->handshake; }); }));
  ASSERT_EQ(door.gate->count(make_address("127.0.0.1")), HandshakeGate::per_address);

  std::optional<std::expected<race::RaceWinner, std::string>> result;
  const auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io_,
                        race::door_arm({"127.0.0.1", identity_.fingerprint(), port_of(door)}, "door", std::nullopt, {},
                                       race::DoorPatience{std::chrono::seconds(5)}),
                        [&](std::exception_ptr, std::expected<race::RaceWinner, std::string> r) {
                          result = std::move(r);
                        });
  run_until(io_, [] { return false; }, std::chrono::milliseconds(600));
  EXPECT_FALSE(result.has_value()) << "still trying: " << (result && !*result ? result->error() : "");
  // One of the address's joins ends.
  end_join_from(ports.front());
  ASSERT_TRUE(run_until(io_, [&] { return result.has_value(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(*result) << result->error();
  const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took_ms, 1600.0);
  std::printf("the door arm joined %.0f ms after its first refusal\n", took_ms);

  // A door that stays full: the arm gives up within its patience, with the refusal.
  std::optional<std::expected<race::RaceWinner, std::string>> given_up;
  boost::asio::co_spawn(io_,
                        race::door_arm({"127.0.0.1", identity_.fingerprint(), port_of(door)}, "door", std::nullopt, {},
                                       race::DoorPatience{std::chrono::milliseconds(700)}),
                        [&](std::exception_ptr, std::expected<race::RaceWinner, std::string> r) {
                          given_up = std::move(r);
                        });
  ASSERT_TRUE(run_until(io_, [&] { return given_up.has_value(); }, std::chrono::seconds(3)));
  ASSERT_FALSE(*given_up);
  EXPECT_EQ(given_up->error(), "door: connection closed: code 2");
}

TEST_F(NativeDoorTest, ClientWithoutTheProtocolGetsNoHandshake) {
  NativeDoor door = open();
  for (const char* alpn : {"h3", ""}) {
    SCOPED_TRACE(alpn);
    Outcome& out = outcome();
    auto o = options();
    o.alpn = alpn;
    auto c = dial(io_, "127.0.0.1", port_of(door), o, out);
    ASSERT_TRUE(run_until(io_, [&] { return out.handshake || out.closed; }));
    EXPECT_FALSE(out.handshake);
    EXPECT_EQ(out.closed->kind, CloseInfo::Kind::Transport);
    EXPECT_EQ(out.closed->code, 0x100u + 120u);  // TLS alert no_application_protocol
  }
}

TEST_F(NativeDoorTest, ClientCertificatesAreOptionalButTheirSignaturesAreChecked) {
  NativeDoor door = open();
  const Identity client = test_support::make_identity("player");
  const Identity other = test_support::make_identity("someone else");
  struct Case {
    const char* name;
    std::optional<Identity> identity;
    bool forged;
    bool joins;
  };
  const Case cases[] = {
      {"no certificate", std::nullopt, false, true},
      {"self-signed certificate", client, false, true},
      {"certificate with another key's signature", Identity{client.chain, other.key}, true, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    joins_.clear();
    Outcome& out = outcome();
    auto o = options();
    o.client_identity = cs.identity;
    o.unchecked_key_pair = cs.forged;
    auto c = dial(io_, "127.0.0.1", port_of(door), o, out);
    if (cs.joins) {
      ASSERT_TRUE(run_until(io_, [&] { return !joins_.empty() && joins_[0].connection->handshake_complete(); }));
      EXPECT_TRUE(out.handshake);
      EXPECT_FALSE(out.closed);
      EXPECT_EQ(joins_[0].connection->peer_certificates(),
                cs.identity ? cs.identity->chain : std::vector<std::vector<std::uint8_t>>{});
    } else {
      // In TLS 1.3 the client is done before the server checks its signature;
      // the server then ends the connection with the decrypt_error alert.
      ASSERT_TRUE(run_until(io_, [&] { return out.closed.has_value(); }));
      EXPECT_EQ(out.closed->kind, CloseInfo::Kind::Transport);
      EXPECT_EQ(out.closed->code, 0x100u + 51u) << out.closed->code;
      ASSERT_EQ(joins_.size(), 1u);
      EXPECT_FALSE(joins_[0].connection->handshake_complete());
    }
  }
}

TEST_F(NativeDoorTest, PagePortZeroGivesOneNumberForTcpAndUdp) {
  auto bound = server::bind_native_door(io_, 0, make_address("127.0.0.1"), params_);
  ASSERT_TRUE(bound) << bound.error();
  auto& [door, listener, port] = *bound;
  EXPECT_EQ(door.endpoint->local_port(), port);
  EXPECT_EQ(server::bound_port(listener.get()), port);
  EXPECT_EQ(door.config->port, port);

  // A UDP port taken here; the door binds the page's TCP port first, and the
  // same number may be some other process's TCP port in a parallel test run:
  // then another number is taken, until the UDP side is what refuses.
  for (int attempt = 0;; ++attempt) {
    auto busy = server::bind_udp(make_address("127.0.0.1"), 0);
    ASSERT_TRUE(busy);
    const std::uint16_t taken = *server::bound_port(busy->get());
    auto fixed = server::bind_native_door(io_, taken, make_address("127.0.0.1"), params_);
    ASSERT_FALSE(fixed);
    if (attempt < 20 && fixed.error() == fmt::format("page :{}: Address already in use", taken)) continue;
    EXPECT_EQ(fixed.error(), fmt::format("native door :{}: endpoint: Address already in use", taken));
    break;
  }
}

TEST_F(NativeDoorTest, MismatchedIdentityFailsWithTls) {
  const Identity other = test_support::make_identity("other");
  Identity broken{identity_.chain, other.key};
  params_.config_inputs.identity = &broken;
  auto door = server::open_native_door(io_, params_, 0);
  ASSERT_FALSE(door);
  EXPECT_TRUE(door.error().text().starts_with("tls: ")) << door.error().text();
}

// Debian's ngtcp2 example client offers only "h3": the door must refuse it at the
// application protocol with the TLS alert, at once, not let it time out.
TEST_F(NativeDoorTest, ForeignClientOfferingOnlyH3IsRefusedWithTheAlert) {
  if (!std::filesystem::exists("/usr/bin/gtlsclient")) {
    GTEST_SKIP() << "gtlsclient (Debian package ngtcp2-client) is not installed";
  }
  params_.bind_address = make_address("127.0.0.1");
  NativeDoor door = open();
  const std::string command =
      fmt::format("exec /usr/bin/gtlsclient --exit-on-all-streams-close --timeout=8s 127.0.0.1 {} 2>&1",
                  port_of(door));
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  const int fd = ::fileno(child);
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  // The door runs on this thread: serve it while reading the client's output.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
    std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        output.append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      eof = n == 0;
      break;
    }
  }
  const int status = ::pclose(child);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(eof) << output;
  EXPECT_LT(took, std::chrono::seconds(6)) << "the client waited for its timeout:\n" << output;
  (void)status;  // the example client exits 0 even when refused
  EXPECT_NE(output.find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)"), std::string::npos) << output;
  EXPECT_TRUE(joins_.empty() || !joins_[0].connection->handshake_complete());
}

}  // namespace
