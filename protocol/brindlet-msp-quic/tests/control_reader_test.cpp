// The control reader over a real QUIC stream of our layer on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using test_support::run_until;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<std::optional<wire::ControlFrame>, std::string>;

// Builds a frame: `len` in two bytes, the kind, a zero byte, then the body. A correct `len` counts
// everything after itself, so three body bytes need 5. It is passed separately from the body so
// that a test can announce a length that does not match.
Bytes frame(std::uint16_t len, std::uint8_t kind, Bytes body = {}) {
  Bytes out(2);
  brindlet_msp::store_u16(out.data(), len);
  out.push_back(kind);
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Counts the reads the reader makes from the stream.
class CountingRecv : public wire::RecvStream {
 public:
  // `reads` is held by reference and belongs to the fixture, so the count can still be read after
  // this object has moved into the channel.
  CountingRecv(std::unique_ptr<wire::RecvStream> inner, int& reads) : inner_(std::move(inner)), reads_(reads) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point deadline) override {
    auto got = co_await inner_->read(out, deadline);
    // Only reads that brought data count; the end of the stream or a timeout leaves the number
    // alone.
    if (got.status == wire::StreamRead::Status::Data) ++reads_;
    co_return got;
  }

 private:
  std::unique_ptr<wire::RecvStream> inner_;
  int& reads_;
};

// Host and client share one io_context, so nothing moves unless a helper runs it. `send` writes as
// the client, while `start_read`, `run` and `read` drive the host's reader.
class ControlReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = test_support::connect_loopback(io_, io_, [this](std::shared_ptr<quic::Connection> c) {
      hub_ = binding::QuicStreams::attach(std::move(c));
    });
    server_ = pair.server;
    client_ep_ = pair.client_endpoint;
    client_ = pair.client;
    bool up = false;
    quic::ConnectionHandlers h;
    h.on_handshake = [&] { up = true; };
    client_->set_handlers(h);
    // Both conditions are needed: the client's handshake can finish on its own, but `send` also
    // needs the hub, which is set when the host's connection is handed over.
    ASSERT_TRUE(run_until(io_, [&] { return up && hub_; }));
    auto s = client_->open_stream(true, 0);
    ASSERT_TRUE(s);
    stream_ = *s;
  }

  // Sends `bytes` from the client and, the first time, makes the host's reader.
  void send(const Bytes& bytes, bool fin = false) {
    // The write has to come before the accept, because a QUIC peer learns of a stream only from
    // the first frame that arrives on it.
    ASSERT_TRUE(client_->write(stream_, bytes, fin));
    if (reader_) return;
    // The outer optional says that the coroutine has finished, the inner one whether it got a
    // stream.
    std::optional<std::optional<std::int64_t>> got;
    boost::asio::co_spawn(io_, [&]() -> wire::Task<void> {
      got = co_await hub_->accept_bidi(wire::Clock::now() + std::chrono::seconds(20));
    }, boost::asio::detached);
    ASSERT_TRUE(run_until(io_, [&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    auto channel = std::make_shared<wire::Framed>(hub_->send(**got),
                                                  std::make_unique<CountingRecv>(hub_->recv(**got), reads_));
    reader_ = std::make_unique<ControlReader>(channel);
  }

  // Starts one read_frame; `run()` waits for it.
  void start_read() {
    // The answer goes to a member because the coroutine is still running when this function
    // returns; clearing it first keeps `run` from taking the previous answer.
    result_.reset();
    boost::asio::co_spawn(io_, [this]() -> wire::Task<void> { result_ = co_await reader_->read_frame(); },
                          boost::asio::detached);
  }
  Result run() {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the next line supplies an error instead.
    EXPECT_TRUE(run_until(io_, [&] { return result_.has_value(); }));
    return result_ ? *result_ : Result(std::unexpected("no answer"));
  }
  Result read() {
    start_read();
    return run();
  }
  // Lets the client's bytes reach the host's stream.
  void settle() { run_until(io_, [] { return false; }, std::chrono::milliseconds(150)); }

  // Declared first and so destroyed last, after the endpoints, connection, hub and reader that
  // work on it.
  boost::asio::io_context io_;
  std::shared_ptr<quic::Endpoint> server_, client_ep_;
  std::shared_ptr<quic::Connection> client_;
  std::shared_ptr<binding::QuicStreams> hub_;
  std::int64_t stream_ = 0;
  std::unique_ptr<ControlReader> reader_;
  // Has three layers: unset while no answer came, then an error or a value, and in the value
  // either a frame or nothing when the stream ended.
  std::optional<Result> result_;
  int reads_ = 0;
};

TEST_F(ControlReaderTest, LengthLimits) {
  struct Case {
    std::uint16_t len;
    std::string error;
  };
  // A length must cover at least the kind and the zero byte, hence 2, and 16385 is refused as too
  // large. Just the four header bytes are sent, so the refusal comes from the length alone,
  // without waiting for a body.
  for (const Case& k : {Case{1, "invalid control len: < 2"}, Case{16385, "message too large: 16385 bytes"}}) {
    // Dropping the reader makes `send` accept again, this time on the connection that the second
    // `SetUp` creates.
    reader_.reset();
    SetUp();
    send(frame(k.len, 9));
    auto got = read();
    ASSERT_FALSE(got) << k.len;
    EXPECT_EQ(got.error(), k.error);
  }
}

TEST_F(ControlReaderTest, EmptyBodyAndTwoFramesFromOneRead) {
  Bytes two = frame(2, 7);
  Bytes second = frame(5, 8, {1, 2, 3});
  two.insert(two.end(), second.begin(), second.end());
  send(two);
  // Lets both frames arrive before the read starts; otherwise the second might need a read of its
  // own and the count of 1 would not hold.
  settle();
  auto a = read();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (wire::ControlFrame{7, 0, {}}));
  auto b = read();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (wire::ControlFrame{8, 0, {1, 2, 3}}));
  EXPECT_EQ(reads_, 1);
}

TEST_F(ControlReaderTest, OneFrameOverThreeReads) {
  const Bytes whole = frame(12, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The 14 bytes go out as 3, 5 and 6. The first cut falls inside the four-byte header and the
  // second inside the body.
  send(Bytes(whole.begin(), whole.begin() + 3));
  start_read();
  // The pause keeps the pieces apart, so that each one costs a read and the count comes to 3.
  settle();
  send(Bytes(whole.begin() + 3, whole.begin() + 8));
  settle();
  EXPECT_FALSE(result_.has_value());
  send(Bytes(whole.begin() + 8, whole.end()));
  auto got = run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(reads_, 3);
}

TEST_F(ControlReaderTest, StreamEndingAfterThreeBytesIsTheEnd) {
  // Three bytes are less than a header. Ending there gives an empty value, as a regular end would,
  // and not an error.
  send(Bytes{10, 0, 3}, true);
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(ControlReaderTest, APlainFrameOnASealedStreamIsRefused) {
  send(frame(4, 9, {1, 2}));
  brindlet_msp::SessionSecret secret{};
  // The seal is attached after the bytes were sent but before the first read, so the reader
  // already expects sealed frames when it looks at this one.
  reader_->attach_seal(brindlet_msp::SessionSeal::create(secret));
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "sealed control: sealed control frame malformed");
}

}  // namespace

namespace {

// Frames that came with one read are taken without waiting, with the reader's
// own error texts; a frame still incomplete is left to the next read.
TEST_F(ControlReaderTest, FramesAlreadyBufferedAreTakenWithoutWaiting) {
  Bytes bytes = frame(3, 1, {1});
  // The second of these has a length below 2. The third announces 6, thus four body bytes, but
  // brings one.
  for (const Bytes& next : {frame(4, 2, {2, 2}), frame(1, 9), frame(6, 3, {3})}) {
    bytes.insert(bytes.end(), next.begin(), next.end());
  }
  send(bytes);
  settle();
  auto first = read();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, 1);
  auto second = reader_->take_buffered();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, 2);
  EXPECT_EQ(Bytes((*second)->body.begin(), (*second)->body.end()), (Bytes{2, 2}));
  auto bad = reader_->take_buffered();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid control len: < 2");
  EXPECT_EQ(reads_, 1);
}

TEST_F(ControlReaderTest, AnIncompleteFrameIsNotTaken) {
  const Bytes whole = frame(12, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Bytes bytes = frame(2, 7);
  // Five bytes are the second frame's header and one of its ten body bytes.
  bytes.insert(bytes.end(), whole.begin(), whole.begin() + 5);
  send(bytes);
  settle();
  ASSERT_TRUE(read());
  auto none = reader_->take_buffered();
  // An incomplete frame is no error: the call succeeds with nothing in it and keeps the five
  // bytes, which the later `read` joins with the remaining nine.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  send(Bytes(whole.begin() + 5, whole.end()));
  auto got = read();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
