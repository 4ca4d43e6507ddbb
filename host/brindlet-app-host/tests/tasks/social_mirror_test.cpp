/*
 * Runs the sign-in and link loop of SocialMirrorTask and the retry loop of EnrolmentTask against
 * scripted ports, so that their decisions show up as ordered call strings, recorded waits and log
 * lines. The fakes answer from queues that a test fills before it starts the task, and the order
 * of the answers decides the path taken. Waits are replaced by callbacks that note the delay and
 * move a fake clock, so minutes of backoff pass at once; only the connect limit runs on real
 * timers. The backoff, address and link-end helpers are first checked on their own.
 */
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace brindlet_app_host::tasks;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brindlet_model::ModelRecord;

// The backoff is taken by value, so the n draws advance a copy. Delays are cut to whole seconds,
// which loses nothing for the whole-second steps used here.
std::vector<std::int64_t> seconds_of(Backoff b, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.take()).count());
  return out;
}

TEST(SocialBackoff, DelaysDoubleUpToTheirCaps) {
  // After 32 the next double would be 64, so the cap of 60 applies and then holds for each later
  // draw.
  EXPECT_EQ(seconds_of(signin_backoff(), 9), (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(seconds_of(link_backoff(), 8), (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  // 320 doubles to 640, which is cut to the 600 s cap.
  EXPECT_EQ(seconds_of(Backoff(5s, 600s), 9), (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 320, 600, 600}));
}

TEST(SocialBackoff, ModelAddressKeepsAllButTheScheme) {
  const std::vector<std::pair<std::string, std::string>> cases{{"https://s.example/", "wss://s.example/"},
                                                               {"http://s.example", "ws://s.example"},
                                                               {"ftp://s.example", "ftp://s.example"},
                                                               {"s.example", "s.example"},
                                                               {"HTTPS://s", "HTTPS://s"}};
  for (const auto& [service, address] : cases) EXPECT_EQ(model_address(service), address) << service;
}

TEST(SocialBackoff, FiveLinkEndsWithin600SecondsMakeOneStorm) {
  const SteadyTime t0 = SteadyTime{} + 1000h;
  LinkEnds ends;
  int storms = 0;
  // The ends at 0 to 4 s complete the first storm at i = 4. The count then starts from nothing, so
  // 5 to 9 s complete the second at i = 9.
  for (int i = 0; i < 10; ++i) storms += ends.note(t0 + std::chrono::seconds(i)) ? 1 : 0;
  EXPECT_EQ(storms, 2) << "the count starts again after each storm";
  LinkEnds spread;
  // Five ends in a row span four gaps, 4 * 160 = 640 s, so the window of 600 s never holds five of
  // them.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(spread.note(t0 + std::chrono::seconds(160 * i))) << i;
}

/// A link that hands out its records, then closes.
struct ScriptedLink : ServiceLink {
  std::deque<ModelRecord> records;
  // Nothing here suspends: a link is read to its end at once, and nullopt is how the task learns
  // that it closed.
  asio::awaitable<std::optional<ModelRecord>> next() override {
    if (records.empty()) co_return std::nullopt;
    auto r = std::move(records.front());
    records.pop_front();
    co_return r;
  }
};

// Each port call is noted as a string in one shared list, so a test can check the order across
// different ports. `sessions` needs at least one answer before the task runs, because its front is
// read unchecked; an empty `connects` is allowed and answers 401.
struct FakeSocial : SocialPorts {
  std::deque<std::expected<std::string, ServiceError>> sessions;
  std::deque<ConnectResult> connects;
  std::vector<std::string> calls;
  asio::awaitable<std::expected<std::string, ServiceError>> open_session() override {
    calls.push_back("open_session");
    // Copied, not moved: the last answer stays in the queue and must still hold its value at the
    // next call.
    auto s = sessions.front();  // the last answer repeats
    if (sessions.size() > 1) sessions.pop_front();
    co_return s;
  }
  void forget_token() override { calls.push_back("forget_token"); }
  // A missing reason is written as "-", so the list shows whether the task gave one.
  void sign_out(std::optional<std::string> reason) override { calls.push_back("sign_out:" + reason.value_or("-")); }
  /// The next connect stalls this long (a service silent after the upgrade), then
  /// gives a link.
  std::optional<milliseconds> stall;
  asio::awaitable<ConnectResult> connect(std::string address, std::string token) override {
    calls.push_back("connect " + address + " " + token);
    // The exchange clears `stall` as it reads it, so one connect stalls and the next goes back to
    // the queue.
    if (const auto wait = std::exchange(stall, std::nullopt)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
      // This is a real timer on the task's executor. While it is pending the task's own connect
      // limit can run out first.
      co_await timer.async_wait(asio::use_awaitable);
      co_return ConnectResult(std::make_shared<ScriptedLink>());
    }
    // A script that runs out of connects sends the task back to sign-in, so the last entry of
    // `sessions` then decides how the run ends.
    if (connects.empty()) co_return ConnectResult(LinkRefused{401});
    auto c = std::move(connects.front());
    connects.pop_front();
    co_return c;
  }
  void install_link(const std::shared_ptr<ServiceLink>&) override { calls.push_back("install"); }
  void apply_record(const ModelRecord& r) override {
    calls.push_back(r.get_if<ModelRecord::Moment>() ? "apply moment" : "apply");
  }
  void link_lost() override { calls.push_back("link_lost"); }
  void file_storm_report(std::uint32_t count) override { calls.push_back("storm " + std::to_string(count)); }
};

// Holds one task's surroundings and what it did. The callbacks capture `this`, so the rig must
// stay in place while the task runs.
struct MirrorRig {
  asio::io_context io;
  std::shared_ptr<FakeSocial> ports = std::make_shared<FakeSocial>();
  std::vector<std::int64_t> slept_s;
  std::vector<std::string> lines;
  int enrolments = 0;
  SteadyTime now = SteadyTime{} + 1000h;

  // Replaces the sleep, clock, info and start_enrolment callbacks, so whatever a test puts in
  // those fields is ignored. The other fields, such as the connect limit, are passed on.
  void run(SocialMirrorTask::Config config) {
    // The clock must move with each sleep, or rules that count events within a time window would
    // see the whole run as one instant. Returning without suspending makes the wait free.
    config.sleep = [this](milliseconds d) -> asio::awaitable<void> {
      slept_s.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      now += d;
      co_return;
    };
    config.clock = [this] { return now; };
    config.info = [this](std::string_view target, std::string_view line) {
      lines.push_back(std::string(target) + ": " + std::string(line));
    };
    config.start_enrolment = [this] { ++enrolments; };
    auto task = std::make_shared<SocialMirrorTask>(ports, std::move(config));
    auto done = asio::co_spawn(io, task->run(), asio::use_future);
    // Returns early once no work is left. The 30 s of real time bound a task that keeps waiting,
    // so it fails the check below instead of hanging the test.
    io.run_for(30s);
    // Checked before get(), which would block for good on an unfinished task now that nobody runs
    // `io`.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    // Rethrows an exception that left the task, so it fails the test.
    done.get();
  }
};

ServiceError error(std::string code, std::string text = "x") { return {std::move(code), std::move(text), {}, {}}; }

ModelRecord moment(std::string kind) {
  ModelRecord::Moment m;
  m.kind = std::move(kind);
  return ModelRecord(std::move(m));
}
ModelRecord fact() { return ModelRecord(ModelRecord::Fact{"x", {}}); }

std::shared_ptr<ServiceLink> link_with(std::vector<ModelRecord> records) {
  auto l = std::make_shared<ScriptedLink>();
  for (auto& r : records) l->records.push_back(std::move(r));
  return l;
}

// Each case lacks just one of the two conditions. `enrolled` is false in both, so the zero count
// shows that enrolment is not started either.
TEST(SocialMirrorTask, NothingWithoutAServiceOrAnAccount) {
  for (const auto& [service, signed_in] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"https://s", false}}) {
    MirrorRig rig;
    rig.run({.service = service, .signed_in = signed_in, .enrolled = false, .start_enrolment = {}, .info = {}});
    EXPECT_TRUE(rig.ports->calls.empty());
    EXPECT_EQ(rig.enrolments, 0);
  }
}

TEST(SocialMirrorTask, SignInRetriesBackOffThenA401ForgetsTheTokenAndAStormIsFiledOnce) {
  MirrorRig rig;
  // Eight failures give the eight sign-in waits. The ninth answer stays in the queue, so the
  // sign-in after the 401 gets the same token.
  for (int i = 0; i < 8; ++i) rig.ports->sessions.push_back(std::unexpected(error("no_server", "unreachable")));
  rig.ports->sessions.push_back(std::string("tok"));
  // Connects: 7 failures, then 5 links that end at once, then a 401, then (after a
  // fresh sign-in) a link whose service says the sign-in is over.
  for (int i = 0; i < 7; ++i) rig.ports->connects.push_back(std::string("refused"));
  // Each link gives one record and closes. No sleep falls between them, so the fake clock puts all
  // five ends at the same moment, inside the storm window.
  for (int i = 0; i < 5; ++i) rig.ports->connects.push_back(link_with({fact()}));
  rig.ports->connects.push_back(LinkRefused{401});
  // The fact behind the signed_out moment shows that the rest of the link is still read before the
  // task acts on it.
  rig.ports->connects.push_back(link_with({moment("account.signed_out"), fact()}));
  rig.run({.service = "https://s.example/", .signed_in = true, .enrolled = false, .start_enrolment = {}, .info = {}});

  EXPECT_EQ(rig.enrolments, 1);
  // The exact list also shows that neither the five short links nor the 401 adds a wait.
  EXPECT_EQ(rig.slept_s, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60,  // sign-in
                                                    1, 2, 4, 8, 16, 30, 30}));  // link
  EXPECT_EQ(rig.lines.front(), "account: no session yet (unreachable); trying again in 1 s");
  EXPECT_EQ(rig.lines[8], "brindlet_host::social: social mirror: server not reached; trying again error=refused wait=1 s");
  const auto& calls = rig.ports->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "storm 5"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect wss://s.example/ tok"), 7 + 5 + 1 + 1);
  const auto forget = std::find(calls.begin(), calls.end(), "forget_token");
  ASSERT_NE(forget, calls.end());
  EXPECT_EQ(*(forget + 1), "open_session") << "a 401 is followed by a fresh sign-in";
  // The records of the last link are all applied, and only its end signs out.
  const std::vector<std::string> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"install", "apply moment", "apply", "link_lost", "sign_out:-"}));
}

TEST(SocialMirrorTask, AConnectPastItsLimitCountsAsAFailedOneAndItsLateLinkIsNeverInstalled) {
  MirrorRig rig;
  rig.ports->sessions.push_back(std::string("tok"));
  rig.ports->sessions.push_back(std::unexpected(error("signed_out")));
  // Far above the 20 ms limit set below, so the limit clearly runs out first.
  rig.ports->stall = 300ms;
  // Then a 401: a fresh sign-in, which is refused for good.
  SocialMirrorTask::Config config;
  config.service = "https://s.example/";
  config.signed_in = true;
  config.connect_limit = 20ms;
  rig.run(std::move(config));
  // The timed-out connect takes the first backoff step, 1 s. The second connect finds an empty
  // queue, gets the 401 and adds no wait.
  EXPECT_EQ(rig.slept_s, std::vector<std::int64_t>{1});
  ASSERT_FALSE(rig.lines.empty());
  EXPECT_EQ(rig.lines.front(),
            "brindlet_host::social: social mirror: server not reached; trying again error=connect: no answer "
            "within 20 ms wait=1 s");
  EXPECT_EQ(std::ranges::count(rig.ports->calls, std::string("install")), 0);
}

// This error code is final: one open_session, no retry and no connect. The reason passed on
// differs from the code: "signed_out" comes in and "account_deleted" goes out.
TEST(SocialMirrorTask, ANoAccountErrorSignsOutWithItsReason) {
  MirrorRig rig;
  rig.ports->sessions.push_back(std::unexpected(error("signed_out")));
  rig.run({.service = "https://s", .signed_in = true, .enrolled = true, .start_enrolment = {}, .info = {}});
  EXPECT_EQ(rig.ports->calls, (std::vector<std::string>{"open_session", "sign_out:account_deleted"}));
}

// `answers` needs one entry for each attempt, since the front is taken unchecked. `on_enroll` runs
// before the answer is taken, so a test can note the time or change what the following wait does.
struct FakeEnrol : EnrolmentPorts {
  std::deque<std::expected<std::string, ServiceError>> answers;
  std::vector<std::string> calls;
  std::function<void()> on_enroll;
  asio::awaitable<std::expected<std::string, ServiceError>> enroll() override {
    calls.push_back("enroll");
    if (on_enroll) on_enroll();
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  void set_joins_at(std::optional<std::int64_t> at) override {
    calls.push_back("joins_at " + (at ? std::to_string(*at) : std::string("none")));
  }
  void write_account(std::string_view computer) override { calls.push_back("account " + std::string(computer)); }
  void request_restart() override { calls.push_back("restart"); }
};

TEST(EnrolmentTask, RetriesDoubleAndDeviceTooNewWaitsForItsDayUnlessTheDeviceChanges) {
  asio::io_context io;
  auto ports = std::make_shared<FakeEnrol>();
  auto device = std::make_shared<Watch<std::uint64_t>>(0);
  std::int64_t wall = 1'000'000;
  std::vector<std::int64_t> attempts_at;
  std::vector<std::string> infos, warns;
  bool device_changes_during_next_wait = false;
  ports->on_enroll = [&] { attempts_at.push_back(wall); };
  for (int i = 0; i < 3; ++i) ports->answers.push_back(std::unexpected(error("server", "busy")));
  auto too_new = error("device_too_new");
  // The first three retries take 5 + 10 + 20 = 35 s, so the fourth attempt falls at 1,035,000 ms.
  // The day is set 30 minutes after that, at 2,835,000.
  too_new.until = 1'000'000 + 35'000 + 30 * 60'000;
  ports->answers.push_back(std::unexpected(too_new));  // waits for its day
  ports->answers.push_back(std::unexpected(too_new));  // cut short by a device change
  ports->answers.push_back(std::string("c-42"));

  EnrolmentTask::Config config{
      .wall_clock = [&] { return wall; },
      .wait = [&](milliseconds delay, std::shared_ptr<Bell>) -> asio::awaitable<bool> {
        // True tells the task that it was woken before the delay was over, false that the delay
        // ran out. The flag is cleared first, so a single wait is cut short.
        if (device_changes_during_next_wait) {
          device_changes_during_next_wait = false;
          wall += 1000;
          device->publish(1);
          co_return true;
        }
        // Moves the wall clock by the whole delay, so the half hour passes without real waiting.
        wall += delay.count();
        co_return false;
      },
      .info = [&](std::string_view l) { infos.emplace_back(l); },
      .warn = [&](std::string_view l) { warns.emplace_back(l); }};
  auto task = std::make_shared<EnrolmentTask>(ports, device, Bell::make(io.get_executor()), config);
  ports->on_enroll = [&] {
    attempts_at.push_back(wall);
    // Set during the fifth attempt, so the wait that follows its answer is the one the device
    // change interrupts.
    if (attempts_at.size() == 5) device_changes_during_next_wait = true;
  };
  auto done = asio::co_spawn(io, task->run(), asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);

  const std::int64_t t = 1'000'000;
  ASSERT_EQ(attempts_at.size(), 6u);
  EXPECT_EQ(attempts_at[1] - attempts_at[0], 5'000);
  EXPECT_EQ(attempts_at[2] - attempts_at[1], 10'000);
  EXPECT_EQ(attempts_at[3] - attempts_at[2], 20'000);
  // The 1,800 s need at least three steps of 600 s, and no attempt is made between them.
  EXPECT_EQ(attempts_at[4], *too_new.until) << "retried at its day, the wait cut into steps of at most 600 s";
  EXPECT_EQ(attempts_at[5] - attempts_at[4], 1000) << "a device change attempts at once";
  EXPECT_EQ(warns[0], "this computer is not enrolled yet: busy; trying again in 5 s");
  EXPECT_EQ(warns[2], "this computer is not enrolled yet: busy; trying again in 20 s");
  EXPECT_EQ(infos[0], "this computer joins the account at " + std::to_string(*too_new.until) +
                          " ms (this device's first day): trying again then");
  EXPECT_EQ(infos.back(), "this computer is enrolled now: restarting into it");
  const std::vector<std::string> tail(ports->calls.end() - 4, ports->calls.end());
  // The join day is cleared and the account written before the restart is asked for, so the
  // restarted program finds both in place.
  EXPECT_EQ(tail, (std::vector<std::string>{"enroll", "joins_at none", "account c-42", "restart"}));
  // One call for each of the two device_too_new answers; the steps within the long wait do not
  // repeat it.
  EXPECT_EQ(std::count(ports->calls.begin(), ports->calls.end(), "joins_at " + std::to_string(*too_new.until)), 2);
  (void)t;
}

}  // namespace
