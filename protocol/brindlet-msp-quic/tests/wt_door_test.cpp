#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/wt_door.hpp"
#include "brindlet_reach/tls.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"
#include "support/child_process.hpp"
#include "support/initial_flood.hpp"
#include "support/wt_client.hpp"

namespace brindlet_msp_quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_until;
using test_support::WtClient;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A plain control frame: u16 length (little-endian), kind, flags, body.
Bytes wt_door_control_frame(std::uint8_t kind, const std::string& body) {
  const std::size_t len = body.size() + 2;
  Bytes out{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The close capsule the client received on the session's request stream
// (stream 0) in a DATA frame: nothing when there is none; an error text when a
// DATA frame holds something else.
std::expected<std::optional<std::pair<std::uint32_t, std::string>>, std::string> close_capsule(WtClient& c) {
  h3::FrameReader frames;
  frames.feed(c.received[0]);
  std::optional<std::pair<std::uint32_t, std::string>> capsule;
  while (auto f = frames.next()) {
    if (!*f) break;
    if ((*f)->type != h3::frame::data) continue;
    h3::CapsuleReader capsules;
    capsules.feed((*f)->payload);
    auto one = capsules.next();
    if (!one || !*one) return std::unexpected(std::string("a DATA frame without a whole capsule"));
    if ((*one)->type != h3::capsule::close_webtransport_session) return std::unexpected(std::string("another capsule"));
    auto decoded = h3::decode_close((*one)->payload);
    if (!decoded) return std::unexpected("an unreadable close capsule: " + decoded.error());
    capsule = *decoded;
  }
  return capsule;
}

class WtDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = test_support::make_identity("host");
    params_.bind_address = asio::ip::make_address("127.0.0.1");
    params_.config_inputs.bind_address = params_.bind_address;
    params_.config_inputs.identity = &identity_;
    params_.config_inputs.host_name = "test host";
  }

  WtDoor open() {
    auto door = wt::open_webtransport_door(io_, params_);
    if (!door) throw std::runtime_error(door.error());
    return std::move(*door);
  }

  // A client connection from `from` (one client endpoint per address).
  std::unique_ptr<WtClient> connect(const WtDoor& door, const std::string& pin = {},
                                    const std::string& from = "127.0.0.1") {
    auto& endpoint = client_endpoints_[from];
    if (!endpoint) endpoint = test_support::client_endpoint(io_, from.c_str());
    return std::make_unique<WtClient>(endpoint, door.offer.current().port,
                                      pin.empty() ? door.offer.current().fingerprint : pin);
  }

  // A client with its session open at /msp and its first control frame sent.
  std::unique_ptr<WtClient> join(const WtDoor& door, std::int64_t* control = nullptr,
                                 const std::string& from = "127.0.0.1") {
    auto c = connect(door, {}, from);
    if (!run_until(io_, [&] { return c->handshake || c->close; }) || !c->handshake) return c;
    c->send_settings();
    const auto s = c->request("/msp");
    run_until(io_, [&] { return c->status(s).has_value() || c->close; });
    const auto ctl = c->open_session_stream(s, wt_door_control_frame(0x01, "{\"hello\":1}"));
    if (control) *control = ctl;
    return c;
  }

  asio::io_context io_;
  Identity identity_;
  WtDoorParams params_;
  std::map<std::string, std::shared_ptr<quic::Endpoint>> client_endpoints_;
};

TEST_F(WtDoorTest, ASessionAtMspHandsItsFirstFrameOriginAndBindingToTheJoin) {
  std::optional<wt::JoinStart> seen;
  params_.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
    auto binding = start.binding;
    seen = std::move(start);
    // Through the binding: a one-way stream of the host, and one datagram echoed.
    if (auto out = co_await binding->open_uni()) {
      const Bytes hello{'a', 'b', 'c'};
      (void)co_await out->write(hello);
      co_await out->finish();
    }
    if (auto d = co_await binding->link()->recv_datagram()) {
      Bytes back(binding->datagram_prefix().view().begin(), binding->datagram_prefix().view().end());
      back.insert(back.end(), d->begin(), d->end());
      binding->link()->send_datagram(back);
    }
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  test_support::LogCapture log(log::wt_target);
  auto door = open();
  std::int64_t control = 0;
  auto c = join(door, &control);
  ASSERT_TRUE(run_until(io_, [&] { return seen.has_value(); })) << log.text();
  EXPECT_EQ(c->status(0), 200);
  ASSERT_TRUE(seen->first_frame.has_value());
  ASSERT_TRUE(seen->first_frame->has_value());
  EXPECT_EQ((*seen->first_frame)->kind, 0x01);
  EXPECT_EQ(std::string((*seen->first_frame)->body.begin(), (*seen->first_frame)->body.end()), "{\"hello\":1}");
  EXPECT_EQ(seen->origin, "http://localhost");
  EXPECT_EQ(seen->control_stream, control);
  EXPECT_TRUE(seen->binding->webtransport());
  EXPECT_EQ(seen->binding->kind(), binding::Link::Kind::Quic);
  EXPECT_EQ(Bytes(seen->binding->datagram_prefix().view().begin(), seen->binding->datagram_prefix().view().end()),
            Bytes{0x00});
  EXPECT_EQ(seen->binding->max_datagram(), seen->connection->max_datagram_payload() - 1);
  EXPECT_GT(seen->binding->max_datagram(), 1000u);
  EXPECT_EQ(seen->config->limits, DoorLimits::webtransport());
  EXPECT_NE(log.text().find("webtransport: session from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.text().find("(origin http://localhost)"), std::string::npos);
  EXPECT_NE(log.text().find("0x2b603742=1"), std::string::npos) << "the peer's settings are logged";

  const Bytes datagram{0x00, 'p', 'i', 'n', 'g'};
  ASSERT_EQ(c->connection->send_datagram(Bytes{0x01, 'x'}), quic::DatagramSend::Queued);  // another session's: dropped
  ASSERT_EQ(c->connection->send_datagram(datagram), quic::DatagramSend::Queued);
  ASSERT_TRUE(run_until(io_, [&] { return !c->datagrams.empty(); }));
  EXPECT_EQ(c->datagrams.front(), datagram);
  // The host's stream: the server's fourth one-way stream (after control and QPACK).
  ASSERT_TRUE(run_until(io_, [&] { return c->ended[15]; })) << [&] {
    std::string keys;
    for (auto& [k, v] : c->received) keys += std::to_string(k) + ":" + std::to_string(v.size()) + " ";
    return keys;
  }();
  EXPECT_EQ(c->received[15], (Bytes{0x40, 0x54, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(door.counters->before_hello(), 0u);
  EXPECT_EQ(door.counters->browsers(), 1u);
  c->connection->close(0, "");
  EXPECT_TRUE(run_until(io_, [&] { return door.counters->browsers() == 0; })) << "the slot comes back";
}

// The host ends a session with its code: the browser reads the code from the
// close capsule on the session's request stream, which must reach it (and the
// stream's end) before the connection's close does.
TEST_F(WtDoorTest, AHostCloseSendsTheCodeInACapsuleBeforeTheConnectionCloses) {
  std::vector<std::shared_ptr<Binding>> bindings;
  params_.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
    bindings.push_back(start.binding);
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = open();
  const std::pair<std::uint32_t, std::string> cases[] = {{2, "host stopping"}, {4, "protocol error"}, {6, ""}};
  for (const auto& [code, reason] : cases) {
    bindings.clear();
    auto c = join(door);
    ASSERT_TRUE(run_until(io_, [&] { return !bindings.empty(); })) << code;
    bindings.front()->close(code, reason);
    EXPECT_TRUE(bindings.front()->is_closed()) << "closed for the session's tasks at once";
    ASSERT_TRUE(run_until(io_, [&] { return c->close.has_value(); })) << code;

    // Stream 0 as the client had it when the connection closed: the answer's
    // HEADERS, then a DATA frame with the capsule, then the stream's end.
    EXPECT_TRUE(c->ended[0]) << code;
    const auto capsule = close_capsule(*c);
    ASSERT_TRUE(capsule) << capsule.error() << ": " << code;
    ASSERT_TRUE(capsule->has_value()) << "no close capsule before the connection closed: " << code;
    EXPECT_EQ((*capsule)->first, code);
    EXPECT_EQ((*capsule)->second, reason);
    EXPECT_EQ(c->close->kind, quic::CloseInfo::Kind::Application) << code;
    EXPECT_EQ(c->close->code, code);
  }
}

// A door that stops ends the sessions still waiting for their admission as
// it ends joined ones: the close capsule with code 2 reaches the browser before
// the connection's close, and the door's socket closes within its limit.
TEST_F(WtDoorTest, AStoppingDoorSendsThePendingSessionsTheirCloseCapsule) {
  std::size_t waiting = 0;
  params_.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
    // An admission that never comes: the join waits until the connection goes.
    ++waiting;
    while (!start.wt->closed()) co_await start.wt->wait_event(Clock::now() + 1s);
    co_return wt::JoinResult{wt::JoinResult::Kind::Failed, "no admission", {}};
  };
  auto door = open();
  std::vector<std::unique_ptr<WtClient>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(join(door));
  ASSERT_TRUE(run_until(io_, [&] { return waiting == clients.size(); }));

  bool socket_closed = false;
  const auto stopping = Clock::now();
  door.endpoint->close();
  door.endpoint->when_closed([&] { socket_closed = true; });
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto& c = *clients[i];
    ASSERT_TRUE(run_until(io_, [&] { return c.close.has_value(); })) << i;
    EXPECT_TRUE(c.ended[0]) << i;
    const auto capsule = close_capsule(c);
    ASSERT_TRUE(capsule) << capsule.error() << ": " << i;
    ASSERT_TRUE(capsule->has_value()) << "no close capsule before the connection closed: " << i;
    EXPECT_EQ((*capsule)->first, 2u) << i;
    EXPECT_EQ(c.close->kind, quic::CloseInfo::Kind::Application) << i;
    EXPECT_EQ(c.close->code, 2u) << i;
  }
  ASSERT_TRUE(run_until(io_, [&] { return socket_closed; }, 10s));
  EXPECT_LT(Clock::now() - stopping, quic::Endpoint::closing_limit + 4s) << "with room for a loaded machine";
}

TEST_F(WtDoorTest, OtherPathsAndPlainRequestsGet404AndNoJoin) {
  bool joined = false;
  params_.join = [&](wt::JoinStart) -> asio::awaitable<wt::JoinResult> {
    joined = true;
    co_return wt::JoinResult{};
  };
  auto door = open();
  struct Case {
    std::string path, method, log;
  };
  const Case cases[] = {
      {"/msp/", "CONNECT", "webtransport: unknown path /msp/"},
      {"/", "CONNECT", "webtransport: unknown path /"},
      {"/msp?x=1", "CONNECT", "webtransport: unknown path /msp?x=1"},
      {"/msp", "GET", "webtransport: not a session request: GET /msp"},
  };
  for (const auto& k : cases) {
    test_support::LogCapture log(log::wt_target);
    auto c = connect(door);
    ASSERT_TRUE(run_until(io_, [&] { return c->handshake; }));
    c->send_settings();
    const auto s = c->request(k.path, k.method);
    ASSERT_TRUE(run_until(io_, [&] { return c->status(s).has_value(); })) << k.path;
    EXPECT_EQ(c->status(s), 404) << k.path;
    EXPECT_TRUE(run_until(io_, [&] { return c->close.has_value(); })) << "the connection is dropped: " << k.path;
    EXPECT_NE(log.text().find(k.log), std::string::npos) << log.text();
  }
  EXPECT_FALSE(joined);
  EXPECT_EQ(door.counters->before_hello(), 0u);
}

TEST_F(WtDoorTest, ASilentConnectionIsClosedAtFiveSeconds) {
  test_support::LogCapture log(log::wt_target);
  auto door = open();
  auto c = connect(door);
  ASSERT_TRUE(run_until(io_, [&] { return c->handshake; }));
  const auto start = Clock::now();
  ASSERT_EQ(door.counters->unproven.load(), 1u);  // the first comes in without a Retry
  ASSERT_TRUE(run_until(io_, [&] { return c->close.has_value(); }, 20s));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 9s);
  EXPECT_EQ(door.counters->before_hello(), 0u);
  EXPECT_EQ(door.counters->unproven.load(), 0u);
  EXPECT_NE(log.text().find("webtransport: handshake failed: no WebTransport session and Hello within 5s"),
            std::string::npos)
      << log.text();
}

// The first 16 waiting connections take the unproven places; every later one
// proves its address with a Retry and counts against 8 per address and 128 in
// all. A 9th proven one from an address is refused; with 128 waiting, a
// newcomer from another address comes in and the oldest waiting connection of
// the fullest address gives way (closed with code 5).
TEST_F(WtDoorTest, ProvenWaitingConnectionsAreHeldPerAddressAndTheOldestGivesWayWhenFull) {
  params_.first_frame_limit = 120s;  // room for 144 handshakes on a loaded machine
  test_support::LogCapture log(log::wt_target);
  auto door = open();
  std::vector<std::unique_ptr<WtClient>> waiting;
  for (std::size_t i = 0; i < wt::max_unproven; ++i) waiting.push_back(connect(door));
  ASSERT_TRUE(run_until(io_, [&] { return door.counters->unproven.load() == wt::max_unproven; }, 60s));
  const std::size_t addresses = wt::max_before_hello / wt::max_before_hello_per_address;
  auto address = [](std::size_t i) { return fmt::format("127.0.2.{}", i + 1); };
  for (std::size_t i = 0; i < wt::max_before_hello; ++i) {
    waiting.push_back(connect(door, {}, address(i % addresses)));
  }
  ASSERT_TRUE(run_until(
      io_, [&] { return std::ranges::all_of(waiting, [](auto& c) { return c->handshake; }); }, 120s));
  EXPECT_EQ(door.counters->unproven.load(), wt::max_unproven);
  EXPECT_EQ(door.counters->before_hello(), wt::max_before_hello);
  EXPECT_EQ(door.counters->waiting->count(asio::ip::make_address(address(3))), wt::max_before_hello_per_address);
  EXPECT_EQ(waiting.front()->connection->stats().retries_received, 0u);
  EXPECT_EQ(waiting.back()->connection->stats().retries_received, 1u);

  auto refused = connect(door, {}, address(0));
  ASSERT_TRUE(run_until(io_, [&] { return refused->close.has_value(); }));
  EXPECT_FALSE(refused->handshake);
  EXPECT_EQ(refused->connection->stats().retries_received, 1u);
  EXPECT_EQ(refused->close->kind, quic::CloseInfo::Kind::Transport);
  EXPECT_EQ(refused->close->code, 0x2u) << "CONNECTION_REFUSED";
  EXPECT_NE(log.text().find("webtransport: 128 connections before Hello (8 from its address); refused 127.0.2.1:"),
            std::string::npos)
      << log.text();
  for (const auto& c : waiting) EXPECT_FALSE(c->close) << "nobody gave way to a refused one";

  // A newcomer from elsewhere: the oldest of the fullest addresses gives way.
  auto& oldest = waiting[wt::max_unproven];
  auto newcomer = connect(door, {}, "127.0.0.1");
  ASSERT_TRUE(run_until(io_, [&] { return newcomer->handshake || newcomer->close; }));
  EXPECT_TRUE(newcomer->handshake);
  ASSERT_TRUE(run_until(io_, [&] { return oldest->close.has_value(); }));
  EXPECT_EQ(oldest->close->kind, quic::CloseInfo::Kind::Application);
  EXPECT_EQ(oldest->close->code, 5u);
  EXPECT_EQ(std::ranges::count_if(waiting, [](auto& c) { return c->close.has_value(); }), 1);
  EXPECT_EQ(door.counters->before_hello(), wt::max_before_hello);
  EXPECT_EQ(door.counters->waiting->count(asio::ip::make_address(address(0))), wt::max_before_hello_per_address - 1);
  EXPECT_NE(log.text().find("gave way to a newer connection"), std::string::npos);

  // A waiting one joins: its place comes back.
  auto& last = waiting.back();
  last->send_settings();
  const auto s = last->request("/msp");
  ASSERT_TRUE(run_until(io_, [&] { return last->status(s).has_value(); }));
  last->open_session_stream(s, wt_door_control_frame(0x01, "{}"));
  ASSERT_TRUE(run_until(io_, [&] { return door.counters->before_hello() == wt::max_before_hello - 1; }));
}

// One address that answers every Retry, 120 handshakes a second, and never
// finishes them (what kept every browser out: it took all 128 waiting places
// and renewed them as they expired) holds only its own 8 places; a browser
// from elsewhere that comes during it joins within a second.
TEST_F(WtDoorTest, OneAddressAnsweringRetriesKeepsNoBrowserOut) {
  std::size_t joined = 0;
  params_.join = [&](wt::JoinStart) -> asio::awaitable<wt::JoinResult> {
    ++joined;
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = open();
  test_support::FloodOptions f;
  f.target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), door.offer.current().port);
  f.from = "127.0.0.3";
  f.answer_retry = true;
  f.per_second = 120;
  f.lasting = std::chrono::seconds(6);
  test_support::InitialFlood flood(f);
  // Enough proven handshakes first to fill every waiting place twice over.
  ASSERT_TRUE(run_until(io_, [&] { return flood.proven() >= 2 * wt::max_before_hello || flood.done(); }, 20s));
  std::vector<double> join_ms;
  std::vector<std::unique_ptr<WtClient>> browsers;
  while (!flood.done()) {
    EXPECT_LE(door.counters->waiting->count(asio::ip::make_address("127.0.0.3")), wt::max_before_hello_per_address);
    const auto before = joined;
    const auto t0 = Clock::now();
    browsers.push_back(join(door));
    ASSERT_TRUE(run_until(io_, [&] { return joined > before; }, 3s))
        << "after " << flood.proven() << " proven handshakes; " << door.counters->before_hello() << " waiting";
    join_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_LT(join_ms.back(), 1000.0);
    run_until(io_, [] { return false; }, 1s);
  }
  ASSERT_FALSE(join_ms.empty());
  std::sort(join_ms.begin(), join_ms.end());
  std::printf("retry-answering flood: %zu proven of %zu handshakes; %zu browsers joined, slowest %.0f ms\n",
              flood.proven(), flood.started(), join_ms.size(), join_ms.back());
  EXPECT_GE(flood.proven(), 300u) << "the flood kept at least half its rate";
}

// Sessions that take a browser slot and then stall in the join (a key offer
// and nothing more, for as long as the join lets them) hold 8 slots of their
// address at most: 48 of them from one page leave room for another browser,
// which joins within a second; the 9th and later are told the door is full.
TEST_F(WtDoorTest, StallingSessionsFromOneAddressTakeAtMostItsShareOfTheSlots) {
  const auto staller = asio::ip::make_address("127.0.0.3");
  std::size_t joined = 0;
  params_.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
    if (HandshakeGate::key_of(start.peer.address()) == staller) {
      asio::steady_timer stall(co_await asio::this_coro::executor, 60s);
      boost::system::error_code ec;
      co_await stall.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return wt::JoinResult{wt::JoinResult::Kind::Failed, "stalled", {}};
    }
    ++joined;
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = open();
  std::vector<std::unique_ptr<WtClient>> stalling;
  std::vector<std::int64_t> controls(48);
  for (std::size_t i = 0; i < controls.size(); ++i) stalling.push_back(join(door, &controls[i], "127.0.0.3"));
  ASSERT_TRUE(run_until(io_, [&] {
    return std::ranges::count_if(stalling, [](auto& c) { return c->close.has_value(); }) ==
           static_cast<std::ptrdiff_t>(controls.size() - wt::max_browsers_per_address);
  }, 30s)) << door.counters->browsers() << " slots taken";
  EXPECT_EQ(door.counters->browsers(), wt::max_browsers_per_address);
  for (std::size_t i = wt::max_browsers_per_address; i < controls.size(); ++i) {
    EXPECT_EQ(stalling[i]->close->code, 503u) << i;
    EXPECT_EQ(stalling[i]->received[controls[i]], *brindlet_msp::Refuse::server_full().to_frame()) << i;
  }

  const auto t0 = Clock::now();
  auto browser = join(door);
  ASSERT_TRUE(run_until(io_, [&] { return joined == 1; }, 3s)) << door.counters->browsers() << " slots taken";
  const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_LT(took_ms, 1000.0);
  std::printf("with 48 stalling sessions from one address a browser joined in %.0f ms\n", took_ms);
  EXPECT_EQ(door.counters->browsers(), wt::max_browsers_per_address + 1);
}

// 200 half-open Initials a second (real handshake starts from new source
// ports, never finished, no Retry answered) keep no browser out: each browser
// that comes during the flood joins within 3 s. The flood lasts 4 s here;
// BRINDLET_FLOOD_SECONDS sets it for a longer run by hand.
TEST_F(WtDoorTest, AFloodOfHalfOpenInitialsKeepsNoBrowserOut) {
  std::size_t joined = 0;
  params_.join = [&](wt::JoinStart) -> asio::awaitable<wt::JoinResult> {
    ++joined;
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = open();
  test_support::FloodOptions f;
  f.target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), door.offer.current().port);
  f.per_second = 200;
  f.lasting = std::chrono::seconds(4);
  if (const char* seconds = std::getenv("BRINDLET_FLOOD_SECONDS")) f.lasting = std::chrono::seconds(std::atoi(seconds));
  test_support::InitialFlood flood(f);
  // A second of flood first: whatever it can hold, it holds by now.
  ASSERT_TRUE(run_until(io_, [&] { return flood.started() >= 200 || flood.done(); }, 20s));
  std::vector<double> join_ms;
  std::vector<std::unique_ptr<WtClient>> browsers;
  while (!flood.done()) {
    EXPECT_EQ(door.counters->before_hello(), 0u) << "the flood holds none of the proven places";
    // The flood reaches the door: it fills every unproven place there is.
    EXPECT_EQ(door.counters->unproven.load(), wt::max_unproven);
    const auto before = joined;
    const auto t0 = Clock::now();
    browsers.push_back(join(door));
    ASSERT_TRUE(run_until(io_, [&] { return joined > before; }, 10s)) << "after " << flood.started() << " Initials";
    join_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_LT(join_ms.back(), 3000.0);
    run_until(io_, [] { return false; }, 1s);
  }
  ASSERT_FALSE(join_ms.empty());
  std::sort(join_ms.begin(), join_ms.end());
  std::printf("flood: %zu half-open Initials in %lld s; %zu browsers joined, median %.0f ms, slowest %.0f ms\n",
              flood.started(), static_cast<long long>(f.lasting.count() / 1000), join_ms.size(),
              join_ms[join_ms.size() / 2], join_ms.back());
  EXPECT_GE(flood.started(), static_cast<std::size_t>(f.lasting.count() / 1000 * 100))
      << "the flood kept at least half its rate";
}

TEST_F(WtDoorTest, The33rdBrowserIsRefusedWithServerFullThenClosed503) {
  params_.join = [](wt::JoinStart) -> asio::awaitable<wt::JoinResult> {
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = open();
  // 8 from each of 4 addresses: no more are taken from one.
  auto address = [](std::size_t i) { return fmt::format("127.0.3.{}", i / wt::max_browsers_per_address + 1); };
  std::vector<std::unique_ptr<WtClient>> browsers;
  for (std::size_t i = 0; i < wt::max_browsers; ++i) browsers.push_back(join(door, nullptr, address(i)));
  ASSERT_TRUE(run_until(io_, [&] { return door.counters->browsers() == wt::max_browsers; }, 60s));
  std::int64_t control = 0;
  auto extra = join(door, &control);
  ASSERT_TRUE(run_until(io_, [&] { return extra->ended[control]; }));
  const auto refused_at = Clock::now();
  const auto expected = brindlet_msp::Refuse::server_full().to_frame();
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(extra->received[control], *expected);
  const std::string body(extra->received[control].begin() + 4, extra->received[control].end());
  EXPECT_EQ(body, R"({"status":503,"error":"server_full","message":"This computer is serving the most browsers it can."})");
  ASSERT_TRUE(run_until(io_, [&] { return extra->close.has_value(); }));
  EXPECT_LE(Clock::now() - refused_at, 3s);
  EXPECT_EQ(extra->close->kind, quic::CloseInfo::Kind::Application);
  EXPECT_EQ(extra->close->code, 503u);
  EXPECT_EQ(extra->close->reason, "server_full");
  EXPECT_EQ(door.counters->browsers(), wt::max_browsers);

  // A joined browser leaves: the next one gets in.
  browsers.front()->connection->close(0, "");
  ASSERT_TRUE(run_until(io_, [&] { return door.counters->browsers() == wt::max_browsers - 1; }));
  std::int64_t next_control = 0;
  auto next = join(door, &next_control, address(0));
  ASSERT_TRUE(run_until(io_, [&] { return door.counters->browsers() == wt::max_browsers; }));
  EXPECT_FALSE(next->ended[next_control]);
}

TEST_F(WtDoorTest, BrowsersMayOpenTwoBidirectionalStreamsAndNoMore) {
  const auto config = wt::connection_config(nullptr, asio::ip::make_address("100.100.1.1"));
  EXPECT_EQ(config.max_bidi_streams, 2u);
  EXPECT_EQ(config.mtu_upper_bound, 1252);
  EXPECT_EQ(wt::connection_config(nullptr, asio::ip::make_address("10.0.0.1")).mtu_upper_bound, 1452);
  EXPECT_EQ(config.idle_timeout, 10s);
}

}  // namespace
}  // namespace brindlet_msp_quic

namespace brindlet_msp_quic {
namespace {

// Debian's ngtcp2 example client speaks HTTP/3 (nghttp3), written elsewhere:
// asking the door for anything but a session at /msp gives 404.
TEST_F(WtDoorTest, DebiansHttp3ClientGets404ForMspSlashAndRoot) {
  if (!test_support::on_path("gtlsclient")) GTEST_SKIP() << "gtlsclient (Debian package ngtcp2-client) is not installed";
  auto door = open();
  const auto port = door.offer.current().port;
  for (const std::string path : {"/msp/", "/"}) {
    test_support::ChildProcess client({"gtlsclient", "--exit-on-all-streams-close", "--timeout=10s", "127.0.0.1",
                                       std::to_string(port), fmt::format("https://127.0.0.1:{}{}", port, path)});
    ASSERT_TRUE(run_until(io_, [&] { return client.poll().has_value(); }, 60s));
    const std::string out = client.out() + client.err();
    EXPECT_NE(out.find(":status: 404"), std::string::npos) << path << "\n" << out;
  }
}

}  // namespace
}  // namespace brindlet_msp_quic
