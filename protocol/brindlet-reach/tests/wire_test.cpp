// Control frames over a stream: limits, split reads, sealing, handing the stream back.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_reach/wire.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using reach_test::CollectingSend;
using reach_test::run_task;
using reach_test::ScriptedRecv;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises length-prefixed control frames passing through wire::Framed, with scripted streams in
// place of a connection. A test queues byte chunks in a Channel's script, gets frames back with
// read_control or take_buffered, and compares kinds, bodies and error texts, while written bytes
// collect in a shared vector. Framed owns its two streams, so the shared pointers are what let a
// test add chunks or inspect output afterwards. Sealed tests install a seal and turn sealing on
// before the first frame, then feed the sender's bytes to a receiver's script.
struct Channel {
  std::shared_ptr<ScriptedRecv::Script> script = std::make_shared<ScriptedRecv::Script>();
  std::shared_ptr<Bytes> sent = std::make_shared<Bytes>();
  // Must stay below script and sent: members are initialised in declaration order, and both
  // streams are built from those pointers.
  wire::Framed framed{std::make_unique<CollectingSend>(sent), std::make_unique<ScriptedRecv>(script)};
};

// Builds a plain frame by hand, independently of write_control. The little-endian length counts
// kind and flags as well as the body, but not itself: a 5000-byte body gives 5002 = 0x138A, sent
// as 8A 13, and 5004 bytes in all.
Bytes wire_control(std::uint8_t kind, std::uint8_t flags, const Bytes& body) {
  Bytes f{static_cast<std::uint8_t>((body.size() + 2) & 0xff), static_cast<std::uint8_t>((body.size() + 2) >> 8), kind,
          flags};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct WireTest : ::testing::Test {
  asio::io_context io;

  std::expected<std::optional<wire::ControlFrame>, wire::Error> read(wire::Framed& f) {
    return run_task(io, wire::read_control(f));
  }
  std::expected<void, wire::Error> write(wire::Framed& f, std::uint8_t kind, const Bytes& body) {
    // The coroutine reaches f, kind and body through the closure, a temporary that lives until
    // this return statement ends. That is long enough because run_task hands back the finished
    // result within the same statement.
    return run_task(io, [&]() -> asio::awaitable<std::expected<void, wire::Error>> {
      co_return co_await wire::write_control(f, kind, 0, body);
    }());
  }
};

TEST_F(WireTest, LengthLimitsOnRead) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  // The length must cover kind and flags, hence the minimum of 2. Bytes 01 40 are 0x4001 = 16385,
  // one above the largest accepted length. No case supplies a body, so the four header bytes alone
  // must bring the refusal; waiting for more would meet the stream's end instead.
  const Case cases[] = {
      {{0x01, 0x00, 0x05, 0x00}, "protocol: invalid control len: < 2"},
      {{0x00, 0x00, 0x00, 0x00}, "protocol: invalid control len: < 2"},
      {{0x01, 0x40, 0x05, 0x00}, "protocol: message too large: 16385 bytes"},
      {{0xff, 0xff, 0x05, 0x00}, "protocol: message too large: 65535 bytes"},
  };
  for (const auto& c : cases) {
    Channel ch;
    ch.script->chunks.push_back(c.bytes);
    auto got = read(ch.framed);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Three bytes of a length-1 frame are not judged yet: the stream's end comes first.
  Channel ch;
  ch.script->chunks.push_back({0x01, 0x00, 0x05});
  auto got = read(ch.framed);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(WireTest, SplitReadsComeOutOnceAndLeftoversGoBack) {
  Channel ch;
  const Bytes body(5000, 0x33);
  Bytes all = wire_control(9, 2, body);
  const Bytes small = wire_control(7, 0, {});
  all.insert(all.end(), small.begin(), small.end());
  all.insert(all.end(), {0xAA, 0xBB, 0xCC});  // the start of whatever comes next
  // Delivered one byte, then 700 bytes at a time.
  ch.script->chunks.push_back(Bytes(all.begin(), all.begin() + 1));
  // The 5011 bytes arrive as 1, seven times 700, then 110. That last chunk holds the final 103
  // bytes of the first frame, the whole 4-byte second frame and the 3 trailing bytes, so the
  // second read has to be served from what the first left buffered.
  for (std::size_t at = 1; at < all.size(); at += 700) {
    ch.script->chunks.push_back(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 700))));
  }
  auto first = read(ch.framed);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (wire::ControlFrame{9, 2, body}));
  auto second = read(ch.framed);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (wire::ControlFrame{7, 0, {}}));

  // into_parts is called on an rvalue and gives up the streams along with the bytes read past the
  // last frame. Those bytes are gone from the stream, so whoever takes it over must process unread
  // first.
  auto parts = std::move(ch.framed).into_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->unread, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(parts->send && parts->recv);
}

TEST_F(WireTest, TheStreamEndingInsideAFrameIsTheEnd) {
  Channel ch;
  Bytes f = wire_control(3, 0, Bytes(10, 1));
  // Leaves the 4-byte header and 4 of the 10 body bytes. A cut-off frame is reported like a clean
  // end, as an empty optional and not as an error.
  f.resize(8);
  ch.script->chunks.push_back(f);
  auto got = read(ch.framed);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(WireTest, AReadFailureCarriesTheStreamsText) {
  Channel ch;
  ch.script->fail = "stream reset by peer: error 7";
  auto got = read(ch.framed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the connection is closed: stream reset by peer: error 7");
}

TEST_F(WireTest, PlainWriteLimits) {
  Channel ch;
  // 16382 + 2 = 16384 is the largest length field, and its 2-byte prefix makes 16386 bytes on the
  // wire.
  ASSERT_TRUE(write(ch.framed, 5, Bytes(16382, 1)));
  EXPECT_EQ(ch.sent->size(), 16386u);
  EXPECT_EQ((*ch.sent)[0], 0x00);
  EXPECT_EQ((*ch.sent)[1], 0x40);  // 16384
  auto too_big = write(ch.framed, 5, Bytes(16383, 1));
  ASSERT_FALSE(too_big);
  // On writing, the message names the body size, 16383; on reading, it names the length field.
  EXPECT_EQ(too_big.error().message(), "protocol: message too large: 16383 bytes");
}

TEST_F(WireTest, SealedFramesRoundTripWithinTheirLimit) {
  brindlet_msp::SessionSecret secret(std::span<const std::uint8_t, 32>(Bytes(32, 9).data(), 32));
  std::shared_ptr<brindlet_msp::SessionSeal> host = brindlet_msp::SessionSeal::create(secret);
  std::shared_ptr<brindlet_msp::SessionSeal> client = brindlet_msp::SessionSeal::create_client(secret);
  ASSERT_TRUE(host && client);

  Channel sender;
  sender.framed.install_seal(host);
  sender.framed.set_sealed(true);
  // Sealing adds 30 bytes to a body, prefix included, so 16356 is the largest sealed body: 16356 +
  // 30 = 16386, the same wire size as the largest plain frame.
  ASSERT_TRUE(write(sender.framed, 14, Bytes(16356, 4)));
  EXPECT_EQ(sender.sent->size(), 16386u);
  EXPECT_EQ((*sender.sent)[0] | ((*sender.sent)[1] << 8), 16384);
  EXPECT_EQ((*sender.sent)[2], 0x74);
  auto refused = write(sender.framed, 14, Bytes(16357, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sealed data refused: output buffer too small");
  const Bytes hello{'h', 'i'};
  // Written after a refusal on purpose: the receiver below opens both frames, which shows that the
  // refused write neither sent bytes nor upset the sequence.
  ASSERT_TRUE(write(sender.framed, 3, hello));

  Channel receiver;
  receiver.framed.install_seal(client);
  receiver.framed.set_sealed(true);
  receiver.script->chunks.push_back(*sender.sent);
  auto first = read(receiver.framed);
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().message());
  EXPECT_EQ((*first)->kind, 14);
  EXPECT_EQ((*first)->body, Bytes(16356, 4));
  auto second = read(receiver.framed);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (wire::ControlFrame{3, 0, hello}));

  // A tampered frame is refused by the seal.
  Channel tampered;
  // Needs its own client seal. The one above has already opened these counters, and a seal refuses
  // a counter it has seen.
  tampered.framed.install_seal(brindlet_msp::SessionSeal::create_client(secret));
  tampered.framed.set_sealed(true);
  Bytes bad = *sender.sent;
  // Byte 40 lies within the first frame, which is 16386 bytes long.
  bad[40] ^= 1;
  tampered.script->chunks.push_back(bad);
  auto got = read(tampered.framed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sealed data refused: authentication failed");
}

// A send that lets other tasks run before it takes the bytes, so writes overlap.
class YieldingSend : public wire::SendStream {
 public:
  explicit YieldingSend(std::shared_ptr<Bytes> sink) : sink_(std::move(sink)) {}
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    // Suspends before touching bytes, so the span must stay valid until the coroutine resumes.
    // Other writers get to run in this gap, and a Framed that did not queue its writes could let
    // them mix.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    sink_->insert(sink_->end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<Bytes> sink_;
};

TEST_F(WireTest, OverlappingSealedWritesGoOutWholeAndInOrder) {
  brindlet_msp::SessionSecret secret(std::span<const std::uint8_t, 32>(Bytes(32, 9).data(), 32));
  auto sent = std::make_shared<Bytes>();
  wire::Framed sender(std::make_unique<YieldingSend>(sent), std::make_unique<ScriptedRecv>(
                                                                  std::make_shared<ScriptedRecv::Script>()));
  sender.install_seal(brindlet_msp::SessionSeal::create(secret));
  sender.set_sealed(true);
  const std::vector<Bytes> bodies{Bytes(300, 1), Bytes(5, 2), Bytes(16356, 3), Bytes(0)};
  int done = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // i is captured by value because the coroutines run after the loop has moved on; sender,
    // bodies and done are captured by reference and outlive io.run(). The bodies differ in size,
    // from 0 to the sealed maximum, so a swap or a mixed-up frame shows in the comparison.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      if (co_await wire::write_control(sender, static_cast<std::uint8_t>(10 + i), 0, bodies[i])) ++done;
    }, asio::detached);
  }
  io.run();
  // A context that has run out of work stays stopped until restart(), and the reads below use io
  // again.
  io.restart();
  ASSERT_EQ(done, 4);

  Channel receiver;
  receiver.framed.install_seal(brindlet_msp::SessionSeal::create_client(secret));
  receiver.framed.set_sealed(true);
  receiver.script->chunks.push_back(*sent);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto got = read(receiver.framed);
    ASSERT_TRUE(got && *got) << i << ": " << (got ? "end" : got.error().message());
    EXPECT_EQ(**got, (wire::ControlFrame{static_cast<std::uint8_t>(10 + i), 0, bodies[i]})) << i;
  }
}

// What take_buffered gave, as text: "none", "error: {text}", or "{kind}:{body size}".
std::string taken(wire::Framed& f, Bytes* body = nullptr) {
  auto got = wire::take_buffered(f);
  if (!got) return "error: " + got.error().message();
  if (!*got) return "none";
  if (body) body->assign((*got)->body.begin(), (*got)->body.end());
  return std::to_string((*got)->kind) + ":" + std::to_string((*got)->body.size());
}

TEST_F(WireTest, TakeBufferedHandsOutOnlyWholeFramesAcrossSplitReads) {
  Channel ch;
  const Bytes a = wire_control(1, 0, Bytes(10, 0xA1));
  const Bytes b = wire_control(2, 7, Bytes{1, 2, 3});
  const Bytes c = wire_control(3, 0, Bytes(20, 0xC3));
  // A's first 3 bytes; the rest of A, all of B and 2 bytes of C; the rest of C.
  ch.script->chunks.push_back(Bytes(a.begin(), a.begin() + 3));
  // The frames are 14, 7 and 24 bytes long, so this chunk is 11 + 7 + 2 = 20 bytes. The first read
  // needs two chunks and leaves B and the start of C buffered.
  Bytes second(a.begin() + 3, a.end());
  second.insert(second.end(), b.begin(), b.end());
  second.insert(second.end(), c.begin(), c.begin() + 2);
  ch.script->chunks.push_back(second);
  ch.script->chunks.push_back(Bytes(c.begin() + 2, c.end()));
  ch.script->chunks.push_back({0xEE});

  EXPECT_EQ(taken(ch.framed), "none") << "nothing read yet";
  auto first = read(ch.framed);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (wire::ControlFrame{1, 0, Bytes(10, 0xA1)}));
  Bytes body;
  EXPECT_EQ(taken(ch.framed, &body), "2:3");
  EXPECT_EQ(body, (Bytes{1, 2, 3}));
  EXPECT_EQ(taken(ch.framed), "none") << "2 bytes of C are buffered";
  auto third = read(ch.framed);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->kind, 3);
  EXPECT_EQ(taken(ch.framed), "none");
  auto parts = std::move(ch.framed).into_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->unread, Bytes{}) << "the byte after C was not read";
}

TEST_F(WireTest, AFrameLongerThanOneReadIsTakenOnlyOnceWhole) {
  Channel ch;
  // Keeps the script from ending once its chunks run out, so the deadline stops the partial read
  // and not the end of the stream.
  ch.script->hang = true;
  Bytes all = wire_control(5, 0, Bytes(wire::max_plain_body, 0x55));  // 16386 bytes: five reads of 4096
  const Bytes small = wire_control(6, 0, Bytes{9});
  all.insert(all.end(), small.begin(), small.end());
  ch.script->chunks.push_back(Bytes(all.begin(), all.begin() + 4096));
  auto partial = run_task(io, wire::read_control_until(ch.framed, wire::Clock::now() + std::chrono::milliseconds(50)));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, wire::Read::Status::TimedOut);
  EXPECT_EQ(taken(ch.framed), "none") << "a quarter of the frame is buffered";
  // The timed-out read must keep its 4096 bytes, since only the rest is queued here. Of 16391
  // bytes in all, the last chunk carries 7: the big frame's final 2 and the whole 5-byte small
  // frame.
  for (std::size_t at = 4096; at < all.size(); at += 4096) {
    ch.script->chunks.push_back(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 4096))));
  }
  auto big = read(ch.framed);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->body, Bytes(wire::max_plain_body, 0x55));
  Bytes body;
  EXPECT_EQ(taken(ch.framed, &body), "6:1");
  EXPECT_EQ(body, Bytes{9});
  EXPECT_EQ(taken(ch.framed), "none");
}

brindlet_msp::SessionSecret test_secret() {
  return brindlet_msp::SessionSecret(std::span<const std::uint8_t, 32>(Bytes(32, 9).data(), 32));
}

// Sealed frames as the host's channel writes them.
Bytes sealed_frames(WireTest& t, const std::vector<Bytes>& bodies) {
  Channel sender;
  sender.framed.install_seal(brindlet_msp::SessionSeal::create(test_secret()));
  sender.framed.set_sealed(true);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(t.write(sender.framed, static_cast<std::uint8_t>(20 + i), bodies[i]));
  }
  return *sender.sent;
}

TEST_F(WireTest, SealedFramesAreOpenedOnTheFastPath) {
  const std::vector<Bytes> bodies{Bytes{}, Bytes(100, 1), Bytes(3000, 2), Bytes(16356, 3)};
  Channel ch;
  ch.framed.install_seal(brindlet_msp::SessionSeal::create_client(test_secret()));
  ch.framed.set_sealed(true);
  ch.script->chunks.push_back(sealed_frames(*this, bodies));
  auto first = read(ch.framed);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (wire::ControlFrame{20, 0, bodies[0]}));
  // The rest came with the same reads of 4096 bytes, the largest over several.
  std::size_t next = 1;
  // The sealed frames take 30, 130, 3030 and 16386 bytes. A first read of 4096 holds the first
  // three plus 906 bytes of the last, so the last needs read_control. Either route is accepted for
  // a frame, but the bodies must come in order.
  while (next < bodies.size()) {
    Bytes body;
    const std::string got = taken(ch.framed, &body);
    if (got == "none") {
      auto f = read(ch.framed);
      ASSERT_TRUE(f && *f);
      body = (*f)->body;
    } else {
      EXPECT_EQ(got, std::to_string(20 + next) + ":" + std::to_string(bodies[next].size()));
    }
    EXPECT_EQ(body, bodies[next]) << next;
    ++next;
  }
  EXPECT_EQ(taken(ch.framed), "none");
}

TEST_F(WireTest, ABadFrameOnTheFastPathIsRefusedAsReadControlRefusesIt) {
  const Bytes good_plain = wire_control(1, 0, Bytes{7});
  const Bytes sealed = sealed_frames(*this, {Bytes{7}, Bytes(40, 8)});
  const std::size_t first_len = 1 + 30;  // the first sealed frame: its 1-byte body + 30
  Bytes tampered = sealed;
  // Byte 51 of the whole, which is byte 20 of the second frame; the first one stays intact.
  tampered[first_len + 20] ^= 1;
  Bytes replayed(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(first_len));
  replayed.insert(replayed.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(first_len));
  Bytes plain_on_sealed(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(first_len));
  plain_on_sealed.insert(plain_on_sealed.end(), good_plain.begin(), good_plain.end());
  auto with_tail = [&](Bytes tail) {
    Bytes b = good_plain;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    bool sealed;
    Bytes bytes;  // a good frame, then the bad one
    std::string error;
    bool consumed;  // the bad frame is gone after the refusal
  };
  const Case cases[] = {
      {"length 1", false, with_tail({0x01, 0x00, 0x05, 0x00}), "protocol: invalid control len: < 2", false},
      {"length 16385", false, with_tail({0x01, 0x40, 0x05, 0x00}), "protocol: message too large: 16385 bytes", false},
      {"tampered", true, tampered, "sealed data refused: authentication failed", true},
      {"replayed", true, replayed, "sealed data refused: counter 0 already seen or too old", true},
      {"plain on sealed", true, plain_on_sealed, "sealed data refused: sealed control frame malformed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel fast, slow;
    // Both channels read the same bytes, each through its own client seal; with a shared one, the
    // second channel's good frame would be refused as a repeat of counter 0. The good frame is
    // read first because take_buffered looks only at bytes already read, and this read brings in
    // the bad frame too.
    for (Channel* ch : {&fast, &slow}) {
      if (c.sealed) {
        ch->framed.install_seal(brindlet_msp::SessionSeal::create_client(test_secret()));
        ch->framed.set_sealed(true);
      }
      ch->script->chunks.push_back(c.bytes);
      auto good = read(ch->framed);
      ASSERT_TRUE(good && *good);
      EXPECT_EQ((*good)->body, Bytes{7});
    }
    EXPECT_EQ(taken(fast.framed), "error: " + c.error);
    auto slow_got = read(slow.framed);
    ASSERT_FALSE(slow_got);
    EXPECT_EQ(slow_got.error().message(), c.error);
    // A bad length leaves the bytes in place, so asking again gives the same error. A frame the
    // seal refuses is removed, and with nothing behind it the next call finds none.
    EXPECT_EQ(taken(fast.framed), c.consumed ? "none" : "error: " + c.error);
  }
}

TEST_F(WireTest, AQuicChannelHasNoCarrierParts) {
  Channel ch;
  // This Framed was built from a send and a receive stream, so there is no carrier to hand back
  // and the result is empty.
  EXPECT_FALSE(std::move(ch.framed).into_carrier_parts());
}

}  // namespace
