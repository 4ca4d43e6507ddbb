// The running link against a fake model service on loopback: records both ways,
// the ways a link ends, and the same over TLS with a test certificate.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "brindlet_link/link.hpp"
#include "fake_service.hpp"
#include "drive.hpp"

namespace {

using namespace brindlet_link;
using namespace link_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brindlet_model::ModelRecord;
using brindlet_model::Value;

// Wraps the result in an optional so that it has a default value, and fixes the token and name,
// which these tests do not examine.
asio::awaitable<std::optional<std::expected<Link, LinkError>>> run_connect(std::string base, ConnectOptions options = {}) {
  co_return co_await Link::connect(std::move(base), "tok", "desk", std::move(options));
}

/// Captures what the link logs, as "<level> <message>" lines.
class LogCapture {
 public:
  // Any logger already registered under the name is dropped first, because spdlog refuses to
  // register a name twice. The sink flushes after each message, so text() is up to date at once,
  // and the pattern leaves out the time so that tests can compare whole lines.
  LogCapture() {
    spdlog::drop(std::string(log_target));
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(std::string(log_target), sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // The sink writes into out_, so the logger leaves the registry before that stream is destroyed.
  // Tests create the capture before the Rig for the same reason: the link then goes away first.
  ~LogCapture() { spdlog::drop(std::string(log_target)); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

ModelRecord open_social() { return ModelRecord(ModelRecord::Open{"social", {""}, std::nullopt, std::nullopt, false}); }
ModelRecord command(std::uint64_t id) { return ModelRecord(ModelRecord::Command{id, "friend.add", Value(brindlet_model::Map{}), std::nullopt}); }
ModelRecord fact(std::string kind) { return ModelRecord(ModelRecord::Fact{std::move(kind), Value(1)}); }

/// A message one byte short of a carrier header.
Bytes carrier_frame_bad() { return Bytes{3, 0, 6, 0, 1}; }

/// A connected link and its fake service's side of the connection.
struct Rig {
  // Declared first and so destroyed last, since the service, the peer and the link all work on
  // this io_context.
  asio::io_context io;
  FakeModelService service;
  std::unique_ptr<Peer> peer;
  std::optional<Link> link;

  // Runs the accept and the join to their end inside the constructor. A constructor cannot return
  // a failure, so link stays empty when connecting failed, and each test checks it before use.
  explicit Rig(ServiceOptions options = {}, ConnectOptions connect_options = {}) : service(io, std::move(options)) {
    auto accept_body = [this]() -> asio::awaitable<bool> {
      peer = co_await service.accept();
      // The join is answered only when there is a peer; after a failed handshake the pointer is
      // null and the task gives false.
      co_return peer && co_await answer_join(*peer, 3, 4);
    };
    auto server = spawn(io, accept_body());
    auto client = spawn(io, run_connect(service.base(), std::move(connect_options)));
    EXPECT_TRUE(drive(io, [&] { return client->done && server->done; }));
    if (client->done && client->get()->has_value()) link.emplace(std::move(**client->get()));
  }

  // Turns the io_context until the task is done and hands out its result. A task that does not
  // finish in time is recorded as a failure, but the calling test goes on.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto s = spawn(io, std::move(task));
    EXPECT_TRUE(drive(io, [&] { return s->done; }));
    return std::move(s->get());
  }

  /// The records the link delivers until its inbound queue ends (at most `limit`).
  std::vector<ModelRecord> take(std::size_t limit) {
    // Stopping at the limit says nothing about the queue's end. A result shorter than the limit
    // does, since only an empty next() leaves the loop early; tests use this to see that the queue
    // has ended.
    std::vector<ModelRecord> out;
    while (out.size() < limit) {
      auto next = run(link->inbound.next());
      if (!next) break;
      out.push_back(std::move(*next));
    }
    return out;
  }
};

// Four records go out through one outbox and must be sorted onto two tracks by their type, each
// track with its own stream and its own sequence. Then records come back on both tracks, mixed
// with messages the link has to pass over.
TEST(LinkRun, RecordsTravelBothWaysOnTheirTracks) {
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  // The host's records: Open and Ack on model.state, Commands on model.commands.
  const std::vector<ModelRecord> sent{open_social(), command(1), ModelRecord(ModelRecord::Ack{"m1"}), command(2)};
  for (const auto& r : sent) ASSERT_TRUE(rig.link->outbox.send(r));
  LinkReader reader;
  auto read_four = [&]() -> asio::awaitable<bool> {
    std::size_t seen = 0;
    while (seen < 4) {
      auto got = co_await rig.peer->recv();
      if (got.kind != Received::Kind::Binary) co_return false;
      if (!reader.feed(got.bytes)) co_return false;
      // Adds up both tracks because the loop waits for four records in total, whichever track they
      // come on. Indexing the map creates an empty list for a track not seen yet.
      seen = reader.tracks[3].size() + reader.tracks[4].size();
    }
    co_return true;
  };
  ASSERT_TRUE(rig.run(read_four()));
  ASSERT_EQ(reader.tracks[3].size(), 2u);
  ASSERT_EQ(reader.tracks[4].size(), 2u);
  EXPECT_EQ(reader.tracks[3][0].record, sent[0]);
  EXPECT_EQ(reader.tracks[3][1].record, sent[2]);
  EXPECT_EQ(reader.tracks[4][0].record, sent[1]);
  EXPECT_EQ(reader.tracks[4][1].record, sent[3]);
  for (const auto track : {3, 4}) {
    EXPECT_EQ(reader.stream_starts[track], (Bytes{static_cast<std::uint8_t>(track), 0, 6, 0}))
        << "the unit header opens the stream in the first frame";
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& h = reader.tracks[track][i].header;
      // Sequence numbers count per track: both tracks run 0, 1 although the four records were sent
      // alternately.
      EXPECT_EQ(h.sequence, i) << track;
      EXPECT_EQ(h.schema, 1);
      EXPECT_EQ(h.flags, 0);
      EXPECT_EQ(h.time_us, 0u);
      EXPECT_EQ(h.track, track);
    }
  }
  for (const auto& f : reader.frames) EXPECT_EQ(f.kind, 6);

  // The service's records, with a control frame and a third track's frame among
  // them that the running link ignores.
  ServiceTrack state(3), commands(4), third(9);
  const ModelRecord answer(ModelRecord::Answer{1, 5, Value(true)});
  auto send_body = [&]() -> asio::awaitable<bool> {
    co_await rig.peer->send_all(state.frames(fact("a")));
    co_await rig.peer->send_all(control_frames(14, "{}"));
    co_await rig.peer->send_all(third.frames(fact("elsewhere")));
    co_await rig.peer->send_text("ignored");
    co_await rig.peer->send_all(commands.frames(answer));
    co_await rig.peer->send_all(state.frames(fact("b")));
    co_return true;
  };
  rig.run(send_body());
  // The answer sits between the two facts, as sent: records of both tracks leave one inbound queue
  // in the order they arrived.
  EXPECT_EQ(rig.take(3), (std::vector<ModelRecord>{fact("a"), answer, fact("b")}));
  EXPECT_FALSE(rig.link->task.ended());
}

// Two threads send 300 commands each while the test's thread runs the io_context. The order
// between the threads is left open, but each thread's own order must hold.
TEST(LinkRun, RecordsSentFromOtherThreadsAllArriveInTheirOrder) {
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  constexpr int per_thread = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    // Each thread owns a clone of the outbox. The Rig keeps the original, so the link still has a
    // sending end after both threads have finished.
    senders.emplace_back([outbox = rig.link->outbox.clone(), t] {
      for (int i = 0; i < per_thread; ++i) outbox.send(command(static_cast<std::uint64_t>(t * 1000 + i)));
    });
  }
  LinkReader reader;
  auto read_all = [&]() -> asio::awaitable<bool> {
    while (reader.tracks[4].size() < 2 * per_thread) {
      auto got = co_await rig.peer->recv();
      if (got.kind != Received::Kind::Binary || !reader.feed(got.bytes)) co_return false;
    }
    co_return true;
  };
  auto server = spawn(rig.io, read_all());
  ASSERT_TRUE(drive(rig.io, [&] { return server->done; }, 120s));
  for (auto& s : senders) s.join();
  ASSERT_TRUE(server->get());
  // Holds the next id expected from each thread. The first sends 0 to 299 and the second 1000 to
  // 1299, so an id of 1000 or more tells whose record it is.
  std::vector<std::uint64_t> next{0, 1000};
  for (std::size_t i = 0; i < reader.tracks[4].size(); ++i) {
    const auto& seen = reader.tracks[4][i];
    // The sequence follows the order on the wire, 0 to 599, however the two threads' records are
    // mixed.
    EXPECT_EQ(seen.header.sequence, i);
    ASSERT_TRUE(seen.record.has_value());
    const auto id = seen.record->get_if<ModelRecord::Command>()->id;
    auto& expected = next[id >= 1000 ? 1 : 0];
    EXPECT_EQ(id, expected) << "each thread's records keep their order";
    ++expected;
  }
  // After 300 records from each thread the counters stand at 300 and 1300, so none was lost or
  // sent twice.
  EXPECT_EQ(next, (std::vector<std::uint64_t>{per_thread, 1000 + per_thread}));
}

// The good record goes first, to show that what arrived before the bad frame is still delivered.
// The server then waits for a close message, which tells an orderly end from a dropped connection.
TEST(LinkRun, ABadFrameFromTheServiceEndsTheLinkWithOneWarning) {
  LogCapture log;
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  ServiceTrack state(3);
  auto send_body = [&]() -> asio::awaitable<bool> {
    co_await rig.peer->send_all(state.frames(fact("good")));
    co_await rig.peer->send(carrier_frame_bad());
    auto got = co_await rig.peer->recv();
    co_return got.kind == Received::Kind::Closed;
  };
  auto server = spawn(rig.io, send_body());
  EXPECT_EQ(rig.take(5), (std::vector<ModelRecord>{fact("good")})) << "the inbound queue ends after the good record";
  ASSERT_TRUE(drive(rig.io, [&] { return server->done; }));
  EXPECT_TRUE(server->get()) << "the service received a close message";
  ASSERT_TRUE(drive(rig.io, [&] { return rig.link->task.ended(); }));
  // Comparing the whole text, not searching in it, is what proves that there was exactly one line.
  // The bad message has 5 bytes and the header needs 6.
  EXPECT_EQ(log.text(), "warning model link: bad frame from the server error=message truncated: needed 6 bytes, had 5\n");
  EXPECT_FALSE(rig.link->outbox.send(open_social())) << "a record for an ended link is refused";
}

TEST(LinkRun, TheLinkEndsWhenTheServiceClosesOrGoesAway) {
  for (const bool close_message : {true, false}) {
    LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.link.has_value());
    if (close_message) {
      // This lambda captures nothing and takes the peer as a parameter, because the closure is a
      // temporary that is gone before the coroutine runs on; the parameter is kept in the
      // coroutine's frame.
      spawn(rig.io, [](Peer& p) -> asio::awaitable<bool> {
        co_await p.close();
        co_return true;
      }(*rig.peer));
    } else {
      rig.peer->drop();
    }
    EXPECT_TRUE(rig.take(1).empty()) << close_message;
    ASSERT_TRUE(drive(rig.io, [&] { return rig.link->task.ended(); }));
    EXPECT_EQ(log.text(), "") << "no warning";
  }
}

// The inbound end is moved into a local and destroyed before anything is sent. The link notices
// when it has a record to deliver, and the service sees the connection fail where a normal end
// would show a close message.
TEST(LinkRun, ARecordForAHostThatStoppedReadingEndsTheLinkWithoutACloseMessage) {
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  { auto gone = std::move(rig.link->inbound); }
  ServiceTrack state(3);
  auto send_body = [&]() -> asio::awaitable<Received> {
    co_await rig.peer->send_all(state.frames(fact("unread")));
    co_return co_await rig.peer->recv();
  };
  auto server = spawn(rig.io, send_body());
  ASSERT_TRUE(drive(rig.io, [&] { return server->done && rig.link->task.ended(); }));
  EXPECT_EQ(server->get().kind, Received::Kind::Failed) << "the connection was dropped, not closed";
}

TEST(LinkRun, DroppingEveryOutboxSendsACloseMessage) {
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  auto extra = rig.link->outbox.clone();
  // Assigning over the original gives up its sending end and leaves the clone's, so a single one
  // remains. The link must stay up through these moves and end only when that last one is
  // destroyed.
  rig.link->outbox = LinkOutbox(std::move(extra));  // one sending end left, moved around
  // The receive is started before the last sending end goes, so it is already waiting when the
  // close message comes.
  auto server = spawn(rig.io, rig.peer->recv());
  turn_for(rig.io, 100ms);
  EXPECT_FALSE(rig.link->task.ended()) << "a sending end is still there";
  EXPECT_FALSE(server->done);
  { auto gone = std::move(rig.link->outbox); }
  ASSERT_TRUE(drive(rig.io, [&] { return server->done && rig.link->task.ended(); }));
  EXPECT_EQ(server->get().kind, Received::Kind::Closed) << "the service received the close message";
  EXPECT_EQ(server->get().close_code, 0) << "a close message without a code";
  EXPECT_TRUE(rig.take(1).empty()) << "the inbound queue ends";
}

TEST(LinkRun, TheLinkClosesEvenIfTheServiceNeverAnswersTheClose) {
  Rig rig;
  ASSERT_TRUE(rig.link.has_value());
  { auto gone = std::move(rig.link->outbox); }
  // The service reads nothing, so it never answers the close.
  const auto start = std::chrono::steady_clock::now();
  // The allowance of 60 seconds is longer than the 30 checked below, so a slow end shows up as a
  // failed time check and not only as a timeout.
  ASSERT_TRUE(drive(rig.io, [&] { return rig.link->task.ended(); }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the closing handshake is given up";
  EXPECT_TRUE(rig.take(1).empty()) << "the inbound queue ends";
}

// The same certificate serves both halves. Given as an extra root it lets records pass both ways;
// without it the connect must fail in certificate verification.
TEST(LinkRun, OverTlsTheServiceIsTrustedThroughAnExtraRootOnly) {
  const auto cert = make_cert();
  {
    Rig rig(ServiceOptions{std::string("msp-tcp.1"), cert, std::nullopt}, ConnectOptions{{cert.der}});
    ASSERT_TRUE(rig.link.has_value());
    ASSERT_TRUE(rig.link->outbox.send(open_social()));
    LinkReader reader;
    auto read_one = [&]() -> asio::awaitable<bool> {
      while (reader.tracks[3].empty()) {
        auto got = co_await rig.peer->recv();
        if (got.kind != Received::Kind::Binary || !reader.feed(got.bytes)) co_return false;
      }
      ServiceTrack state(3);
      co_await rig.peer->send_all(state.frames(fact("over tls")));
      co_return true;
    };
    ASSERT_TRUE(rig.run(read_one()));
    EXPECT_EQ(reader.tracks[3][0].record, open_social());
    EXPECT_EQ(rig.take(1), (std::vector<ModelRecord>{fact("over tls")}));
  }
  // Without the extra root the certificate is not trusted.
  asio::io_context io;
  FakeModelService service(io, ServiceOptions{std::string("msp-tcp.1"), cert, std::nullopt});
  // The accept is expected to give no peer here, because the client breaks off the TLS handshake.
  // The result is not checked, as the client's error is what counts.
  auto accept_body = [&]() -> asio::awaitable<bool> { co_return co_await service.accept() != nullptr; };
  auto server = spawn(io, accept_body());
  auto client = spawn(io, run_connect(service.base()));
  ASSERT_TRUE(drive(io, [&] { return client->done; }));
  ASSERT_FALSE(client->get()->has_value());
  EXPECT_EQ(client->get()->error().kind, LinkError::Kind::Connect);
  EXPECT_NE(client->get()->error().text.find("certificate verify failed"), std::string::npos)
      << client->get()->error();
  // Lets the server's task come to its end before the closure and service it refers to are
  // destroyed.
  drive(io, [&] { return server->done; }, 10s);
}

}  // namespace
