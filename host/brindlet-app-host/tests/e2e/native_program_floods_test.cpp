// The real `brindlet` program keeps its doors open to newcomers while a few
// addresses press on them: the built program started on loopback with its test
// picture, a pressure from other loopback addresses on one of its doors, and a
// newcomer from 127.0.0.1 (a viewer of ours at the native door, a WebTransport
// client of ours with the shell's proof at the browsers' door) that must be
// welcomed within a second while the pressure holds.
//
// - One address that answers every Retry, 120 handshakes a second, and never
//   finishes them: it could take every waiting place of the browsers' door.
// - Sixteen addresses with four proven half-open handshakes each: together
//   they fill every handshake place of the native door.
// - 48 browser sessions from one address that offer a key and then stall in
//   the join: they could take every browser slot.
#include "e2e/program_host.hpp"
#include "support/browser_pages.hpp"
#include "support/initial_flood.hpp"
#include "support/quic_fixture.hpp"
#include "support/wt_client.hpp"

#include "brindlet_admission/shell.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/wt_door.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <map>
#include <thread>
#include <variant>

namespace brindlet_app_host::test_support {
namespace {

namespace mq = brindlet_msp_quic;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kJoinLimit = std::chrono::milliseconds(1000);

enum class Door { native, webtransport };

/// Half-open handshakes from `addresses` loopback addresses (127.0.1.1 on),
/// each answering the Retry, `per_second` in all; in place once `proven` of
/// them proved their address.
struct Flood {
  int addresses = 1;
  double per_second = 0;
  std::size_t proven = 0;
};

/// `sessions` browser sessions from 127.0.0.3 that open their session, offer a
/// key and send nothing more.
struct Stallers {
  std::size_t sessions = 0;
};

struct FloodCase {
  const char* name;
  Door door;
  std::variant<Flood, Stallers> pressure;
  int joins;  ///< newcomers, one after another, while the pressure holds
};

// The browsers' door lets 16 connections wait unproven and 128 proven ones (8
// an address); the native door holds 64 handshakes (4 an address); a door lets
// 32 browsers in (8 an address). The pressures fill what one or a few
// addresses could take.
const FloodCase kCases[] = {
    {"OneAddressAnsweringRetriesAtTheBrowsersDoor", Door::webtransport,
     Flood{1, 120, 2 * mq::wt::max_before_hello}, 3},
    {"ProvenHalfOpensFromSixteenAddressesAtTheNativeDoor", Door::native, Flood{16, 25, 80}, 3},
    {"StallingSessionsFromOneAddressAtTheBrowsersDoor", Door::webtransport, Stallers{48}, 1},
};

// Cases print as their names.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// One control frame: u16 LE length (kind and flags included), kind, flags 0.
Bytes control_frame(std::uint8_t kind, const std::string& body) {
  const std::size_t len = body.size() + 2;
  Bytes out{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A WebTransport client of ours joining as a page of the shell's view does:
// the session at /msp from the view's origin, then `first` on its control
// stream; it reads the kind of the host's first answer there.
class WtJoin {
 public:
  WtJoin(std::shared_ptr<mq::quic::Endpoint> from, const browser_test::Door& door, Bytes first)
      : client_(std::make_unique<mq::test_support::WtClient>(std::move(from), door.port, door.cert_sha256)),
        first_(std::move(first)) {}

  void step() {
    if (!client_->handshake || client_->close) return;
    if (!request_) {
      client_->send_settings();
      request_ = client_->request("/msp", "CONNECT", std::string(brindlet_admission::shell::kViewOriginHttps));
    } else if (!control_ && client_->status(*request_) == 200) {
      control_ = client_->open_session_stream(*request_, first_);
    }
  }
  /// Whether its first frame went out.
  bool sent() const { return control_.has_value(); }
  bool closed() const { return client_->close.has_value(); }
  std::string close_text() const {
    if (!client_->close) return "open";
    return fmt::format("closed ({} {}) {}", static_cast<int>(client_->close->kind), client_->close->code,
                       client_->close->reason);
  }
  /// The kind of the host's first frame on the control stream, once it is in.
  std::optional<std::uint8_t> answer() const {
    if (!control_) return std::nullopt;
    const auto it = client_->received.find(*control_);
    if (it == client_->received.end() || it->second.size() < 3) return std::nullopt;
    return it->second[2];
  }

 private:
  std::unique_ptr<mq::test_support::WtClient> client_;
  Bytes first_;
  std::optional<std::int64_t> request_;
  std::optional<std::int64_t> control_;
};

class NativeProgramFloods : public ProgramHost, public ::testing::WithParamInterface<FloodCase> {
 protected:
  // Turns the test's runtime, stepping the viewer and the WebTransport
  // clients, until `done` holds or `limit` passes.
  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      io_.restart();
      io_.poll();
      if (viewer_) viewer_->step();
      for (auto& s : stallers_) s->step();
      if (browser_) browser_->step();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // Starts the stalling sessions, at most 16 handshakes at a time (what one
  // address may have waiting unproven), and waits until each has its answer:
  // a key answer (it holds a browser slot) or a refusal.
  ::testing::AssertionResult stall(const Stallers& s, const browser_test::Door& door) {
    auto& from = endpoint("127.0.0.3");
    bool no_keys = false;
    const bool answered = turn([&] {
      const auto under_way = std::ranges::count_if(stallers_, [](auto& j) { return !j->sent() && !j->closed(); });
      if (stallers_.size() < s.sessions && under_way < 16) {
        const auto offer = brindlet_msp::ClientKeyExchange::start();
        if (!offer) return no_keys = true;
        stallers_.push_back(std::make_unique<WtJoin>(
            from, door, control_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_offer),
                                      offer->offer().to_json())));
      }
      return stallers_.size() == s.sessions &&
             std::ranges::all_of(stallers_, [](auto& j) { return j->answer() || j->closed(); });
    }, std::chrono::seconds(30));
    if (no_keys) return ::testing::AssertionFailure() << "no key offer";
    if (!answered) return ::testing::AssertionFailure() << stallers_.size() << " sessions started, not all answered";
    return ::testing::AssertionSuccess();
  }

  // Stalling sessions that hold a browser slot: answered with a key answer and open.
  std::size_t holding() const {
    return static_cast<std::size_t>(std::ranges::count_if(stallers_, [](auto& j) {
      return j->answer() == static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_answer) && !j->closed();
    }));
  }

  // One newcomer joins the door: how long until its Welcome, or why none came.
  std::expected<Clock::duration, std::string> newcomer(Door door, std::uint8_t seed) {
    const auto t0 = Clock::now();
    if (door == Door::native) {
      viewer_ = std::make_unique<ViewClient>(io_, view_options(seed));
      const bool done = turn([&] { return viewer_->welcome() || viewer_->closed(); }, std::chrono::seconds(10));
      const auto took = Clock::now() - t0;
      std::string why;
      if (!viewer_->welcome()) {
        why = viewer_->closed() ? fmt::format("closed {} {}", viewer_->closed()->code, viewer_->closed()->reason)
                                : std::string(done ? "" : "no Welcome within 10 s");
      }
      viewer_.reset();
      if (!why.empty()) return std::unexpected(why);
      return took;
    }
    brindlet_msp::Auth auth;
    auth.value = shell_auth(launch_, seed);
    browser_ = std::make_unique<WtJoin>(endpoint("127.0.0.1"), *browser_test::webtransport_door(launch_),
                                        from_hex(browser_test::page_hello(auth)));
    const bool done = turn([&] { return browser_->answer() || browser_->closed(); }, std::chrono::seconds(10));
    const auto took = Clock::now() - t0;
    const auto answer = browser_->answer();
    const auto closed = done ? browser_->close_text() : std::string("no answer within 10 s");
    browser_.reset();
    if (answer != static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome)) {
      return std::unexpected(answer ? fmt::format("answered with kind {:#x}", *answer) : closed);
    }
    return took;
  }

  // The client endpoint of `address`: it lives as long as the test, as its
  // connections end with it.
  const std::shared_ptr<mq::quic::Endpoint>& endpoint(const std::string& address) {
    auto& e = endpoints_[address];
    if (!e) e = mq::test_support::client_endpoint(io_, address.c_str());
    return e;
  }

  boost::asio::io_context io_;
  std::map<std::string, std::shared_ptr<mq::quic::Endpoint>> endpoints_;
  std::unique_ptr<ViewClient> viewer_;
  std::vector<std::unique_ptr<WtJoin>> stallers_;
  std::unique_ptr<WtJoin> browser_;
};

TEST_P(NativeProgramFloods, ANewcomerIsWelcomedWithinASecond) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(start_host()) << printed();
  const auto wt_door = browser_test::webtransport_door(launch_);
  ASSERT_TRUE(wt_door) << launch_.dump();
  const std::uint16_t target_port = c.door == Door::native ? view_options().port : wt_door->port;

  std::unique_ptr<mq::test_support::InitialFlood> flood;
  if (const auto* f = std::get_if<Flood>(&c.pressure)) {
    mq::test_support::FloodOptions o;
    o.target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target_port);
    o.alpn = c.door == Door::native ? "msp/2" : "h3";
    o.from = f->addresses == 1 ? "127.0.0.3" : "127.0.1.1";
    for (int i = 2; i <= f->addresses; ++i) o.also_from.push_back(fmt::format("127.0.1.{}", i));
    o.answer_retry = true;
    o.per_second = f->per_second;
    o.lasting = std::chrono::seconds(120);  // stopped once the newcomers are in
    flood = std::make_unique<mq::test_support::InitialFlood>(o);
    ASSERT_TRUE(entry_test::eventually([&] { return flood->proven() >= f->proven || flood->done(); }))
        << flood->proven() << " of " << flood->started() << " proven";
    ASSERT_FALSE(flood->done());
  } else {
    ASSERT_TRUE(stall(std::get<Stallers>(c.pressure), *wt_door));
    EXPECT_EQ(holding(), mq::wt::max_browsers_per_address) << "slots held by one address";
  }

  std::vector<double> join_ms;
  for (int i = 0; i < c.joins; ++i) {
    auto took = newcomer(c.door, static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(took) << "newcomer " << i << ": " << took.error() << "\n" << printed();
    join_ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    EXPECT_LT(*took, kJoinLimit) << "newcomer " << i;
    turn([] { return false; }, std::chrono::milliseconds(300));
  }
  // The pressure held through every join.
  if (flood) {
    EXPECT_FALSE(flood->done());
    std::printf("%s: %zu of %zu handshakes proven; ", c.name, flood->proven(), flood->started());
    flood->stop();
  } else {
    EXPECT_GT(holding(), 0u) << "the stalling sessions still held their slots";
    std::printf("%s: %zu of %zu stalling sessions held a slot; ", c.name, holding(), stallers_.size());
  }
  std::printf("joins took %s ms\n", fmt::format("{:.0f}", fmt::join(join_ms, ", ")).c_str());
}

INSTANTIATE_TEST_SUITE_P(Floods, NativeProgramFloods, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlet_app_host::test_support
