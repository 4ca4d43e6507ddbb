// The shell link's task on a clock the tests move by hand, against scripted
// doors: its log lines, its retries, its answers while down, and its end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brindlet_shell/link_session.hpp"
#include "support/scripted_door.hpp"

namespace {

using namespace brindlet_shell;
using namespace brindlet_shell::test_support::scripted_door;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// Time moves only when the test says so; every wait parked on it is woken
// then, and looks at the time again.
class ManualClock final : public link::LinkClock {
 public:
  // Starts at the real time, but only advance moves it, so only differences matter.
  time_point t = steady::now();
  time_point now() override { return t; }
  // Returns at once if the deadline has passed. Otherwise it parks the wake and waits on it with
  // no real deadline, so either advance or any other notify ends the wait. It may therefore return
  // early, and the caller has to check the time again.
  link::Task<void> wait(link::Wake& wake, time_point deadline) override {
    if (t >= deadline) co_return;
    parked_.push_back(wake.shared_from_this());
    co_await wake.wait_until(steady::time_point::max());
  }
  // The time moves before anyone is woken, so a woken wait sees the new time. The list is taken
  // out first, so a wait that parks again goes into a fresh list and not into the one being
  // walked.
  void advance(milliseconds d) {
    t += d;
    auto parked = std::move(parked_);
    parked_.clear();
    for (auto& w : parked) w->notify();
  }

 private:
  // Shared ownership keeps a parked wake alive until the next advance, even if its waiter has gone
  // on.
  std::vector<std::shared_ptr<link::Wake>> parked_;
};

// Runs link::run on its own io_context with the manual clock and records what it logs and posts.
// The coroutine holds references into the rig, so a test ends with close_and_end, which waits
// until the task is over.
struct TaskRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> lines;
  std::vector<link::TrayPost> posts;
  // Optional, so close_and_end can destroy the sender while the rest of the rig lives on; losing
  // the sender is what ends the task.
  std::optional<link::LinkInputs::Sender> tx;
  bool ended = false;

  TaskRig() {
    auto [s, r] = link::LinkInputs::make();
    r.bind(io.get_executor());
    tx.emplace(std::move(s));
    link::RunOptions options;
    options.clock = clock;
    options.log = [this](std::string_view line) { lines.emplace_back(line); };
    link::Poster poster = [this](link::TrayPost p) {
      posts.push_back(std::move(p));
      return true;
    };
    // Everything is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while parameters live in the coroutine's own frame.
    asio::co_spawn(
        io,
        [](link::Poster poster, link::LinkInputs::Receiver r, link::RunOptions options, bool& ended) -> link::Task<void> {
          co_await link::run(std::move(poster), std::move(r), std::move(options));
          ended = true;
        }(std::move(poster), std::move(r), std::move(options), ended),
        asio::detached);
  }
  void send(link::LinkInput input) { EXPECT_TRUE(tx->send(std::move(input))); }
  void door(const door::Door& d) { send({link::LinkInput::Door{std::make_shared<door::Door>(d)}}); }
  // The predicate is never true, so the io_context turns for the whole of d in real time. Tests
  // use it to show that nothing more happens.
  void settle(milliseconds d = milliseconds(150)) { run_until(io, [] { return false; }, d); }
  bool until(const std::function<bool()>& done) { return run_until(io, done, seconds(10)); }
  // Moves the clock on and lets the task act on it.
  void advance(milliseconds d) {
    // The clock only notifies the parked waits; settle then runs the handlers that look at the new
    // time.
    clock->advance(d);
    settle();
  }
  std::vector<link::TrayAnswer> answers() const {
    std::vector<link::TrayAnswer> out;
    for (const auto& p : posts) {
      if (auto* a = std::get_if<link::TrayAnswer>(&p)) out.push_back(*a);
    }
    return out;
  }
  std::optional<link::TrayState> last_state() const {
    for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
      if (auto* s = std::get_if<link::TrayState>(&*it)) return *s;
    }
    return std::nullopt;
  }
  void close_and_end() {
    tx.reset();
    EXPECT_TRUE(until([&] { return ended; }));
  }
};

// The JSON library sorts object keys, so the text can be compared whole. For 1 and "refused: busy"
// it is {"event":"model_link","state":"failed","try":1,"why":"refused: busy"}.
std::string failed_line(unsigned tries, std::string_view why) {
  return nlohmann::json{{"event", "model_link"}, {"state", "failed"}, {"try", tries}, {"why", why}}.dump();
}

link::TrayRequest request(std::uint8_t tag) {
  link::TrayRequest r;
  r.name = "hosting.set";
  r.args = brindlet_model::Value(brindlet_model::Map{{"scope", brindlet_model::Value("only_me")}});
  r.tag = tag;
  return r;
}

// An outcome that holds a value instead of a string code gives a null pointer here and so counts
// as not lost.
bool lost(const link::TrayAnswer& a, std::uint8_t tag) {
  const auto* code = std::get_if<std::string>(&a.outcome);
  return a.tag == tag && code != nullptr && *code == "lost";
}

TEST(LinkTask, WithoutADoorNothingIsTriedAndRequestsAreAnsweredLostAtOnce) {
  TaskRig rig;
  rig.settle();
  // Thirty seconds is far longer than any retry wait used in these tests, so an attempt made
  // without a door would have logged a line by now.
  rig.advance(seconds(30));
  EXPECT_TRUE(rig.lines.empty());
  rig.send({request(link::tray_tag::forget)});
  ASSERT_TRUE(rig.until([&] { return !rig.answers().empty(); }));
  EXPECT_TRUE(lost(rig.answers().at(0), link::tray_tag::forget));
  EXPECT_TRUE(rig.lines.empty());
  rig.close_and_end();
}

TEST(LinkTask, ARefusingDoorIsRetriedAfterEachWaitFromTheAttemptsEnd) {
  TaskRig rig;
  ScriptedDoor door(rig.io);
  door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(126, "busy"); };
  rig.door(door.door());
  ASSERT_TRUE(rig.until([&] { return rig.lines.size() == 1; }));
  EXPECT_EQ(rig.lines[0], failed_line(0, "refused: busy"));

  // Each pair is the wait after the previous refusal and the try number then logged. The waits
  // grow from 250 ms to 1 s to 3 s, and the last one repeats.
  const std::vector<std::pair<milliseconds, unsigned>> waits = {
      {milliseconds(250), 1}, {milliseconds(1000), 2}, {milliseconds(3000), 3}, {milliseconds(3000), 4}};
  for (const auto& [wait, tries] : waits) {
    SCOPED_TRACE(tries);
    const auto attempts = door.peers.size();
    // Stops 1 ms short of the retry: for the first wait the clock moves 249 ms, and the last 1 ms
    // follows after the request.
    rig.advance(wait - milliseconds(1));
    EXPECT_EQ(door.peers.size(), attempts) << "no attempt before the wait is over";
    // A request while retrying is answered at once; the wait stays as it was.
    const auto answered = rig.answers().size();
    // The request wakes the task in the middle of its wait. If that restarted the wait, the 1 ms
    // added below would not be enough to bring the next attempt.
    rig.send({request(link::tray_tag::clip)});
    ASSERT_TRUE(rig.until([&] { return rig.answers().size() == answered + 1; }));
    EXPECT_TRUE(lost(rig.answers().back(), link::tray_tag::clip));
    rig.advance(milliseconds(1));
    ASSERT_TRUE(rig.until([&] { return rig.lines.size() == tries + 1; }));
    EXPECT_EQ(rig.lines.back(), failed_line(tries, "refused: busy"));
  }

  // The same door again during the wait: an attempt at once, counted from 0.
  rig.door(door.door());
  // The loop left five lines, for tries 0 to 4. The sixth comes without moving the clock, so the
  // new door cut the 3 s wait short.
  ASSERT_TRUE(rig.until([&] { return rig.lines.size() == 6; }));
  EXPECT_EQ(rig.lines.back(), failed_line(0, "refused: busy"));

  // No door during the wait: no more attempts.
  rig.send({link::LinkInput::NoDoor{}});
  rig.settle();
  // Counted after settling, so an attempt already under way is not taken for a new one.
  const auto attempts = door.peers.size();
  rig.advance(seconds(20));
  EXPECT_EQ(door.peers.size(), attempts);
  EXPECT_EQ(rig.lines.size(), 6u);
  EXPECT_FALSE(rig.last_state().has_value() && rig.last_state()->linked);
  rig.close_and_end();
}

TEST(LinkTask, ASilentDoorTimesOutAfterFiveSecondsAndADoorSentMeanwhileIsTakenAfter) {
  TaskRig rig;
  ScriptedDoor silent(rig.io);
  ScriptedDoor other(rig.io);
  other.answer = [](ScriptedDoor::Peer& p) { p.send_frame(126, "other"); };
  rig.door(silent.door());
  // The hello shows that the join is really running before the second door is sent.
  ASSERT_TRUE(rig.until([&] { return !silent.peers.empty() && silent.peers[0]->hello.has_value(); }));
  auto changed = other.door();
  changed.instance = "run-2";
  rig.door(changed);
  rig.advance(milliseconds(4999));
  EXPECT_TRUE(rig.lines.empty());
  EXPECT_TRUE(other.peers.empty()) << "inputs wait while a join runs";
  rig.advance(milliseconds(1));
  // One step of the clock yields both lines: the timeout at 5000 ms, then the waiting door tried
  // at once. Its count starts at 0 and no retry wait comes between.
  ASSERT_TRUE(rig.until([&] { return rig.lines.size() == 2; }));
  EXPECT_EQ(rig.lines[0], failed_line(0, "timed out"));
  EXPECT_EQ(rig.lines[1], failed_line(0, "refused: other"));
  // The abandoned join's connection is closed.
  EXPECT_TRUE(rig.until([&] { return silent.peers[0]->closed.has_value(); }));
  rig.close_and_end();
}

TEST(LinkTask, AJoinLogsOpenAndASessionEndingByeIsLostThenJoinedAgainAtOnce) {
  TaskRig rig;
  ScriptedDoor door(rig.io);
  door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
  rig.settle();  // the task has started: its clock counts from here
  // The clock moves before the door is sent, so the 1500 ms logged below are counted from the
  // task's start and not from the attempt.
  rig.advance(milliseconds(1500));
  rig.door(door.door());
  ASSERT_TRUE(rig.until([&] { return rig.lines.size() == 1; }));
  EXPECT_EQ(rig.lines[0],
            nlohmann::json({{"event", "model_link"}, {"instance", "run-1"}, {"ms", 1500.0}, {"state", "open"}}).dump());
  EXPECT_NE(rig.lines[0].find("\"ms\":1500.0"), std::string::npos) << rig.lines[0];

  const brindlet_model::ModelRecord snapshot = brindlet_model::ModelRecord::Snapshot{
      "host", 1, brindlet_model::Value(brindlet_model::Map{{"hosting", brindlet_model::Value(brindlet_model::Map{})}})};
  // Configures model.state under id 3. The stream opened next carries the same id, which ties its
  // snapshot to this track.
  door.peers[0]->send_frame(4, R"({"track":"model.state","id":3,"class":"records","direction":"both","reliability":"reliable_ordered","priority":0,"schema_version":1})");
  door.peers[0]->open_uni(host_stream(3, {snapshot}), false);
  ASSERT_TRUE(rig.until([&] { return rig.last_state() && rig.last_state()->linked; }));
  // A request the host never gets (its commands track is not configured).
  rig.send({request(link::tray_tag::scope)});
  // While the session lives, a request without an answer stays pending; it is not reported lost
  // early.
  rig.settle();
  EXPECT_TRUE(rig.answers().empty());
  ASSERT_TRUE(rig.last_state().has_value());
  EXPECT_TRUE(rig.last_state()->linked);
  door.peers[0]->send_frame(127, R"({"code":0})");
  // The lines are open, lost, open. The clock has not moved since the bye, so the second join did
  // not go through a retry wait.
  ASSERT_TRUE(rig.until([&] { return rig.lines.size() == 3; }));
  EXPECT_EQ(rig.lines[1], R"({"event":"model_link","state":"lost","why":"bye"})");
  EXPECT_EQ(nlohmann::json::parse(rig.lines[2]).at("state"), "open");
  EXPECT_EQ(door.peers.size(), 2u);
  // The pending request gets exactly one answer, given when its session ended; it is not carried
  // over to the new session.
  ASSERT_EQ(rig.answers().size(), 1u);
  EXPECT_TRUE(lost(rig.answers()[0], link::tray_tag::scope));
  // Between the sessions the tray was told the link was down.
  bool down_seen = false;
  // All posts are searched, because the state between the sessions need not be the last one
  // posted.
  for (const auto& p : rig.posts) {
    if (auto* s = std::get_if<link::TrayState>(&p)) down_seen = down_seen || !s->linked;
  }
  EXPECT_TRUE(down_seen);
  rig.close_and_end();
  // The task has ended, but the door sees the close only once its packets arrive, so the
  // io_context is turned further.
  EXPECT_TRUE(rig.until([&] { return door.peers[1]->closed.has_value(); }));
}

}  // namespace
