/*
 * Runs the race between doors and relay routes against scripted attempts instead of a network. A
 * test fills the harness's scripts, builds a plan with scaled() and calls run(), which starts the
 * clock and hands the race arms that all lead into one coroutine. That coroutine waits on a timer,
 * ends as its script says and leaves a record of when it started and whether it was aborted.
 * Scripts must be in place before run(), and the names used as keys must match the door hosts or
 * the two relay names. The remaining tests check planning, refusal parsing and time formatting
 * directly.
 */
#include "brindlet_reach/race.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "support/run.hpp"

namespace race = brindlet_reach::race;
using namespace std::chrono_literals;
using race::AttemptKind;
using race::RaceError;

namespace {

// What one scripted attempt does: after `after`, win (giving its name), fail
// with `text`, or throw; `hang` never ends on its own.
struct Script {
  std::chrono::milliseconds after{0};
  enum class End { Win, Fail, Throw, Hang } end = End::Win;
  std::string text;
};

struct Record {
  // Counted from the harness's t0, so it can be compared with the delays in the plan.
  std::chrono::steady_clock::duration started{};
  bool aborted = false;
};

struct Harness {
  boost::asio::io_context io;
  std::map<std::string, Script> scripts;  // by door host, "relay-quic", "relay-ws"
  std::map<std::string, Record> records;
  race::Clock::time_point t0;

  race::Task<race::AttemptResult<std::string>> attempt(std::string name, std::shared_ptr<race::Abort> abort) {
    // Indexing creates the record, so an entry in the map means that the attempt was started.
    // Tests rely on this to show that one never was.
    records[name].started = race::Clock::now() - t0;
    // at() throws for a name without a script, so an attempt the test did not expect does not pass
    // as a silent default.
    const Script s = scripts.at(name);
    // Shared with the abort callback, which may be kept longer than this coroutine's frame.
    auto timer = std::make_shared<boost::asio::steady_timer>(io);
    // 60 seconds is far beyond every deadline used here, so a hanging attempt ends through its
    // abort.
    timer->expires_after(s.end == Script::End::Hang ? std::chrono::milliseconds(60'000) : s.after);
    abort->on_fire([this, name, timer] {
      records[name].aborted = true;
      timer->cancel();
    });
    // Cancelling the timer completes the wait with an error. Redirected into ec it does not throw,
    // and the abort flag decides what happens next.
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (abort->fired()) co_return std::unexpected(std::string("aborted"));
    switch (s.end) {
      case Script::End::Win:
        co_return name;
      case Script::End::Throw:
        throw std::runtime_error(s.text);
      default:
        co_return std::unexpected(s.text);
    }
  }

  // The closures keep a pointer to the harness, so it has to outlive the race; run() sees to that
  // by blocking until the race has a result.
  race::Arms<std::string> arms() {
    race::Arms<std::string> a;
    a.door = [this](race::RaceDoor door, std::string, std::optional<brindlet_reach::tls::ClientIdentity>,
                    std::shared_ptr<race::Abort> abort) { return attempt(door.host, std::move(abort)); };
    a.relay_quic = [this](race::RelaySettings, std::shared_ptr<race::Abort> abort) {
      return attempt("relay-quic", std::move(abort));
    };
    a.relay_ws = [this](race::RelaySettings, std::shared_ptr<race::Abort> abort) {
      return attempt("relay-ws", std::move(abort));
    };
    return a;
  }

  std::expected<race::Won<std::string>, RaceError> run(race::RacePlan plan) {
    t0 = race::Clock::now();
    return reach_test::run_task(io, race::run<std::string>(std::move(plan), arms()));
  }
};

// Plan times scaled down by 10.
race::RacePlan scaled(std::vector<std::string> doors, bool relay_quic, bool relay_ws) {
  race::RacePlan plan;
  // Host and port together form the label, "door a:443", which the tests compare.
  for (auto& d : doors) plan.doors.push_back({d, "pin", 443});
  if (relay_quic || relay_ws) {
    plan.relay = race::RelaySettings{};
    plan.relay->slug = "den";
    if (relay_quic) plan.relay->quic = race::HostPort{"relay.example", 443};
    if (relay_ws) plan.relay->ws_url = "wss://relay.example/ws";
  }
  // 250 ms, 1500 ms and 10 s become 25 ms, 150 ms and 1 s, which keeps their order and
  // proportions.
  plan.relay_quic_delay = 25ms;
  plan.relay_ws_delay = 150ms;
  plan.deadline = 1000ms;
  return plan;
}

TEST(Race, PlanDefaults) {
  race::RacePlan plan;
  EXPECT_EQ(plan.relay_quic_delay, 250ms);
  EXPECT_EQ(plan.relay_ws_delay, 1500ms);
  EXPECT_EQ(plan.deadline, 10s);
}

TEST(Race, PlanOrderIsStableByDelay) {
  auto plan = scaled({"a", "b"}, true, true);
  plan.relay_quic_delay = 0ms;  // ties with the doors: keeps its planned place after them
  // The doors and the QUIC relay all have delay 0, and a sort that is not stable could mix them.
  // The WebSocket relay stays last with 150 ms.
  auto attempts = race::plan_attempts(plan);
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[0].label, "door a:443");
  EXPECT_EQ(attempts[1].label, "door b:443");
  EXPECT_EQ(attempts[2].kind, AttemptKind::RelayQuic);
  EXPECT_EQ(attempts[3].kind, AttemptKind::RelayWs);
}

TEST(Race, NothingToTryStartsNoTask) {
  Harness h;
  auto r = h.run(scaled({}, false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaceError::Kind::NothingToTry);
  // A relay with neither a QUIC address nor a WebSocket URL is nothing to try either.
  auto plan = scaled({}, false, false);
  plan.relay = race::RelaySettings{};
  r = h.run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaceError::Kind::NothingToTry);
  EXPECT_TRUE(h.records.empty());
}

TEST(Race, OnlyWebSocketStartsAtItsDelay) {
  Harness h;
  h.scripts["relay-ws"] = {5ms, Script::End::Win, {}};
  auto r = h.run(scaled({}, false, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->winner, "relay-ws");
  EXPECT_EQ(r->attempt.kind, AttemptKind::RelayWs);
  // The delay is kept even with nothing running before it. The upper bound leaves 250 ms for a
  // slow machine.
  EXPECT_GE(h.records["relay-ws"].started, 150ms);
  EXPECT_LT(h.records["relay-ws"].started, 400ms);
}

TEST(Race, SecondDoorAnsweringFirstWinsAndTheFirstIsAborted) {
  Harness h;
  h.scripts["a"] = {400ms, Script::End::Win, {}};
  h.scripts["b"] = {10ms, Script::End::Win, {}};
  auto r = h.run(scaled({"a", "b"}, false, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->winner, "b");
  EXPECT_EQ(r->attempt.label, "door b:443");
  EXPECT_TRUE(h.records["a"].aborted);
  EXPECT_FALSE(h.records["b"].aborted);
}

TEST(Race, WaitsForThePlannedRelayWhenTheDoorsFailEarly) {
  Harness h;
  // The text contains "refused" but does not begin with "refused:", so it counts as an ordinary
  // failure and the race goes on.
  h.scripts["a"] = {1ms, Script::End::Fail, "door a:443: refused by the network"};
  h.scripts["relay-quic"] = {5ms, Script::End::Win, {}};
  auto r = h.run(scaled({"a"}, true, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->winner, "relay-quic");
  // The door is gone after 1 ms, yet the relay still starts at its planned 25 ms and not earlier.
  EXPECT_GE(h.records["relay-quic"].started, 25ms);
}

TEST(Race, AllFailingListsTheTextsInFinishingOrder) {
  Harness h;
  h.scripts["a"] = {120ms, Script::End::Fail, "door a:443: timed out"};
  h.scripts["b"] = {1ms, Script::End::Fail, "door b:443: no route"};
  h.scripts["relay-quic"] = {10ms, Script::End::Throw, "boom"};  // ends near 35 ms
  auto r = h.run(scaled({"a", "b"}, true, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaceError::Kind::NoAnswer);
  // Finishing times are 1 ms for b, 25 + 10 = 35 ms for the relay and 120 ms for a. A thrown
  // exception is turned into a failure text and does not end the race.
  EXPECT_EQ(r.error().message, "door b:443: no route; attempt panicked: boom; door a:443: timed out");
  // Ended when the last attempt failed, well before the deadline.
  EXPECT_LT(r.error().elapsed, 900ms);
}

TEST(Race, NothingByTheDeadlineAbortsEverything) {
  Harness h;
  h.scripts["a"] = {0ms, Script::End::Hang, {}};
  h.scripts["relay-quic"] = {0ms, Script::End::Hang, {}};
  auto plan = scaled({"a"}, true, true);
  plan.relay_ws_delay = 5s;  // past the deadline: never started
  plan.deadline = 100ms;
  auto r = h.run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaceError::Kind::NoAnswer);
  // No attempt had failed by itself, so there are no texts to list; the "aborted" results that
  // follow the deadline do not show up.
  EXPECT_EQ(r.error().message, "no answer");
  EXPECT_GE(r.error().elapsed, 100ms);
  EXPECT_TRUE(h.records["a"].aborted);
  EXPECT_TRUE(h.records["relay-quic"].aborted);
  // contains() is needed here, because indexing would create the very entry that must be missing.
  EXPECT_FALSE(h.records.contains("relay-ws"));
}

TEST(Race, RefusalEndsTheRaceAndKeepsTheMessageColons) {
  Harness h;
  h.scripts["a"] = {0ms, Script::End::Hang, {}};
  h.scripts["relay-quic"] = {1ms, Script::End::Fail, "refused:403:not_allowed:a:b"};
  auto r = h.run(scaled({"a"}, true, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RaceError::Kind::Refused);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().error, "not_allowed");
  // Just the first three colons separate fields; the rest belongs to the message. Door a would
  // hang for a minute, so the refusal must have ended the race at once.
  EXPECT_EQ(r.error().message, "a:b");
  EXPECT_TRUE(h.records["a"].aborted);
}

TEST(Race, RefusalTexts) {
  struct Case {
    std::string_view text;
    std::uint16_t status;
    std::string_view error, message;
  };
  // A status that is no number or does not fit 16 bits becomes 0, as with 65536 and -1, but the
  // text still counts as a refusal. A leading plus is accepted, and missing fields are empty.
  for (const Case& c : {Case{"refused:403:not_allowed:a:b", 403, "not_allowed", "a:b"},
                        Case{"refused:x:y", 0, "y", ""},
                        Case{"refused:", 0, "", ""},
                        Case{"refused:+503:busy:", 503, "busy", ""},
                        Case{"refused:65536:big:m", 0, "big", "m"},
                        Case{"refused:-1:neg:m", 0, "neg", "m"}}) {
    auto e = race::parse_refusal(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->kind, RaceError::Kind::Refused) << c.text;
    EXPECT_EQ(e->status, c.status) << c.text;
    EXPECT_EQ(e->error, c.error) << c.text;
    EXPECT_EQ(e->message, c.message) << c.text;
  }
  // The prefix has to stand at the very start and include its colon.
  EXPECT_FALSE(race::parse_refusal("relay quic: refused:1:2:3"));
  EXPECT_FALSE(race::parse_refusal("refused"));
}

TEST(Race, ElapsedTexts) {
  // The largest unit that gives at least 1 is used, and trailing zeros of the fraction are cut: 10
  // s and 421 µs keep six digits, while 1500 µs becomes 1.5ms. Zero is written in nanoseconds.
  EXPECT_EQ(race::format_elapsed(10'000'421us), "10.000421s");
  EXPECT_EQ(race::format_elapsed(2s), "2s");
  EXPECT_EQ(race::format_elapsed(250ms), "250ms");
  EXPECT_EQ(race::format_elapsed(1500us), "1.5ms");
  EXPECT_EQ(race::format_elapsed(1500ns), "1.5µs");
  EXPECT_EQ(race::format_elapsed(7ns), "7ns");
  EXPECT_EQ(race::format_elapsed(0ns), "0ns");
}

}  // namespace
