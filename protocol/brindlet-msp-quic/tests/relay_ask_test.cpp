// The relay's asks on the idle leg and the host's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_msp_quic/relay_leg.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::relay_leg;

namespace {

// Views the characters in place as bytes, without a copy, and takes the length from the view, so
// no terminating zero is needed. An empty text becomes a span of size 0.
std::optional<RelayLegAsk> parse(std::string_view text) {
  return RelayLegAsk::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Builds the ask directly instead of parsing it, so the decide tests can pass addresses in
// whatever form they need. The transport keeps its default. The fixed token is the one the visit
// check test expects to see handed on.
RelayLegAsk ask_from(const char* address, std::uint32_t leg = 7) {
  RelayLegAsk a;
  a.leg = leg;
  a.token = "viewer-token";
  a.address = address;
  return a;
}

}  // namespace

// The object form takes its keys in any order, skips keys it doesn't know and allows spaces around
// the body. The array form goes by position: v, leg, token, address, then an optional transport. A
// missing transport reads as Quic in both forms. Leg 4294967295 is the largest 32-bit value and
// still has to pass.
TEST(RelayLegAsk, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint32_t leg;
    const char* address;
    RelayTransport transport;
  };
  const Case cases[] = {
      {R"({"v":1,"leg":7,"token":"t","address":"1.2.3.4:5","transport":"tcp"})", 7, "1.2.3.4:5", RelayTransport::Tcp},
      {R"({"address":"1.2.3.4:5","token":"t","leg":9,"v":1})", 9, "1.2.3.4:5", RelayTransport::Quic},
      {R"( {"v":1,"x":{"y":[1]},"leg":4294967295,"token":"t","address":"[::1]:9"} )", 4294967295u, "[::1]:9",
       RelayTransport::Quic},
      {R"([1,3,"t","1.2.3.4:5"])", 3, "1.2.3.4:5", RelayTransport::Quic},
      {R"([1,3,"t","1.2.3.4:5","tcp"])", 3, "1.2.3.4:5", RelayTransport::Tcp},
  };
  for (const auto& c : cases) {
    auto a = parse(c.text);
    // Stops here on a refused body, because the checks below dereference the result.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->leg, c.leg) << c.text;
    EXPECT_EQ(a->token, "t") << c.text;
    EXPECT_EQ(a->address, c.address) << c.text;
    EXPECT_EQ(a->transport, c.transport) << c.text;
  }
}

// Each range case sits one step outside its limit: 4294967296 is one more than 32 bits hold, and
// 256 one more than a byte. The arrays fail on both sides, with the address missing or with a
// sixth element. The address "a" is not what gets these bodies refused, since parsing leaves the
// address form to decide.
TEST(RelayLegAsk, RefusedBodies) {
  for (const char* text : {
           "", "not json", "{", "[]", "null",
           R"({"v":1,"leg":7,"token":"t"})",                                    // no address
           R"({"v":1,"leg":7,"token":"t","address":"a","transport":"udp"})",    // unknown transport
           R"({"v":1,"leg":-1,"token":"t","address":"a"})",                     // negative leg
           R"({"v":1,"leg":4294967296,"token":"t","address":"a"})",             // leg too large
           R"({"v":256,"leg":1,"token":"t","address":"a"})",                    // v over a byte
           R"({"v":1,"leg":7,"leg":8,"token":"t","address":"a"})",              // duplicate key
           R"({"v":1,"leg":7,"token":"t","address":"a"} x)",                    // trailing junk
           R"([1,3,"t"])", R"([1,3,"t","a","tcp",0])",
       }) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

// Compares whole strings, so member order and spacing count too. An accepted answer with an empty
// code has no code member at all, and a quote inside a code is escaped. The parentheses around
// each braced temporary keep its commas from splitting the macro's arguments.
TEST(RelayLegAnswer, CompactJsonInItsOrder) {
  EXPECT_EQ((RelayLegAnswer{7, false, "busy"}.to_json()), R"({"v":1,"leg":7,"ok":false,"code":"busy"})");
  EXPECT_EQ((RelayLegAnswer{12, true, ""}.to_json()), R"({"v":1,"leg":12,"ok":true})");
  EXPECT_EQ((RelayLegAnswer{1, false, "a\"b"}.to_json()), R"({"v":1,"leg":1,"ok":false,"code":"a\"b"})");
}

// A port is required and must fit 16 bits, so 70000 fails. IPv6 has to stand in brackets and IPv4
// must not. Host names are refused rather than looked up.
TEST(RelayLegAsk, SocketAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4:5", true},  {"[::1]:443", true}, {"[::ffff:1.2.3.4]:1", true},
      {"1.2.3.4", false},   {"[::1]", false},    {"::1:5", false},
      {"1.2.3.4:", false},  {"1.2.3.4:70000", false}, {"host:5", false}, {"[1.2.3.4]:5", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_socket_address(text).has_value(), ok) << text;
}

// The ask parses but its address is unusable, so decide answers busy, hands out no permit and
// leaves the gate's count at zero. The empty third argument means there is no visit check.
TEST(RelayLegDecide, AnAddressWithoutPortIsBusy) {
  auto gate = HandshakeGate::make();
  auto d = decide(ask_from("203.0.113.5"), *gate, {});
  EXPECT_EQ(d.answer.to_json(), R"({"v":1,"leg":7,"ok":false,"code":"busy"})");
  EXPECT_FALSE(d.permit);
  EXPECT_EQ(gate->total(), 0u);
}

// The gate counts by IP address and ignores the port: ports 1000, 2000 and 3000 all fall under the
// same four places.
TEST(RelayLegDecide, FifthAskFromOneAddressIsBusyWhileFourLegsLive) {
  auto gate = HandshakeGate::make();
  std::vector<HandshakePermit> live;
  for (int i = 0; i < 4; ++i) {
    auto d = decide(ask_from("203.0.113.5:1000", i), *gate, {});
    ASSERT_TRUE(d.answer.ok) << i;
    // The permit is what holds the place. Left in d, it would be destroyed at the end of each pass
    // and the fifth ask would get in.
    live.push_back(std::move(*d.permit));
  }
  auto fifth = decide(ask_from("203.0.113.5:2000", 4), *gate, {});
  EXPECT_EQ(fifth.answer.to_json(), R"({"v":1,"leg":4,"ok":false,"code":"busy"})");
  // Another address still gets in, and the slot comes back with a leg's end.
  EXPECT_TRUE(decide(ask_from("[2001:db8::1]:9", 5), *gate, {}).answer.ok);
  // Destroying one permit takes the address from four live places to three, so the next ask
  // becomes the fourth.
  live.pop_back();
  auto again = decide(ask_from("203.0.113.5:3000", 6), *gate, {});
  EXPECT_TRUE(again.answer.ok);
}

TEST(RelayLegDecide, VisitCheckCodeRefusesAndGivesThePermitBack) {
  auto gate = HandshakeGate::make();
  std::string seen_token, seen_address;
  // The check gets the token and the full address text, port included. Both arrive as views, so
  // they are copied into strings that can still be read after the call.
  auto d = decide(ask_from("203.0.113.5:1000"), *gate, [&](std::string_view token, std::string_view address) {
    seen_token = token;
    seen_address = address;
    return std::optional<std::string>("no_visit");
  });
  EXPECT_EQ(d.answer.to_json(), R"({"v":1,"leg":7,"ok":false,"code":"no_visit"})");
  EXPECT_EQ(seen_token, "viewer-token");
  EXPECT_EQ(seen_address, "203.0.113.5:1000");
  // Counted while d is still alive, so the place was given back by the refusal itself and not by d
  // going out of scope.
  EXPECT_EQ(gate->total(), 0u);
}

// The result is the smaller of the transport's limit and the relay's, with 1200 standing in when
// the relay names none. A relay value may therefore lift the cap above 1200: min(1404, 1400) gives
// 1400, while the same path without a relay value gets 1200.
TEST(RelayLegDatagrams, TheRelaysLimitOr1200CapsTheTransports) {
  struct Case {
    std::size_t transport;
    std::optional<std::uint16_t> relay;
    std::size_t want;
  };
  const Case cases[] = {
      {16384, std::nullopt, 1200},  // a carrier, no word from the relay
      {1404, std::nullopt, 1200},   // a QUIC path that takes more
      {1154, std::nullopt, 1154},   // a QUIC path that takes less
      {16384, 900, 900},
      {1404, 1400, 1400},
      {0, 1200, 0},  // no datagrams on the connection
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_max_datagram(c.transport, c.relay), c.want) << c.transport;
  }
}
