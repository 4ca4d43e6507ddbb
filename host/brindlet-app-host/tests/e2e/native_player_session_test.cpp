// The Player's net thread against the test host in this process: the native
// door, the program's session hooks and a gate double. The Player runs its
// real net thread (join, session runner, connection loop) on a thread of its
// own, as the stream run starts it; the host's runtime is turned on the
// test's thread. What the main loop would get is gathered from the thread's
// sink.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "player_net.hpp"

#include "brindlet_app_host/program/executor_parts.hpp"
#include "brindlet_app_host/session/session_tables.hpp"

namespace {

namespace net = brindlet_player::net;
namespace loop = brindlet_player::loop;
namespace ts = brindlet_app_host::test_support;
namespace doubles = brindlet_app_host::session::testing;
using brindlet_player::LoopMessage;
using brindlet_player::NetEnd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what the session hands the per-track handlers.
struct Counts {
  std::atomic<int> video{0};
  std::atomic<int> track_configs{0};
  std::atomic<int> reports{0};
  std::atomic<int> sessions{0};
};

class CountingHandlers final : public net::SessionHandlers {
 public:
  explicit CountingHandlers(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) { ++counts_->sessions; }
  void on_video(std::span<const std::uint8_t>, std::uint64_t) override { ++counts_->video; }
  net::Task<void> on_control(net::ControlAction action, std::span<const std::uint8_t>, bool) override {
    if (action == net::ControlAction::TrackConfig) ++counts_->track_configs;
    co_return;
  }
  net::Task<void> on_report() override {
    ++counts_->reports;
    co_return;
  }

 private:
  std::shared_ptr<Counts> counts_;
};

// The Player's net thread with handlers that count what the session hands them.
class CountedPlayer : public player_e2e::PlayerNet {
 public:
  explicit CountedPlayer(const ts::NativeHost& host) : CountedPlayer(host.pin(), host.port()) {}
  CountedPlayer(const std::string& pin, std::uint16_t port, std::shared_ptr<Counts> c = std::make_shared<Counts>())
      : PlayerNet(pin, port,
                  [c](const net::ConnectionContext&) { return std::make_unique<CountingHandlers>(c); }),
        counts(std::move(c)) {}
  std::shared_ptr<Counts> counts;
};

using player_e2e::admitting_gate;
using player_e2e::turn_host;

constexpr auto kNativePlayerSessionLimit = 60s;

// Joins, receives the picture and the host's clock, reports on the tick, and
// leaves on the run's finish: close code 1, then quit_requested 0.
TEST(NativePlayerSession, JoinsReceivesAndLeaves) {
  ts::NativeHostOptions options;
  options.gate = admitting_gate();
  ts::NativeHost host(options);
  CountedPlayer player(host);

  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Connected>() == 1; }, kNativePlayerSessionLimit));
  const auto connected_at = Clock::now();
  const auto& connected = std::get<loop::Connected>(player.heard().front().message.kind);
  EXPECT_EQ(connected.via, "lan");
  EXPECT_EQ(connected.welcome.host_name, "studio");
  // The picture arrives as datagrams; the host answers the clock pings.
  ASSERT_TRUE(turn_host(host, [&] {
    return player.counts->video > 50 && player.shared->clock_known.load() && player.counts->track_configs > 0;
  }, kNativePlayerSessionLimit)) << "video " << player.counts->video << ", clock " << player.shared->clock_known.load();
  EXPECT_GT(player.shared->rtt_us.load(), 0u);
  // Reports every 250 ms: about eight in two seconds of session.
  ASSERT_TRUE(turn_host(host, [&] { return Clock::now() - connected_at >= 2s; }, kNativePlayerSessionLimit));
  const int reports = player.counts->reports;
  const double seconds = std::chrono::duration<double>(Clock::now() - connected_at).count();
  EXPECT_GE(reports, static_cast<int>(seconds * 4) - 2) << seconds << " s";
  EXPECT_LE(reports, static_cast<int>(seconds * 4) + 2) << seconds << " s";
  EXPECT_EQ(host.live_sessions(), 1);

  player.shared->finish = true;
  ASSERT_TRUE(turn_host(host, [&] { return player.last_end().has_value(); }, kNativePlayerSessionLimit));
  EXPECT_EQ(*player.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(player.count<loop::Reconnecting>(), 0);
  // The host saw the Player leave.
  ASSERT_TRUE(turn_host(host, [&] { return host.live_sessions() == 0; }, kNativePlayerSessionLimit));
  player.join();
}

// Removed by the host while holding a visit: the kicked end first, then the
// visit's status about every 5 s (the host's refusal read), a rejoin held out
// (kicked again), a rejoin that is welcomed, and a finish.
TEST(NativePlayerSession, RemovedThenWatchedThenRejoined) {
  auto gate = admitting_gate();
  ts::NativeHostOptions options;
  options.gate = gate;
  options.tables = std::make_shared<brindlet_app_host::session::SessionTables>();
  ts::NativeHost host(options);
  CountedPlayer player(host);
  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Connected>() == 1; }, kNativePlayerSessionLimit));
  ASSERT_TRUE(turn_host(host, [&] { return player.shared->clock_known.load(); }, kNativePlayerSessionLimit));

  namespace ba = brindlet_admission;
  gate->answer = std::unexpected(ba::GateRefusal::make("removed_status")
                                     .with_int("rejoin_at", 1234)
                                     .with_bool("scope_allows", true)
                                     .with_bool("invited", false));
  brindlet_app_host::ProgramSessions sessions(options.tables, nullptr, nullptr, host.io.get_executor());
  sessions.end_by_key("visit-1", brindlet_pipeline::EndReason::Kicked);

  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::RemovalMsg>() >= 2; }, kNativePlayerSessionLimit))
      << player.heard().size() << " messages";
  EXPECT_TRUE(player.shared->kicked.load());
  const auto& heard = player.heard();
  std::vector<std::size_t> removals;
  std::optional<std::size_t> kicked_at;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (const auto* e = std::get_if<loop::Ended>(&heard[i].message.kind); e && !kicked_at) {
      EXPECT_EQ(e->end.reason, "kicked");
      EXPECT_EQ(e->end.status, 0);
      kicked_at = i;
    }
    if (std::holds_alternative<loop::RemovalMsg>(heard[i].message.kind)) removals.push_back(i);
  }
  ASSERT_TRUE(kicked_at);
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_LT(*kicked_at, removals[0]) << "the kicked end comes first";
  const auto& status = std::get<loop::RemovalMsg>(heard[removals[0]].message.kind).status;
  EXPECT_EQ(status, (brindlet_player::Removal{1234, true, false}));
  const auto gap = heard[removals[1]].at - heard[removals[0]].at;
  EXPECT_GE(gap, 4500ms);
  EXPECT_LE(gap, 7000ms);

  // A rejoin the host holds out ends as kicked again, and the watch goes on.
  gate->answer = std::unexpected(ba::GateRefusal::make("held_out"));
  player.shared->rejoin = true;
  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Ended>() == 2; }, kNativePlayerSessionLimit));
  const auto& again = std::get<loop::Ended>(player.heard().back().message.kind).end;
  EXPECT_EQ(again.reason, "kicked");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(player.count<loop::Connected>(), 1);

  // The viewer asks to join again: a fresh session with the kept visit.
  gate->answer = doubles::shell_admission();
  player.shared->rejoin = true;
  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Connected>() == 2; }, kNativePlayerSessionLimit));

  player.shared->finish = true;
  ASSERT_TRUE(turn_host(host, [&] {
    const auto end = player.last_end();
    return end && end->reason == "quit_requested";
  }, kNativePlayerSessionLimit));
  EXPECT_EQ(player.last_end()->status, 0);
  player.join();
}

// The host falls silent after the session began: the link times out, the
// Player tells the main loop it is reconnecting and, once the host answers
// again, is welcomed on a new connection.
TEST(NativePlayerSession, RenewsAfterTheHostFellSilent) {
  ts::NativeHostOptions options;
  options.gate = admitting_gate();
  ts::NativeHost host(options);
  CountedPlayer player(host);
  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Connected>() == 1; }, kNativePlayerSessionLimit));
  ASSERT_TRUE(turn_host(host, [&] { return player.counts->video > 10; }, kNativePlayerSessionLimit));

  // Silence: the host's runtime is not turned until the Player gives up the link.
  const auto silent_from = Clock::now();
  while (player.count<loop::Reconnecting>() == 0 && Clock::now() - silent_from < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(player.count<loop::Reconnecting>(), 1);
  EXPECT_GE(Clock::now() - silent_from, 5s) << "the link's idle limit";
  EXPECT_EQ(player.count<loop::Ended>(), 0);

  ASSERT_TRUE(turn_host(host, [&] { return player.count<loop::Connected>() == 2; }, kNativePlayerSessionLimit));
  EXPECT_EQ(player.counts->sessions, 2);
  player.shared->finish = true;
  ASSERT_TRUE(turn_host(host, [&] { return player.last_end().has_value(); }, kNativePlayerSessionLimit));
  EXPECT_EQ(*player.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
  player.join();
}

// A UDP port on loopback that nothing listens on.
std::uint16_t dead_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

const std::string kSomePin(64, 'a');

// The first join reaching nothing ends the run at once: connection_lost,
// status 4, and no reconnecting.
TEST(NativePlayerSession, AFirstJoinThatReachesNothingIsNotRenewed) {
  CountedPlayer player(kSomePin, dead_port());
  const auto limit = Clock::now() + kNativePlayerSessionLimit;
  while (!player.last_end() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(player.last_end());
  EXPECT_EQ(player.last_end()->reason, "connection_lost");
  EXPECT_EQ(player.last_end()->status, 4);
  EXPECT_EQ(player.count<loop::Reconnecting>(), 0);
  EXPECT_EQ(player.heard().size(), 1u);
  player.join();
}

// A run asked to finish while its join is still racing ends at once as a quit.
TEST(NativePlayerSession, FinishingDuringTheJoinEndsAsAQuit) {
  CountedPlayer player(kSomePin, dead_port());
  std::this_thread::sleep_for(300ms);
  const auto asked = Clock::now();
  player.shared->finish = true;
  while (!player.last_end() && Clock::now() - asked < 5s) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(player.last_end());
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(*player.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
  player.join();
}

}  // namespace
