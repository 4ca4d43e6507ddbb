// Opening the link against a fake model service on loopback: the request, the
// Hello, and the join's reading of what the service answers.
#include <gtest/gtest.h>

#include <brindlet_msp/hello.hpp>

#include "brindlet_link/link.hpp"
#include "fake_service.hpp"
#include "drive.hpp"

namespace {

using namespace brindlet_link;
using namespace link_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brindlet_model::ModelRecord;

using ConnectResult = std::expected<Link, LinkError>;

// Wrapped so that a spawned task's result type has a default value.
asio::awaitable<std::optional<ConnectResult>> connect(std::string base, std::string token = "tok-1",
                                                      std::string name = "desk", ConnectOptions options = {}) {
  // The parameters are taken by value, so they live in the coroutine frame: a test can pass a
  // temporary such as service.base() to a task that runs only later.
  co_return co_await Link::connect(std::move(base), std::move(token), std::move(name), std::move(options));
}

// Both ends run on the one io_context. The server coroutine copies the Hello and its frame heads
// into the test's variables, and the checks read them only after both tasks have finished.
TEST(LinkConnect, TheRequestAndTheHelloAsTheServiceSeesThem) {
  asio::io_context io;
  FakeModelService service(io);
  std::string hello_text;
  std::vector<LinkReader::FrameHead> hello_frames;
  const std::string long_name(1500, 'n');  // the Hello is then over 1200 bytes
  // The closure gets a name because a coroutine lambda reaches its captures through the closure
  // object, which therefore has to outlive the task.
  auto server_body = [&]() -> asio::awaitable<bool> {
    auto peer = co_await service.accept();
    if (!peer) co_return false;
    LinkReader reader;
    auto hello = co_await read_hello(*peer, reader);
    if (!hello) co_return false;
    hello_text = *hello;
    hello_frames = reader.frames;
    // The join ends only once a Welcome and the configs of both model tracks have arrived, so all
    // three are sent before the client can finish.
    co_await peer->send_all(control_frames(2, welcome_json()));
    co_await peer->send_all(control_frames(4, track_config_json("model.state", 3)));
    co_await peer->send_all(control_frames(4, track_config_json("model.commands", 4)));
    co_return true;
  };
  auto server = spawn(io, server_body());
  auto client = spawn(io, connect(service.base() + "//", "tok-1", long_name));
  ASSERT_TRUE(drive(io, [&] { return client->done && server->done; }));
  ASSERT_TRUE((*client->get()).has_value()) << (*client->get()).error();
  ASSERT_TRUE(server->get());

  const auto& upgrade = service.last_upgrade();
  EXPECT_EQ(upgrade.target, "/api/v2/model") << "every trailing slash removed";
  EXPECT_EQ(upgrade.authorization, "Bearer tok-1");
  EXPECT_EQ(upgrade.subprotocol, "msp-tcp.1");

  // The client's name alone is 1500 bytes, so the Hello cannot fit in one payload of 1200 and
  // needs at least two.
  ASSERT_GE(hello_frames.size(), 2u) << "a Hello over 1200 bytes comes in several carrier frames";
  std::size_t total = 0;
  for (std::size_t i = 0; i < hello_frames.size(); ++i) {
    EXPECT_EQ(hello_frames[i].id, 0);
    EXPECT_EQ(hello_frames[i].kind, 0);
    EXPECT_LE(hello_frames[i].len, 1200u);
    if (i + 1 < hello_frames.size()) {
      EXPECT_EQ(hello_frames[i].len, 1200u) << "only the last frame is shorter";
    }
    total += hello_frames[i].len;
  }
  // The 4 bytes beyond the JSON text are the control frame's own head, a 16-bit length and a
  // 16-bit kind. They are sent once for the whole Hello, not once per carrier frame.
  EXPECT_EQ(total, hello_text.size() + 4);

  const auto hello = brindlet_msp::Hello::deserialize(hello_text);
  ASSERT_TRUE(hello.has_value()) << hello.error();
  EXPECT_EQ(hello->v, 2);
  EXPECT_EQ(hello->client, (brindlet_msp::ClientInfo{long_name, "brindlet-link", "0.4.3", "linux", std::nullopt}));
  EXPECT_EQ(hello->auth.kind(), brindlet_msp::AuthKind::account);
  ASSERT_EQ(hello->caps.tracks.size(), 1u);
  EXPECT_EQ(hello->caps.tracks[0].family, "model");
  EXPECT_EQ(hello->caps.tracks[0].version, 1);
  EXPECT_TRUE(hello->caps.codecs.empty());
  EXPECT_EQ(hello->display, (brindlet_msp::DisplayInfo{0, 0, 0.0f, false}));
  ASSERT_EQ(hello->subscribe.size(), 2u);
  EXPECT_EQ(hello->subscribe[0].track, "model.state");
  EXPECT_EQ(hello->subscribe[1].track, "model.commands");
  EXPECT_FALSE(hello->identity.has_value());
  EXPECT_EQ(hello_text.find("tok-1"), std::string::npos) << "the token travels only in the upgrade";
}

// A token with a line break, a DEL or a NUL has to fail before the link dials. The one pending
// accept covers all four tokens: a single connection from any of them would finish it.
TEST(LinkConnect, ATokenThatCannotBeAHeaderValueOpensNoConnection) {
  asio::io_context io;
  FakeModelService service(io);
  auto accept_body = [&]() -> asio::awaitable<bool> { co_return co_await service.accept() != nullptr; };
  auto accepted = spawn(io, accept_body());
  // The last token is given its length of 3, since a string built from the literal alone would
  // stop at the NUL and become a plain "a".
  for (const std::string& token : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto client = spawn(io, connect(service.base(), token));
    ASSERT_TRUE(drive(io, [&] { return client->done; }));
    ASSERT_FALSE((*client->get()).has_value());
    EXPECT_EQ((*client->get()).error(), LinkError::connect("failed to parse header value"));
    EXPECT_EQ((*client->get()).error().display(), "connect: failed to parse header value");
  }
  // Keeps the loop turning after the last failure, so that a connection opened late would still
  // reach the pending accept and be noticed.
  turn_for(io, 200ms);
  EXPECT_FALSE(accepted->done) << "no connection was opened";
}

// The TCP connection succeeds in these cases and the answer to the upgrade is what fails. A
// missing subprotocol and a different one must give the same error text.
TEST(LinkConnect, AnUpgradeTheLinkCannotUseFailsToConnect) {
  struct Case {
    std::string name;
    ServiceOptions options;
    std::string display;
  };
  const std::vector<Case> cases{
      {"no subprotocol selected", ServiceOptions{std::nullopt, std::nullopt, std::nullopt},
       "connect: the server did not select the subprotocol msp-tcp.1"},
      {"another subprotocol", ServiceOptions{std::string("msp-tcp.2"), std::nullopt, std::nullopt},
       "connect: the server did not select the subprotocol msp-tcp.1"},
      {"refused 401", ServiceOptions{std::string("msp-tcp.1"), std::nullopt, 401u},
       "connect: The WebSocket handshake was declined by the remote peer"},
  };
  // Every case gets its own io_context and service, so a server task still pausing from one case
  // cannot take the next case's connection.
  for (const auto& c : cases) {
    asio::io_context io;
    FakeModelService service(io, c.options);
    auto server_body = [&]() -> asio::awaitable<bool> {
      auto peer = co_await service.accept();
      if (peer) co_await pause(2s);  // holds the connection while the client judges the answer
      co_return true;
    };
    auto server = spawn(io, server_body());
    auto client = spawn(io, connect(service.base()));
    // Waits for the client alone, so a case does not sit out the server's two-second pause.
    ASSERT_TRUE(drive(io, [&] { return client->done; })) << c.name;
    ASSERT_FALSE((*client->get()).has_value()) << c.name;
    EXPECT_EQ((*client->get()).error().display(), c.display) << c.name;
  }
}

TEST(LinkConnect, AServiceThatCannotBeReachedOrAnAddressThatIsNoWebSocketFailToConnect) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    // Binds a port only to learn its number; the end of the block gives it up, so the first case
    // dials a port where nothing should be listening.
    FakeModelService gone(io);
    closed_port = gone.port();
  }
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ws://127.0.0.1:" + std::to_string(closed_port), ""},
      {"http://127.0.0.1:1", "connect: unsupported url scheme"},
      {"ws://:80", "connect: empty host in url"},
      {"ws://127.0.0.1:99999", "connect: invalid port in url"},
      // A documentation address: refused before any packet leaves.
      {"ws://192.0.2.1", "connect: refused: a bearer token is sent over plain ws only to this computer; use wss"},
  };
  for (const auto& [base, display] : cases) {
    auto client = spawn(io, connect(base));
    ASSERT_TRUE(drive(io, [&] { return client->done; })) << base;
    ASSERT_FALSE((*client->get()).has_value()) << base;
    EXPECT_EQ((*client->get()).error().kind, LinkError::Kind::Connect) << base;
    // An empty display means that only the error's kind is checked, as for the closed port.
    if (!display.empty()) {
      EXPECT_EQ((*client->get()).error().display(), display);
    }
  }
}

// What the service sends after reading the Hello, and how the join ends.
struct JoinCase {
  std::string name;
  std::vector<Bytes> script;     // carrier frames after the Hello
  // With false the server holds the connection open for a while instead, so the join has to end
  // through what it read and not through a close.
  bool close_after = true;       // close the connection after the script
  // When left empty, the join must fail with a text that begins "protocol: json: ", whatever the
  // parser says after it.
  std::string expect;            // the error's display text, or "ok <session id>"
};

// Lets a script be written as a sum of frame lists, sent in the order written. The left side is
// taken by value, so a chain of sums keeps extending one list.
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Bytes> welcome(std::string_view session) { return control_frames(2, welcome_json(session)); }
std::vector<Bytes> config(std::string_view track, std::uint16_t id) {
  return control_frames(4, track_config_json(track, id));
}

// Each case plays a script after the Hello and compares how the join ends. The order of Welcome
// and configs must not matter, and tracks other than the two model tracks must not complete the
// join.
TEST(LinkConnect, TheJoinReadsUntilAWelcomeAndBothModelTracks) {
  const auto models = config("model.state", 3) + config("model.commands", 4);
  // The header announces 9 payload bytes (9, 0 in little-endian order) but a single byte follows
  // it.
  Bytes bad_length{0, 0, 0, 0, 9, 0, 1};
  // The second Welcome can still win because it comes before the configs, while the join is open.
  // A chunk of 7 spreads one Welcome over many carrier frames, so the join has to collect bytes
  // across frames. In the text case, the byte ff is not valid UTF-8 and comes back as the
  // replacement character, ef bf bd.
  const std::vector<JoinCase> cases{
      {"configs before the Welcome", models + welcome("00000000000000a1"), false, "ok 00000000000000a1"},
      {"a Welcome and other tracks wait", welcome("00000000000000a2") + config("video.main", 5) + config("audio", 6),
       true, "protocol: closed before Welcome"},
      {"a second Welcome replaces the first",
       welcome("00000000000000a3") + welcome("00000000000000b3") + models, false, "ok 00000000000000b3"},
      {"kind 127 is skipped", control_frames(127, "\x01") + control_frames(14, "{}") + welcome("00000000000000a4") + models,
       false, "ok 00000000000000a4"},
      {"a Welcome cut into small frames", control_frames(2, welcome_json("00000000000000a5"), 7) + models, false,
       "ok 00000000000000a5"},
      {"a close during the join", {}, true, "protocol: closed before Welcome"},
      {"refused 401 expired", control_frames(126, refuse_json(401, "expired", "sign in again")), false,
       "refused 401 expired"},
      {"a text from the peer", control_frames(6, "not \xff now"), false, "protocol: not \xef\xbf\xbd now"},
      {"a frame whose length does not match", {bad_length}, false,
       "protocol: invalid tcp frame: length does not match the message"},
      {"a control length below 2", {Bytes{0, 0, 0, 0, 4, 0, 1, 0, 2, 0}}, false, "protocol: invalid control len: < 2"},
      {"a Welcome that does not read", control_frames(2, "{}"), false, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeModelService service(io);
    auto server_body = [&]() -> asio::awaitable<bool> {
      auto peer = co_await service.accept();
      if (!peer) co_return false;
      LinkReader reader;
      if (!co_await read_hello(*peer, reader)) co_return false;
      co_await peer->send_all(c.script);
      if (c.close_after) {
        co_await peer->close();
      } else {
        co_await pause(500ms);
      }
      co_return true;
    };
    auto server = spawn(io, server_body());
    auto client = spawn(io, connect(service.base()));
    ASSERT_TRUE(drive(io, [&] { return client->done; })) << c.name;
    auto& result = *client->get();
    // The session id starts after the three characters of "ok ", so "ok 00000000000000a1" expects
    // 00000000000000a1.
    if (c.expect.starts_with("ok ")) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->welcome.session_id, c.expect.substr(3)) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      if (c.expect.empty()) {
        EXPECT_TRUE(result.error().display().starts_with("protocol: json: ")) << c.name << ": " << result.error();
      } else {
        EXPECT_EQ(result.error().display(), c.expect) << c.name;
      }
    }
    // Gives the server task time to end before the service and closure it refers to are destroyed.
    // Whether it does so within 10 seconds is not asserted.
    drive(io, [&] { return server->done; }, 10s);
  }
}

// Track 5 gets a frame before the client has been told that 5 is model.state. The record must be
// kept through the join and then come out of the inbound queue ahead of the later one.
TEST(LinkConnect, AnEarlyFrameOnAModelTrackIsDeliveredByTheRunningLink) {
  asio::io_context io;
  FakeModelService service(io);
  const ModelRecord early(ModelRecord::Fact{"early", brindlet_model::Value(1)});
  const ModelRecord later(ModelRecord::Fact{"later", brindlet_model::Value(2)});
  auto server_body = [&]() -> asio::awaitable<bool> {
    auto peer = co_await service.accept();
    if (!peer) co_return false;
    LinkReader reader;
    if (!co_await read_hello(*peer, reader)) co_return false;
    // One ServiceTrack makes both records, so only the early frame carries the unit header. Were
    // that frame lost, the later record would arrive on a stream that was never opened.
    ServiceTrack five(5);
    co_await peer->send_all(five.frames(early));  // before the Welcome
    co_await peer->send_all(welcome("00000000000000e1") + config("model.state", 5) + config("model.commands", 6));
    co_await peer->send_all(five.frames(later));
    // The peer belongs to this coroutine and goes away when it returns, so the pause keeps the
    // connection up while the client takes both records.
    co_await pause(3s);
    co_return true;
  };
  auto server = spawn(io, server_body());
  auto client = spawn(io, connect(service.base()));
  ASSERT_TRUE(drive(io, [&] { return client->done; }));
  ASSERT_TRUE((*client->get()).has_value()) << (*client->get()).error();
  // One star opens the optional, the other the expected. The reference points into the client
  // task's result, so client has to stay alive as long as link is used.
  auto& link = *(*client->get());
  auto first = spawn(io, link.inbound.next());
  ASSERT_TRUE(drive(io, [&] { return first->done; }));
  ASSERT_TRUE(first->get().has_value());
  EXPECT_EQ(*first->get(), early);
  auto second = spawn(io, link.inbound.next());
  ASSERT_TRUE(drive(io, [&] { return second->done; }));
  ASSERT_TRUE(second->get().has_value());
  EXPECT_EQ(*second->get(), later);
  drive(io, [&] { return server->done; });
}

}  // namespace
