// The relay attach exchange over a scripted stream.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>

#include "brindlet_reach/relay.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"

namespace asio = boost::asio;
namespace relay = brindlet_reach::relay;
namespace wire = brindlet_reach::wire;
using reach_test::CollectingSend;
using reach_test::run_task;
using reach_test::ScriptedRecv;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one control frame as it lies on the wire: a two-byte little-endian length, the kind, the
// flags, then the body. The length counts the kind and flags bytes but not itself, so the body
// "{}" under kind 5 gives 04 00 05 00 7b 7d. The length has only 16 bits, so a body may be at most
// 65533 bytes long.
Bytes control(std::uint8_t kind, std::uint8_t flags, std::string_view body) {
  Bytes f{static_cast<std::uint8_t>((body.size() + 2) & 0xff), static_cast<std::uint8_t>((body.size() + 2) >> 8), kind,
          flags};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct Outcome {
  std::expected<relay::RelayAttached, relay::AttachError> result;
  Bytes sent;
};

// Runs one whole attach against a scripted relay. Each element of `frames` becomes a chunk of its
// own. `hang` and `fail` matter only once the chunks are used up, and `fail` wins if both are set,
// because ScriptedRecv looks at it first.
Outcome attach(asio::io_context& io, const relay::RelayAsk& ask, std::vector<Bytes> frames, bool hang = false,
               std::string fail = {}) {
  auto script = std::make_shared<ScriptedRecv::Script>();
  for (auto& f : frames) script->chunks.push_back(std::move(f));
  script->hang = hang;
  script->fail = std::move(fail);
  auto sent = std::make_shared<Bytes>();
  wire::Framed channel(std::make_unique<CollectingSend>(sent), std::make_unique<ScriptedRecv>(script));
  relay::AttachOptions options;
  // Must stay well below the 10 s limit of run_task; otherwise a silent relay would end in
  // run_task's exception and not in an attach error.
  options.deadline = std::chrono::milliseconds(60);  // stands for the 32 s of a real leg
  auto result = run_task(io, relay::attach(channel, ask, options));
  return Outcome{std::move(result), *sent};
}

TEST(RelayAsk, WrittenExactly) {
  struct Case {
    relay::RelayAsk ask;
    const char* json;
  };
  // The comparison is on text, so field order and spacing count too. A quote and a backslash in
  // the token must come out escaped, `leg` is left out when it is not set, and 4294967295, the
  // greatest unsigned 32-bit value, must be printed without a sign.
  const Case cases[] = {
      {{"my-mac", relay::RelayRole::Host, "t0k\"en\\", std::nullopt},
       R"({"v":1,"slug":"my-mac","role":"host","token":"t0k\"en\\"})"},
      {{"s", relay::RelayRole::Participant, "", 3}, R"({"v":1,"slug":"s","role":"participant","token":"","leg":3})"},
      {{"s", relay::RelayRole::Host, "x", 4294967295u}, R"({"v":1,"slug":"s","role":"host","token":"x","leg":4294967295})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ask.to_json(), c.json);
}

TEST(FrameKind, KnownKindsOnly) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    const bool known = (b >= 1 && b <= 9) || b == 12 || b == 14 || b == 16 || (b >= 112 && b <= 116) || b == 118 ||
                       b == 119 || b == 126 || b == 127;
    // A byte outside the known set has to map to 0. Printing `b` as an int makes a failure show
    // the number and not a character.
    EXPECT_EQ(brindlet_reach::FrameKind::from_byte(static_cast<std::uint8_t>(b)), known ? b : 0) << b;
  }
}

TEST(RelayAttach, TheAskGoesOutAsAPlainKind112Frame) {
  asio::io_context io;
  const relay::RelayAsk ask{"my-mac", relay::RelayRole::Host, "secret-token", std::nullopt};
  auto out = attach(io, ask, {control(113, 0, R"({"v":1,"peer":true})")});
  ASSERT_TRUE(out.result);
  // Compares everything that was sent, so a second frame, a set flag or a wrong length would fail
  // here as well.
  EXPECT_EQ(out.sent, control(112, 0, ask.to_json()));
}

TEST(RelayAttach, Answers) {
  const relay::RelayAsk host{"slug", relay::RelayRole::Host, "tok", std::nullopt};
  const relay::RelayAsk participant{"slug", relay::RelayRole::Participant, "tok", std::nullopt};
  const relay::RelayAsk numbered_host{"slug", relay::RelayRole::Host, "tok", 2};
  // `peer` and `transport` are looked at only when `error` is empty, so the failing cases leave
  // them at their defaults.
  struct Case {
    const char* what;
    relay::RelayAsk ask;
    std::vector<Bytes> frames;
    bool hang;
    std::string error;  // empty: attached
    bool peer = false;
    std::optional<relay::RelayTransport> transport = std::nullopt;
  };
  // A host without a leg number takes the first answer; a participant or a numbered leg reads on
  // until `peer` is true. Kind 5 is skipped with flag 0x80 but is an error without it. Unexpected
  // kinds are printed in hex, so 0xAB shows as "ab". A missing field is reported at the closing
  // brace, column 13 of {"peer":true}. A refusal that cannot be parsed becomes status 0 with the
  // word "refused". The timeout text says 30 s even though the deadline here is 60 ms.
  const std::vector<Case> cases = {
      {"host leg returns whatever peer says", host, {control(113, 0, R"({"v":1,"peer":false})")}, false, "", false},
      {"participant waits for the peer",
       participant,
       {control(113, 0, R"({"v":1,"peer":false})"),
        control(113, 0, R"({"v":1,"peer":true,"transport":"tcp","max_datagram":1200,"x":[1]})")},
       false,
       "",
       true,
       relay::RelayTransport::Tcp},
      {"a numbered leg waits too", numbered_host,
       {control(113, 0, R"({"v":1,"peer":false})"), control(113, 0, R"({"v":1,"peer":true,"transport":null})")},
       false, "", true},
      {"version 2", host, {control(113, 0, R"({"v":2,"peer":true})")}, false, "protocol: relay version 2"},
      {"v missing", host, {control(113, 0, R"({"peer":true})")}, false,
       "protocol: missing field `v` at line 1 column 13"},
      {"a field twice", host, {control(113, 0, R"({"v":1,"peer":true,"peer":true})")}, false,
       "protocol: duplicate field `peer` at line 1 column 26"},
      {"flag 0x80 frames are skipped", host,
       {control(5, 0x80, "{}"), control(113, 0, R"({"v":1,"peer":true})")}, false, "", true},
      {"unexpected kind", host, {control(5, 0, "{}")}, false, "protocol: unexpected message 5 before RelayAttached"},
      {"unknown kind", host, {control(0xAB, 0, "{}")}, false, "protocol: unexpected message ab before RelayAttached"},
      {"refusal", host, {control(126, 0, R"({"status":423,"error":"timeout","message":"no host"})")}, false,
       "refused: 423 timeout"},
      {"unreadable refusal", host, {control(126, 0, "nope")}, false, "refused: 0 refused"},
      {"bye", host, {control(127, 0, "")}, false, "protocol: the relay said bye"},
      {"end before attach", host, {}, false, "protocol: the relay closed the leg before attaching it"},
      {"silence", host, {}, true, "no host leg within 30 s"},
      {"the deadline holds across interim answers", participant, {control(113, 0, R"({"v":1,"peer":false})")}, true,
       "no host leg within 30 s"},
  };
  for (const auto& c : cases) {
    // A fresh io_context for each case keeps handlers left over from one exchange out of the next.
    asio::io_context io;
    auto out = attach(io, c.ask, c.frames, c.hang);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << c.what << ": " << out.result.error().message();
      EXPECT_EQ(out.result->peer, c.peer) << c.what;
      EXPECT_EQ(out.result->transport, c.transport) << c.what;
    } else {
      ASSERT_FALSE(out.result) << c.what;
      EXPECT_EQ(out.result.error().message(), c.error) << c.what;
      // Every ask in the table carries the token "tok", so this checks that no error text gives
      // the token away.
      EXPECT_EQ(out.result.error().message().find("tok"), std::string::npos);
    }
  }
}

TEST(RelayAttach, AReadFailureIsAWireError) {
  asio::io_context io;
  // There are no frames, so the very first read fails. A stream that merely ends, as in the table
  // above, is a protocol error instead.
  auto out = attach(io, {"s", relay::RelayRole::Host, "", std::nullopt}, {}, false, "connection lost");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, relay::AttachError::Kind::Wire);
  EXPECT_EQ(out.result.error().message(), "the connection is closed: connection lost");
}

TEST(RelayAttached, ReadsItsFields) {
  auto got = relay::RelayAttached::read(
      R"({"v":1,"peer":true,"max_datagram":1350,"budget_kbps":8000,"transport":"quic","address":"198.51.100.4:4433"})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->max_datagram, 1350);
  EXPECT_EQ(got->budget_kbps, 8000u);
  EXPECT_EQ(got->transport, relay::RelayTransport::Quic);
  EXPECT_EQ(got->address, "198.51.100.4:4433");
  // In turn: a number where a boolean belongs, text after the object, a version that does not fit
  // in eight bits, an unknown transport name, and JSON that is cut off and not an object.
  for (const char* bad : {R"({"v":1,"peer":1})", R"({"v":1,"peer":true} x)", R"({"v":256,"peer":true})",
                          R"({"v":1,"peer":true,"transport":"udp"})", "[1"}) {
    EXPECT_FALSE(relay::RelayAttached::read(bad)) << bad;
  }
}

}  // namespace
