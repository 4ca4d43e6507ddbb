// A native door opened with impairment sends through it: its handshake answers
// arrive no earlier than the impairment's delay.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/server.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Opens a door with impairment `text` (none: plain) and times one client's handshake;
// nothing when it does not complete within `limit`.
std::optional<Clock::duration> handshake_time(std::optional<const char*> text, milliseconds limit = milliseconds(20'000)) {
  boost::asio::io_context io;
  Identity identity = make_identity("host");
  NativeDoorParams params;
  params.bind_address = boost::asio::ip::make_address("127.0.0.1");
  params.config_inputs.identity = &identity;
  params.config_inputs.host_name = "studio";
  if (text) params.impairment = *impair::parse_specs(*text);
  auto door = server::open_native_door(io, params, 0);
  EXPECT_TRUE(door) << door.error().text();
  if (!door) return std::nullopt;
  auto client = client_endpoint(io);
  quic::ClientOptions options;
  options.alpn = "msp/2";
  options.pin = identity.fingerprint();
  options.transport = server::transport_for(nullptr, std::nullopt);
  const auto start = Clock::now();
  auto c = client->connect({boost::asio::ip::make_address("127.0.0.1"), door->endpoint->local_port()}, options);
  EXPECT_TRUE(c);
  if (!c) return std::nullopt;
  std::optional<Clock::duration> took;
  if (run_until(io, [&] { return (*c)->handshake_complete(); }, limit)) took = Clock::now() - start;
  client->close();
  door->endpoint->close();
  io.restart();
  io.poll();
  return took;
}

}  // namespace

TEST(ImpairedDoor, HandshakeWaitsForTheDelayedAnswers) {
  // The client needs the server's first flight, which leaves 300 ms late.
  const auto took = handshake_time("delay=300");
  ASSERT_TRUE(took);
  EXPECT_GE(*took, milliseconds(300));
}

TEST(ImpairedDoor, ADoorThatLosesEverythingAnswersNothing) {
  EXPECT_FALSE(handshake_time("loss=100%", milliseconds(1500)));
  EXPECT_TRUE(handshake_time(std::nullopt)) << "the same door without impairment answers";
}
