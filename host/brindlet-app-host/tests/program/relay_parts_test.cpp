// The relay leg task over the doors' real supervisor, against an in-process
// fake relay on loopback: the leg attaches with the configured slug and token,
// the stop signal closes it, and the run's abort ends the task with its leg.
// Also the social mirror as the run starts it: with no account it ends at once.
#include "brindlet_app_host/program/relay_parts.hpp"
#include "brindlet_app_host/program/social_parts.hpp"

#include "support/fake_relay.hpp"
#include "support/quic_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace brindlet_app_host {
namespace {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace relay_parts_ts = brindlet_msp_quic::test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns down each join with a 403, so a leg has the acceptor it needs while no guest gets in
// through it. These tests are about the leg itself, not about what comes over it.
class AcceptNone : public mq::Acceptor {
 public:
  mq::JoinOutcome admit(const mq::JoinRequest&) override { return brindlet_msp::Refuse{403, "no", {}}; }
};

// The two identities are separate because the leg pins the relay's fingerprint, not the host's.
// `io` is declared first and therefore destroyed last, after the parts and the fake relay that
// work on it.
struct RelayPartsRig {
  asio::io_context io;
  mq::Identity host = relay_parts_ts::make_identity("host");
  mq::Identity relay_identity = relay_parts_ts::make_identity("relay");
  mq::relay_leg::RelayParts parts;
  std::unique_ptr<relay_parts_ts::FakeRelay> relay;

  RelayPartsRig() {
    relay_parts_ts::fill_host_parts(parts, host, relay_identity);
    parts.acceptor = std::make_shared<AcceptNone>();
    relay = std::make_unique<relay_parts_ts::FakeRelay>(io, relay_identity);
  }
  // The relay goes first, then the loop runs on for a while, so that handlers still queued for the
  // closing connections run while the identities and parts are alive.
  ~RelayPartsRig() {
    relay.reset();
    // An io_context that stopped or ran out of work returns from its run calls at once until it is
    // restarted.
    io.restart();
    // The condition never holds, so the 300 ms limit is what bounds this wait.
    relay_parts_ts::run_until(io, [] { return false; }, milliseconds(300));
  }
  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(30)) {
    return relay_parts_ts::run_until(io, done, limit);
  }
  // Points at the port the fake relay really got and pins its fingerprint. The empty fourth field
  // is the WebSocket address, which leaves QUIC as the way to the relay.
  tasks::LegDescription leg(std::string token = "tok-9") const {
    return {"127.0.0.1", relay->port(), relay_identity.fingerprint(), "", "k3", std::move(token)};
  }
};

// The description is filled by position: host, port, pin, WebSocket address, slug, token. The two
// optional settings take their value from a non-empty string and stay unset for an empty one.
TEST(RelayParts, ALegDescriptionBecomesTheDoorsSettings) {
  const auto full = relay_config_of({"relay.example", 4433, "ab12", "wss://r/api/v2/relay/k3", "k3", "t"});
  EXPECT_EQ(full.host, "relay.example");
  EXPECT_EQ(full.port, 4433);
  EXPECT_EQ(full.slug, "k3");
  EXPECT_EQ(full.token, "t");
  EXPECT_EQ(full.pin, "ab12");
  EXPECT_EQ(full.ws_url, "wss://r/api/v2/relay/k3");
  const auto bare = relay_config_of({"relay.example", 4433, "", "", "k3", "t"});
  EXPECT_FALSE(bare.pin) << "an empty pin is none, not a pin that matches nothing";
  EXPECT_FALSE(bare.ws_url) << "no WebSocket address: QUIC only";
}

TEST(RelayParts, TheSupervisorAttachesTheLegAndItsStopClosesIt) {
  RelayPartsRig rig;
  DoorRelaySupervisor supervisor(rig.parts);
  auto stop = std::make_shared<tasks::Watch<bool>>(false);
  bool ended = false;
  // The lambda captures nothing and gets all it needs as parameters, because those are kept in the
  // coroutine's frame. Captures would belong to the closure object, a temporary that is gone
  // before the coroutine first resumes.
  asio::co_spawn(
      rig.io,
      [](DoorRelaySupervisor* s, tasks::LegDescription leg, std::shared_ptr<tasks::Watch<bool>> stop,
         bool* ended) -> asio::awaitable<void> {
        // `ended` turns true after supervise() has returned, so finding it false further down
        // shows that the supervisor is still holding the leg.
        co_await s->supervise(std::move(leg), std::move(stop));
        *ended = true;
      }(&supervisor, rig.leg(), stop, &ended),
      asio::detached);
  // The emptiness check comes first because front() on an empty list is undefined, and no leg
  // exists until the loop has run.
  ASSERT_TRUE(rig.pump([&] { return !rig.relay->legs.empty() && rig.relay->legs.front()->attach.has_value(); }));
  EXPECT_EQ(*rig.relay->legs.front()->attach, R"({"v":1,"slug":"k3","role":"host","token":"tok-9"})");
  // The relay has the attach message before the host side knows it is attached, so the status
  // needs a wait of its own.
  ASSERT_TRUE(rig.pump([&] { return rig.parts.status->attached.load(); }));
  EXPECT_FALSE(ended);
  stop->publish(true);
  // The coroutine's end and the relay's sight of the close are separate events, so both are waited
  // for before the reason is read.
  ASSERT_TRUE(rig.pump([&] { return ended && rig.relay->legs.front()->closed.has_value(); }));
  EXPECT_EQ(rig.relay->legs.front()->closed->reason, "hosting off");
  EXPECT_FALSE(rig.parts.status->attached.load());
}

// The same leg, but started as a task of a set and ended by aborting that set instead of by
// publishing on the stop watch.
TEST(RelayParts, TheRunsRelayLegAttachesAndEndsWithItsSet) {
  RelayPartsRig rig;
  auto set = std::make_shared<run::TaskSet>(rig.io.get_executor());
  RelayLegInputs in;
  // An explicit leg brings its slug and token with it, so no account token has to be fetched
  // before the attach.
  in.config = std::make_shared<tasks::Watch<tasks::RelayDoorConfig>>(tasks::ExplicitRelayLeg{
      "127.0.0.1", rig.relay->port(), rig.relay_identity.fingerprint(), "", "k3", "tok-9"});
  in.hosting_off = std::make_shared<tasks::Watch<bool>>(false);
  // The spawned leg shares the rig's acceptor, door, gate and status, which is why
  // `rig.parts.status` can be asked about it below.
  in.acceptor = rig.parts.acceptor;
  in.door = rig.parts.door;
  in.gate = rig.parts.gate;
  in.status = rig.parts.status;
  auto sessions = spawn_relay_leg(set, rig.io.get_executor(), in);
  ASSERT_TRUE(sessions) << "a configured relay gets a door of its own";
  ASSERT_TRUE(rig.pump([&] { return rig.parts.status->attached.load(); }));
  ASSERT_EQ(rig.relay->legs.size(), 1u);
  EXPECT_EQ(*rig.relay->legs.front()->attach, R"({"v":1,"slug":"k3","role":"host","token":"tok-9"})");
  EXPECT_EQ(rig.parts.status->attaches.load(), 1u);

  // Nothing was published on `hosting_off`, yet the relay sees the same close reason as for a
  // stop, and the watch is found closed afterwards.
  set->abort();
  ASSERT_TRUE(rig.pump([&] { return set->running() == 0; })) << "the task ends with its set";
  ASSERT_TRUE(rig.pump([&] { return rig.relay->legs.front()->closed.has_value(); }));
  EXPECT_EQ(rig.relay->legs.front()->closed->reason, "hosting off");
  EXPECT_TRUE(in.hosting_off->read().closed);
  // The result is ignored since the condition cannot come true. The 300 ms give a wrongly
  // restarted leg time to show up in the count.
  rig.pump([] { return false; }, milliseconds(300));
  EXPECT_EQ(rig.relay->legs.size(), 1u) << "no leg after the end";
}

TEST(RelayParts, WithoutARelayConfigurationNothingIsSpawned) {
  asio::io_context io;
  auto set = std::make_shared<run::TaskSet>(io.get_executor());
  RelayLegInputs in;
  in.config = std::make_shared<tasks::Watch<tasks::RelayDoorConfig>>(std::nullopt);
  in.hosting_off = std::make_shared<tasks::Watch<bool>>(false);
  EXPECT_EQ(spawn_relay_leg(set, io.get_executor(), in), nullptr);
  EXPECT_EQ(set->running(), 0u);
}

// The follower hands each call on to the callback but publishes on the watch only when the value
// differs. The calls false, true, true, false therefore leave the versions 0, 1, 1, 2.
TEST(RelayParts, TheHostingSwitchReachesTheRelayLegOnlyWhenItChanges) {
  auto watch = std::make_shared<tasks::Watch<bool>>(false);
  std::vector<bool> told;
  auto set_off = hosting_off_follower([&](bool off) { told.push_back(off); }, watch);
  struct Step {
    bool off;
    bool value;
    std::uint64_t version;
  };
  const Step steps[] = {{false, false, 0}, {true, true, 1}, {true, true, 1}, {false, false, 2}};
  for (const auto& step : steps) {
    set_off(step.off);
    const auto seen = watch->read();
    EXPECT_EQ(seen.value, step.value);
    EXPECT_EQ(seen.version, step.version) << "published only on a change";
  }
  EXPECT_EQ(told, (std::vector<bool>{false, true, true, false})) << "the track gate hears every call";
  // An empty callback is allowed. The watch was left at false, so this true is a change and gets
  // published.
  auto alone = hosting_off_follower({}, watch);
  alone(true);
  EXPECT_TRUE(watch->read().value);
}

// An account leg needs a token before it can attach. With a token source that has none, the task
// reports the failure and tries again, and the supervisor is not reached.
TEST(NoAccountTokens, AnAccountLegWaitsNotSignedIn) {
  asio::io_context io;
  std::vector<std::string> lines;
  auto config = std::make_shared<tasks::Watch<tasks::RelayDoorConfig>>(
      tasks::AccountRelayLeg{"127.0.0.1", 9, "", "https://s/", "k3"});
  auto hosting_off = std::make_shared<tasks::Watch<bool>>(false);
  // Counts the times it is asked to run a leg, and returns at once so that a wrong call would show
  // in the count without blocking the loop.
  struct Never : tasks::RelaySupervisor {
    int runs = 0;
    asio::awaitable<void> supervise(tasks::LegDescription, std::shared_ptr<tasks::Watch<bool>>) override {
      ++runs;
      co_return;
    }
  };
  auto supervisor = std::make_shared<Never>();
  tasks::RelayLegTask task(config, hosting_off, std::make_shared<NoAccountTokens>(), supervisor,
                           tasks::Bell::make(io.get_executor()),
                           {.retry = milliseconds(100), .linger = seconds(1),
                            .info = [&](std::string_view line) { lines.emplace_back(line); }, .warn = {}});
  asio::co_spawn(io, task.run(), asio::detached);
  // Waiting for a second line shows that the task goes on after its first failed try. The short
  // retry of 100 ms keeps that well inside the limit.
  relay_parts_ts::run_until(io, [&] { return lines.size() >= 2; }, seconds(20));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "relay: no sign-in token yet; trying again e=not signed in");
  EXPECT_EQ(supervisor->runs, 0);
  // Closing the configuration and running the loop a little longer lets the task wind up while
  // `lines`, which its info callback holds by reference, still exists.
  config->close();
  relay_parts_ts::run_until(io, [] { return false; }, milliseconds(200));
}

TEST(SocialParts, WithoutAnAccountTheMirrorEndsAtOnce) {
  struct Case {
    std::optional<std::string> service;
  };
  // Both without a service address and with one, the task has to finish by itself: the running
  // count falls to 0 while the set stays unaborted.
  for (const auto& c : {Case{std::nullopt}, Case{"https://service.example/"}}) {
    asio::io_context io;
    auto set = std::make_shared<run::TaskSet>(io.get_executor());
    spawn_social_mirror(*set, c.service, false);
    relay_parts_ts::run_until(io, [&] { return set->running() == 0; }, seconds(20));
    EXPECT_EQ(set->running(), 0u) << c.service.value_or("no service") << ": ended without an abort";
    EXPECT_FALSE(set->aborted());
  }
}

}  // namespace
}  // namespace brindlet_app_host
