// The WebTransport door against a real browser: headless Debian Chromium,
// driven over its debugging protocol by Node's built-in WebSocket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brindlet_msp_quic/wt_door.hpp"
#include "brindlet_msp_quic/acceptor.hpp"
#include "support/child_process.hpp"
#include "support/door_client.hpp"
#include "support/initial_flood.hpp"
#include "support/wt_client.hpp"
#include "support/quic_fixture.hpp"

namespace brindlet_msp_quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::run_until;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

Bytes control_frame(std::uint8_t kind, const std::string& body) {
  const std::size_t len = body.size() + 2;
  Bytes out{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A join that answers on the control stream, then bounces one datagram.
asio::awaitable<wt::JoinResult> answer_and_bounce(std::shared_ptr<Binding> binding) {
  const std::string answer = "{\"answer\":1}";
  (void)co_await brindlet_reach::wire::write_control(
      *binding->control(), 0x02, 0, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  if (auto d = co_await binding->link()->recv_datagram()) {
    Bytes back(binding->datagram_prefix().view().begin(), binding->datagram_prefix().view().end());
    back.insert(back.end(), d->begin(), d->end());
    binding->link()->send_datagram(back);
  }
  co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
}

class WtChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::on_path("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    if (!test_support::on_path("node")) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    identity_ = test_support::make_identity("host");
    params_.bind_address = asio::ip::make_address("127.0.0.1");
    params_.config_inputs.bind_address = params_.bind_address;
    params_.config_inputs.identity = &identity_;
    params_.config_inputs.host_name = "test host";
  }

  // Runs the page against `door` and gives its result.
  // `mode`: a datagram count time in ms ("0": no datagram step), or "close".
  // `before_join`, when given, runs once the browser has started and before it
  // loads the page; the join is timed from then.
  nlohmann::json run_page(const WtDoor& door, const Bytes& frame, std::optional<std::string> mode = std::nullopt,
                          const std::function<void()>& before_join = {}) {
    const std::string data = BRINDLET_TEST_DATA_DIR "/chromium/";
    std::vector<std::string> argv{"node", "--experimental-websocket", "--no-warnings", data + "driver.mjs",
                                  data + "page.html", std::to_string(door.offer.current().port),
                                  door.offer.current().fingerprint, hex(frame), "90000"};
    if (mode) argv.push_back(*mode);
    std::filesystem::path go;
    if (before_join) {
      char folder[] = "/tmp/brindlet-wt-go.XXXXXX";
      if (mkdtemp(folder) == nullptr) ADD_FAILURE() << "no temporary folder";
      go = std::filesystem::path(folder) / "go";
      argv.insert(argv.begin(), {"env", "BRINDLET_GO_FILE=" + go.string()});
    }
    ChildProcess node(argv);
    if (before_join) {
      const auto ready = go.string() + ".ready";
      run_until(io_, [&] { return std::filesystem::exists(ready) || node.poll().has_value(); }, 100s);
      if (!node.poll()) {
        before_join();
        std::ofstream{go};
      }
    }
    run_until(io_, [&] { return node.poll().has_value(); }, 100s);
    if (before_join) {
      std::error_code ignored;
      std::filesystem::remove_all(go.parent_path(), ignored);
    }
    EXPECT_EQ(node.poll(), 0) << node.out() << node.err();
    auto text = node.out();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << text << node.err();
    return parsed;
  }

  asio::io_context io_;
  Identity identity_;
  WtDoorParams params_;
};

TEST_F(WtChromiumTest, ChromiumOpensASessionSendsItsFirstFrameGetsAnAnswerAndBouncesADatagram) {
  std::optional<wt::JoinStart> seen;
  params_.join = [&](wt::JoinStart start) {
    auto binding = start.binding;
    seen = std::move(start);
    return answer_and_bounce(std::move(binding));
  };
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  const auto result = run_page(*door, control_frame(0x01, "{\"v\":2}"));
  EXPECT_EQ(result.value("error", ""), "");
  EXPECT_TRUE(result.value("opened", false));
  EXPECT_EQ(result.value("reply", ""), hex(control_frame(0x02, "{\"answer\":1}")));
  EXPECT_EQ(result.value("datagram", ""), hex(Bytes{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->first_frame.has_value() && seen->first_frame->has_value());
  EXPECT_EQ((*seen->first_frame)->kind, 0x01);
  EXPECT_TRUE(seen->origin.has_value() && seen->origin->starts_with("http://localhost:")) << seen->origin.value_or("");
  EXPECT_EQ(seen->wt->session(), 0) << "Chromium's session request is its first stream";
  // The page's close() arrives as the close capsule (after a GREASE capsule, skipped).
  ASSERT_TRUE(run_until(io_, [&] { return seen->wt->session_end().has_value(); }, 20s));
  EXPECT_EQ(seen->wt->session_end()->code, 7u);
  EXPECT_EQ(seen->wt->session_end()->reason, "done");
  EXPECT_TRUE(seen->binding->is_closed()) << "an ended session closes the binding's link";
}

// Under 200 half-open Initials a second (real handshake starts from new source
// ports, never finished), Chromium still opens its session within 3 s, through
// a Retry, and bounces its datagram.
TEST_F(WtChromiumTest, ChromiumJoinsWithin3SecondsDuringAFloodOfHalfOpenInitials) {
  params_.join = [](wt::JoinStart start) { return answer_and_bounce(start.binding); };
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  test_support::FloodOptions f;
  f.target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), door->offer.current().port);
  f.lasting = 60s;  // stopped when the page is done
  // The flood begins once the browser has started: on a small machine a
  // browser starting under it took longer than the whole time limit.
  std::optional<test_support::InitialFlood> flood;
  const auto result = run_page(*door, control_frame(0x01, "{\"v\":2}"), std::nullopt, [&] {
    flood.emplace(f);
    EXPECT_TRUE(run_until(io_, [&] { return flood->started() >= 200 || flood->done(); }, 20s));
    EXPECT_EQ(door->counters->unproven.load(), wt::max_unproven) << "the flood holds what it can";
  });
  ASSERT_TRUE(flood.has_value()) << result.dump();
  const auto flooded = flood->started();
  flood->stop();
  EXPECT_EQ(result.value("error", ""), "");
  EXPECT_TRUE(result.value("opened", false));
  EXPECT_LT(result.value("ready_ms", 1e9), 3000.0) << result.dump();
  EXPECT_EQ(result.value("datagram", ""), hex(Bytes{'p', 'i', 'n', 'g'}));
  EXPECT_FALSE(flood->done()) << "the flood lasted the whole join (" << flooded << " Initials)";
  std::printf("flood: %zu half-open Initials; Chromium's session open in %.0f ms\n", flooded,
              result.value("ready_ms", -1.0));
}

// One address that proves itself with the Retry and then keeps its connections
// waiting, never opening a session, holds only its own share of the waiting
// places (it used to take all 128, and every browser was refused): Chromium,
// from another address, opens its session within a second.
TEST_F(WtChromiumTest, ChromiumJoinsWithinASecondWhileOneAddressKeepsItsConnectionsWaiting) {
  params_.join = [](wt::JoinStart start) { return answer_and_bounce(start.binding); };
  params_.first_frame_limit = 120s;  // they wait as long as the test runs
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  auto from = test_support::client_endpoint(io_, "127.0.0.3");
  std::vector<std::unique_ptr<test_support::WtClient>> waiting;
  for (std::size_t i = 0; i < wt::max_unproven + wt::max_before_hello; ++i) {
    waiting.push_back(std::make_unique<test_support::WtClient>(from, door->offer.current().port,
                                                               door->offer.current().fingerprint));
  }
  ASSERT_TRUE(run_until(
      io_, [&] { return std::ranges::all_of(waiting, [](auto& c) { return c->handshake || c->close; }); }, 60s));
  const auto result = run_page(*door, control_frame(0x01, "{\"v\":2}"));
  EXPECT_EQ(result.value("error", ""), "");
  EXPECT_TRUE(result.value("opened", false));
  EXPECT_LT(result.value("ready_ms", 1e9), 1000.0) << result.dump();
  EXPECT_EQ(result.value("datagram", ""), hex(Bytes{'p', 'i', 'n', 'g'}));
  std::printf("with %zu connections of one address waiting, Chromium's session open in %.0f ms\n",
              door->counters->before_hello() + door->counters->unproven.load(), result.value("ready_ms", -1.0));
}

// The host ends the session with its code (2: the host is stopping): the page
// is told that code, not that the connection was lost.
TEST_F(WtChromiumTest, AHostCloseReachesThePageWithItsCode) {
  params_.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
    auto binding = start.binding;
    const std::string answer = "{\"answer\":1}";
    (void)co_await brindlet_reach::wire::write_control(
        *binding->control(), 0x02, 0, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    // The page pings once it has read the answer; then the host ends it.
    (void)co_await binding->link()->recv_datagram();
    binding->close(2, "host stopping");
    co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
  };
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  const auto result = run_page(*door, control_frame(0x01, "{\"v\":2}"), "close");
  EXPECT_EQ(result.value("error", ""), "");
  ASSERT_TRUE(result.contains("closed")) << result.dump();
  EXPECT_EQ(result["closed"].value("code", -1), 2) << result.dump();
  EXPECT_EQ(result["closed"].value("reason", ""), "host stopping") << result.dump();
}

class RecordingAcceptor : public Acceptor {
 public:
  std::vector<std::optional<std::string>> origins;
  std::vector<bool> via_webtransport;
  JoinOutcome admit(const JoinRequest& r) override {
    origins.push_back(r.origin);
    via_webtransport.push_back(r.via_webtransport);
    return Admitted{};
  }
};

TEST_F(WtChromiumTest, ChromiumJoinsThroughTheHandshakeWithAPlainHelloAndReadsTheWelcome) {
  auto acceptor = std::make_shared<RecordingAcceptor>();
  params_.acceptor = acceptor;
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  const auto hello = test_support::test_hello().serialize();
  const auto result = run_page(*door, control_frame(0x01, hello), "0");
  EXPECT_EQ(result.value("error", ""), "");
  const std::string reply = result.value("reply", "");
  ASSERT_GE(reply.size(), 8u) << reply;
  EXPECT_EQ(reply.substr(4, 2), "02") << "a Welcome: " << reply;
  ASSERT_EQ(acceptor->origins.size(), 1u);
  // The origin is passed on to admission as the page sent it; the door refuses nothing on it.
  EXPECT_TRUE(acceptor->origins[0] && acceptor->origins[0]->starts_with("http://localhost:"));
  EXPECT_TRUE(acceptor->via_webtransport[0]);
  auto joined = door->sessions->try_recv();
  ASSERT_TRUE(joined.has_value()) << "the session was handed to the program";
  EXPECT_TRUE(joined->control.shared()->binding->webtransport());
  EXPECT_EQ(door->counters->browsers(), 1u);
}

}  // namespace
}  // namespace brindlet_msp_quic
