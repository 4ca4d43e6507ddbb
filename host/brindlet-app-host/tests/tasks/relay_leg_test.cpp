/*
 * Checks the two address rules of the relay and the task that keeps a leg running for the
 * configuration it was last given. The task runs on an io_context that the test drives from its
 * own thread, so nothing moves except inside run_for or relay_leg_run_until. A test publishes to
 * the configuration or the hosting watch, lets the context run, then reads what the doubles noted:
 * token requests, legs started and ended, info lines and warnings. Times are compared with bounds
 * and not exact values, since the waits are real.
 */
#include "brindlet_app_host/tasks/relay_leg.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace brindlet_app_host::tasks;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RelayAddress, AccountLegAddressFromTheServiceAddress) {
  const std::vector<std::tuple<std::string, std::string>> cases{
      {"https://s/", "wss://s/api/v2/relay/k3"},
      {"http://s//", "ws://s/api/v2/relay/k3"},
      {"https://s.example:8443", "wss://s.example:8443/api/v2/relay/k3"},
      {"http://127.0.0.1:9000/", "ws://127.0.0.1:9000/api/v2/relay/k3"},
  };
  for (const auto& [service, expected] : cases) EXPECT_EQ(relay_ws_address(service, "k3"), expected) << service;
}

TEST(RelayAddress, ABearerTokenGoesInClearOnlyToThisComputer) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"wss://relay.example/api/v2/relay/k3", true}, {"https://s.example/x", true},
      {"WSS://relay.example/", true},                {"ws://127.0.0.1:9000/api/v2/relay/k3", true},
      {"ws://127.8.0.1/", true},                     {"ws://[::1]:9000/x", true},
      {"http://localhost:80/x", true},               {"ws://relay.example/api/v2/relay/k3", false},
      {"http://10.0.0.1/x", false},                  {"ws://localhost.evil.example/", false},
      {"ws://127.0.0.1@relay.example/", false},      {"ftp://127.0.0.1/", false},
      {"", false}};
  for (const auto& [address, allowed] : cases) EXPECT_EQ(bearer_allowed(address), allowed) << address;
}

// Sign-in double. It answers without suspending, and a test may change its fields between attempts
// because the task runs only while the context does.
struct Tokens : RelayTokens {
  bool account = true;
  // An error put here comes back as the e= word of the task's info line.
  std::expected<std::string, std::string> answer = std::string("tok-1");
  std::vector<std::string> services;
  bool has_account() override { return account; }
  asio::awaitable<std::expected<std::string, std::string>> open_session(std::string_view service) override {
    services.emplace_back(service);
    co_return answer;
  }
};

/// Keeps every leg it was given; runs each until told to stop (or ends it at once
/// when `end_at_once`).
struct RelayLegSupervisor : RelaySupervisor {
  struct Run {
    LegDescription leg;
    SteadyTime started;
    // Empty for as long as the leg is supervised.
    std::optional<SteadyTime> ended;
  };
  std::vector<Run> runs;
  // Legs supervised at this moment. It would read 2 if a replaced leg were still running beside
  // its successor.
  int running = 0;
  asio::awaitable<void> supervise(LegDescription leg, std::shared_ptr<Watch<bool>> stop) override {
    // An index and not a reference: a later leg may grow the vector, and move its elements, while
    // this coroutine is suspended.
    const auto index = runs.size();
    runs.push_back({std::move(leg), steady_now(), std::nullopt});
    ++running;
    auto bell = Bell::make(co_await asio::this_coro::executor);
    // Subscribed before the loop first reads the value, so a stop set earlier is seen by the read
    // and a later one has a bell to ring.
    stop->subscribe(bell);
    while (!stop->read().value) co_await bell->wait_until();
    --running;
    runs[index].ended = steady_now();
  }
};

// The context comes first among the members, so it exists before the bell takes its executor and
// is destroyed after the other members. The two line callbacks point back into the rig.
struct RelayLegRig {
  asio::io_context io;
  std::shared_ptr<Watch<RelayDoorConfig>> config = std::make_shared<Watch<RelayDoorConfig>>();
  std::shared_ptr<Watch<bool>> hosting_off = std::make_shared<Watch<bool>>(false);
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<RelayLegSupervisor> supervisor = std::make_shared<RelayLegSupervisor>();
  std::vector<std::pair<std::string, SteadyTime>> infos;
  std::vector<std::string> warns;
  std::shared_ptr<RelayLegTask> task;
  std::future<void> done;

  // Tests give 10 s or more to the wait they are not about, so that it cannot pass by itself and
  // be taken for the behaviour under test.
  RelayLegRig(std::chrono::milliseconds retry, std::chrono::milliseconds linger) {
    task = std::make_shared<RelayLegTask>(
        config, hosting_off, tokens, supervisor, Bell::make(io.get_executor()),
        RelayLegTask::Config{.retry = retry,
                             .linger = linger,
                             .info = [this](std::string_view line) { infos.emplace_back(line, steady_now()); },
                             .warn = [this](std::string_view line) { warns.emplace_back(line); }});
    // Nothing runs yet; the future becomes ready once run() has returned during a later turn of
    // the context.
    done = asio::co_spawn(io, task->run(), asio::use_future);
  }
};

/// Runs the rig until `done` holds or `limit` passed; whether it holds.
template <class Pred>
bool relay_leg_run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 20s) {
  const auto end = steady_now() + limit;
  while (!done() && steady_now() < end) io.run_for(5ms);
  // Asked once more after the limit, so a condition met in the last slice still counts.
  return done();
}

// Names only a service and a slug, so the task must form the address and fetch a token. The
// explicit leg below brings both.
const AccountRelayLeg account_leg{"relay.example", 4433, "ab12", "https://s/", "k3"};
const ExplicitRelayLeg explicit_leg{"relay.example", 4433, "ab12", "wss://r.example/api/v2/relay/x1", "x1", "given"};

TEST(RelayLegTask, WithoutAnAccountTheNoTokenLineRepeatsEveryRetryAndAChangeRetriesAtOnce) {
  constexpr auto retry = 1000ms;
  RelayLegRig rig(retry, 10s);
  rig.tokens->account = false;
  rig.config->publish(account_leg);
  // Attempts near 0, 1000, 2000 and 3000 ms fit into 3500 ms, hence at most four lines; the lower
  // bound of two leaves room for a slow machine.
  rig.io.run_for(retry * 3 + retry / 2);
  ASSERT_GE(rig.infos.size(), 2u);
  EXPECT_LE(rig.infos.size(), 4u);
  for (const auto& [line, at] : rig.infos) EXPECT_EQ(line, "relay: no sign-in token yet; trying again e=not signed in");
  for (std::size_t i = 1; i < rig.infos.size(); ++i) EXPECT_GE(rig.infos[i].second - rig.infos[i - 1].second, retry);
  EXPECT_TRUE(rig.supervisor->runs.empty());

  // A sign-in failure gives its code word; a new configuration is tried at once.
  rig.tokens->account = true;
  rig.tokens->answer = std::unexpected(std::string("rate_limited"));
  // The count so far is also the index of the next line to come.
  const auto before = rig.infos.size();
  const auto changed = steady_now();
  rig.config->publish(AccountRelayLeg{account_leg.relay_host, 4434, "ab12", "https://s/", "k3"});
  // The clock stands near 3500 ms and the next regular attempt is due near 4000 ms, so a line
  // within this 500 ms limit comes from the change and not from the timer.
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.infos.size() > before; }, retry / 2));
  EXPECT_EQ(rig.infos[before].first, "relay: no sign-in token yet; trying again e=rate_limited");
  EXPECT_LT(rig.infos[before].second - changed, retry);
}

TEST(RelayLegTask, AnAccountLegStartsWithTheSignedInTokenAndTheFormedAddress) {
  RelayLegRig rig(10s, 10s);
  rig.config->publish(account_leg);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return !rig.supervisor->runs.empty(); }));
  // Leaves time for a second leg to show itself before the count is checked.
  rig.io.run_for(50ms);
  ASSERT_EQ(rig.supervisor->runs.size(), 1u);
  EXPECT_EQ(rig.supervisor->runs[0].leg,
            (LegDescription{"relay.example", 4433, "ab12", "wss://s/api/v2/relay/k3", "k3", "tok-1"}));
  // One request, with the service address as configured; only the relay address has its slash
  // trimmed.
  EXPECT_EQ(rig.tokens->services, std::vector<std::string>{"https://s/"});
  EXPECT_TRUE(rig.infos.empty());
}

TEST(RelayLegTask, HostingOffKeepsTheLegForTheLingerThenOnStartsOneAtOnce) {
  constexpr auto linger = 400ms;
  RelayLegRig rig(10s, linger);
  rig.config->publish(explicit_leg);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs.size() == 1; }));
  EXPECT_EQ(rig.supervisor->runs[0].leg.token, "given");
  const auto off_at = steady_now();
  rig.hosting_off->publish(true);
  // A quarter of the linger, so the leg must still be running when the switch flips back.
  rig.io.run_for(100ms);
  rig.hosting_off->publish(false);  // within the linger: the leg stays, then goes
  // The context does not run between these two publishes, so by the time the task wakes hosting is
  // off again.
  rig.hosting_off->publish(true);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs[0].ended.has_value(); }));
  rig.io.run_for(100ms);
  // Measured from the first switch-off, so the bound holds whether or not the short return to on
  // starts the linger anew.
  EXPECT_GE(*rig.supervisor->runs[0].ended - off_at, linger);
  EXPECT_EQ(rig.supervisor->runs.size(), 1u) << "no leg while hosting is off";
  const auto on_at = steady_now();
  rig.hosting_off->publish(false);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs.size() == 2; }));
  EXPECT_LT(rig.supervisor->runs[1].started - on_at, linger) << "at once, not after another wait";
}

TEST(RelayLegTask, AConfigurationChangeReplacesTheLegAndAClosedWatchEndsTheTask) {
  RelayLegRig rig(10s, 10s);
  rig.config->publish(explicit_leg);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->running == 1; }));
  auto next = explicit_leg;
  next.slug = "x2";
  next.ws_address = "wss://r.example/api/v2/relay/x2";
  rig.config->publish(next);
  // Both conditions are needed: two runs alone could be true while the old leg is still stopping.
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs.size() == 2 && rig.supervisor->running == 1; }));
  EXPECT_TRUE(rig.supervisor->runs[0].ended);
  EXPECT_EQ(rig.supervisor->runs[1].leg.slug, "x2");
  EXPECT_EQ(rig.supervisor->running, 1);
  rig.config->publish(std::nullopt);  // no configuration: the leg goes, nothing starts
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->running == 0; }));
  // No leg is left by now, so this covers the close of an idle task; the next test covers a close
  // with a leg running.
  rig.config->close();
  EXPECT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(rig.supervisor->runs.size(), 2u);
}

// The run ends the task by closing a watch, also while a leg runs or lingers:
// the leg stops, none starts again, and the task ends well before the linger.
TEST(RelayLegTask, AWatchClosedWhileALegRunsOrLingersStopsItAndEndsTheTask) {
  struct Case {
    const char* name;
    bool close_config;  // else the hosting switch's watch
    bool lingering;     // hosting turned off first
  };
  const Case cases[] = {
      {"configuration", true, false},
      {"hosting", false, false},
      {"hosting while lingering", false, true},
      {"configuration while lingering", true, true},
  };
  for (const auto& c : cases) {
    // The linger of 60 s is longer than the 20 s limit used below, so a task that sat it out would
    // fail the test.
    RelayLegRig rig(10s, 60s);
    rig.config->publish(explicit_leg);
    ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->running == 1; })) << c.name;
    if (c.lingering) {
      rig.hosting_off->publish(true);
      // Lets the task take up the switch-off, so that the close arrives during the linger and not
      // before it.
      rig.io.run_for(50ms);
      ASSERT_EQ(rig.supervisor->running, 1) << c.name;
    }
    const auto closed_at = steady_now();
    if (c.close_config) {
      rig.config->close();
    } else {
      rig.hosting_off->close();
    }
    ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.done.wait_for(0s) == std::future_status::ready; })) << c.name;
    EXPECT_LT(steady_now() - closed_at, 20s) << c.name;
    EXPECT_EQ(rig.supervisor->running, 0) << c.name;
    EXPECT_EQ(rig.supervisor->runs.size(), 1u) << c.name << ": no leg after the close";
  }
}

TEST(RelayLegTask, ATokenIsNeverSentInClearToAnotherComputer) {
  RelayLegRig rig(50ms, 10s);
  auto clear = explicit_leg;
  clear.ws_address = "ws://r.example/api/v2/relay/x1";
  rig.config->publish(clear);
  // Six retry periods of 50 ms, enough to show that a refused address is not tried again on the
  // timer.
  rig.io.run_for(300ms);
  EXPECT_TRUE(rig.supervisor->runs.empty());
  ASSERT_EQ(rig.warns.size(), 1u) << "said once, then it waits for a new configuration";
  EXPECT_EQ(rig.warns[0].find("given"), std::string::npos) << "the token is not in the line";
  // Still without TLS, but to loopback, so the same token may now go out. It also shows that the
  // refusal did not end the task.
  clear.ws_address = "ws://127.0.0.1:9/api/v2/relay/x1";
  rig.config->publish(clear);
  EXPECT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs.size() == 1; }));
}

// Without a WebSocket address the leg is QUIC only, under TLS to the pinned
// relay: its token is not sent in clear, so the leg starts.
TEST(RelayLegTask, AQuicOnlyLegStartsWithoutAWebSocketAddress) {
  RelayLegRig rig(50ms, 10s);
  auto quic_only = explicit_leg;
  // bearer_allowed refuses an empty address, as its table above shows, so the task must not put a
  // leg without a WebSocket address to that check.
  quic_only.ws_address.clear();
  rig.config->publish(quic_only);
  ASSERT_TRUE(relay_leg_run_until(rig.io, [&] { return rig.supervisor->runs.size() == 1; }));
  EXPECT_EQ(rig.supervisor->runs[0].leg.ws_address, "");
  EXPECT_TRUE(rig.warns.empty());
}

}  // namespace
