/*
 * Checks the activity book with made-up times and the activity task on a live io_context. The book
 * tests hand in each time themselves, so they cross two-second spans and idle limits of minutes
 * without waiting. The task tests build a TaskRig, whose book, fake host and bell are shared with
 * the running task; they send session ids or ring the bell, then run the context for a bounded
 * time. What the task did is read back from the fake host's lists, and whether it ended from the
 * future of its coroutine.
 */
#include "brindlet_app_host/tasks/activity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace {

using namespace brindlet_app_host::tasks;
using namespace std::chrono_literals;

// A fixed point rather than the current time: the book tests pass times as arguments, so their
// results do not depend on when they run.
const SteadyTime t0 = SteadyTime{} + 1000h;

TEST(ActivityBook, OneActionIsActiveAtOnceAndInactiveTwoSecondsLater) {
  ActivityBook book;
  EXPECT_FALSE(book.next_deadline());
  EXPECT_TRUE(book.acted("p", t0));
  ASSERT_EQ(book.next_deadline(), t0 + 2s);
  // The deadline is inclusive: at 1999 ms nothing is due yet, at exactly 2 s the person is.
  EXPECT_TRUE(book.take_due(t0 + 1999ms).inactive.empty());
  EXPECT_EQ(book.take_due(t0 + 2s).inactive, std::vector<std::string>{"p"});
  // The entry outlives the active span: it is still found after the person was told inactive, with
  // only its flag down.
  EXPECT_FALSE(book.entry("p")->active);
  EXPECT_FALSE(book.next_deadline()) << "nothing left to wait for";
  EXPECT_TRUE(book.take_due(t0 + 10s).inactive.empty()) << "told inactive once";
}

TEST(ActivityBook, ContinuousActionIsOneActiveThenOneInactiveAfterTheLast) {
  ActivityBook book;
  int became_active = 0;
  // Eleven actions, at 0, 500, ... 5000 ms. Each comes well inside the two-second span of the one
  // before, so only the first reports a change, and the deadline ends up at 5 s + 2 s = 7 s.
  for (auto at = t0; at <= t0 + 5s; at += 500ms) {
    became_active += book.acted("p", at) ? 1 : 0;
    EXPECT_TRUE(book.take_due(at).inactive.empty());
  }
  EXPECT_EQ(became_active, 1);
  EXPECT_EQ(book.next_deadline(), t0 + 7s);
  EXPECT_TRUE(book.take_due(t0 + 6999ms).inactive.empty());
  EXPECT_EQ(book.take_due(t0 + 7s).inactive.size(), 1u);
}

struct IdleCase {
  const char* what;
  std::int64_t idle_minutes;
  bool takes_input;
  std::optional<std::chrono::milliseconds> acted_after;  // after the input opened
  // Empty when no removal may happen within the 20 minutes the test steps through.
  std::optional<std::chrono::milliseconds> removed_at;   // after the input opened
};

// GoogleTest finds this by argument-dependent lookup and prints the case's words in a failure
// instead of its raw bytes.
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.what; }

class IdleRemoval : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleRemoval, RemovedOnceAtTheLaterOfActionAndInputPlusTheLimit) {
  const auto& c = GetParam();
  ActivityBook book;
  book.set_idle_limit(idle_limit_of_minutes(c.idle_minutes));
  if (c.takes_input) book.input_opened("p", t0);
  if (c.acted_after) {
    // The action and the end of its active span are played before the loop, which then starts
    // again from t0. The result is dropped because the loop looks only at idle removals. For
    // "acted 4 minutes in" the limit counts from the action: 4 + 5 = 9 minutes.
    book.acted("p", t0 + *c.acted_after);
    (void)book.take_due(t0 + *c.acted_after + 2s);  // the active span ends
  }
  std::optional<std::chrono::milliseconds> removed;
  // The expected removals, 5 and 9 minutes, are multiples of 250 ms, so a step lands exactly on
  // each and the comparison below can ask for equality.
  for (auto step = 0ms; step <= 20min; step += 250ms) {
    auto due = book.take_due(t0 + step);
    if (!due.idle.empty()) {
      EXPECT_FALSE(removed) << "handled once only";
      removed = step;
    }
  }
  EXPECT_EQ(removed, c.removed_at);
  if (removed) {
    EXPECT_FALSE(book.next_deadline()) << "a handled idle deadline is not waited for again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleRemoval,
    ::testing::Values(IdleCase{"never acted", 5, true, std::nullopt, 5min},
                      IdleCase{"acted 4 minutes in", 5, true, 4min, 9min},
                      IdleCase{"limit 0", 0, true, std::nullopt, std::nullopt},
                      IdleCase{"limit unset (negative)", -1, true, std::nullopt, std::nullopt},
                      IdleCase{"only watches", 5, false, 1min, std::nullopt}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter name, so "limit 0"
      // becomes "limit_0". The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name = info.param.what;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(ActivityBook, LoweringTheLimitMakesAPastDeadlineDueAtOnce) {
  ActivityBook book;
  book.set_idle_limit(idle_limit_of_minutes(10));
  book.input_opened("p", t0);
  // With 10 minutes the deadline is t0 + 10 min and nothing is due at 3. Lowering the limit to 1
  // minute moves it to t0 + 1 min, already two minutes past, and the book must still report it.
  const auto now = t0 + 3min;
  EXPECT_TRUE(book.take_due(now).idle.empty());
  book.set_idle_limit(idle_limit_of_minutes(1));
  ASSERT_TRUE(book.next_deadline());
  EXPECT_LE(*book.next_deadline(), now);
  EXPECT_EQ(book.take_due(now).idle, std::vector<std::string>{"p"});
}

/// The program as the task reaches it, keeping what the task did with times.
struct FakeHost : ActivityHost {
  std::mutex m;
  // Sessions 1 and 2 belong to someone; another number, such as the 9 sent below, gives no person.
  std::map<std::uint64_t, std::string> persons{{1, "p"}, {2, "q"}};
  std::vector<std::tuple<std::string, bool, SteadyTime>> published;
  std::vector<std::pair<std::string, std::int64_t>> ended;
  std::optional<std::string> person_of_session(std::uint64_t session) override {
    std::lock_guard lock(m);
    if (auto it = persons.find(session); it != persons.end()) return it->second;
    return std::nullopt;
  }
  void publish_activity(std::string_view person, bool active) override {
    std::lock_guard lock(m);
    // The time is taken on arrival, so a test can measure how long the task waited before it
    // published.
    published.emplace_back(std::string(person), active, steady_now());
  }
  void end_idle(std::string_view person, std::int64_t wall_ms) override {
    std::lock_guard lock(m);
    ended.emplace_back(std::string(person), wall_ms);
  }
};

// The order of the members matters: io comes first because the bell is made from its executor, and
// so it is also destroyed last, after the task and the bell.
struct TaskRig {
  boost::asio::io_context io;
  std::shared_ptr<ActivityBook> book = std::make_shared<ActivityBook>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<Bell> bell = Bell::make(io.get_executor());
  std::optional<ActivitySender> sender;
  std::shared_ptr<ActivityReceiverSlot> slot;
  std::shared_ptr<ActivityTask> task;
  std::future<void> done;

  explicit TaskRig(std::chrono::milliseconds span) {
    auto [s, r] = activity_channel();
    sender = std::move(s);
    slot = std::make_shared<ActivityReceiverSlot>(std::move(r));
    task = std::make_shared<ActivityTask>(book, slot, host, bell,
                                          ActivityTask::Config{.span = span, .wall_clock = [] { return std::int64_t{777}; }});
    // Spawning only queues the coroutine; it makes progress while a test is inside io.run_for.
    // Whatever a test sets in the book or sends before that is in place when the task first runs.
    done = boost::asio::co_spawn(io, task->run(), boost::asio::use_future);
  }
};

TEST(ActivityTask, ActionsOfKnownSessionsArePublishedAndGoInactiveAfterTheSpan) {
  constexpr auto span = 300ms;
  TaskRig rig(span);
  // Taken before the first send, so the measured gap can only be longer than the task's own wait,
  // and "at least the span" holds on a slow machine too.
  const auto sent_at = steady_now();
  rig.sender->send(1);
  rig.sender->send(9);  // no such session: dropped
  rig.sender->send(1);  // already active: no second fact
  rig.io.run_for(span + 2s);
  std::lock_guard lock(rig.host->m);
  ASSERT_EQ(rig.host->published.size(), 2u);
  EXPECT_EQ(std::get<0>(rig.host->published[0]), "p");
  EXPECT_TRUE(std::get<1>(rig.host->published[0]));
  EXPECT_FALSE(std::get<1>(rig.host->published[1]));
  EXPECT_GE(std::get<2>(rig.host->published[1]) - sent_at, span);
}

TEST(ActivityTask, AnIdlePersonIsEndedOnceWithoutSpinningAndTheLimitsBellIsHeard) {
  TaskRig rig(300ms);
  rig.book->set_idle_limit(10min);
  rig.book->input_opened("q", steady_now());
  rig.io.run_for(200ms);
  EXPECT_TRUE(rig.host->ended.empty());
  // The executor lowers the limit and rings the bell: the past deadline is due at once.
  rig.book->set_idle_limit(1ms);
  // The new limit is in the book before the ring, so a task woken by it finds the lowered
  // deadline.
  rig.bell->ring();
  // A task spinning on the deadline left in the past would never give the thread back.
  rig.io.run_for(2s);
  ASSERT_EQ(rig.host->ended.size(), 1u);
  // 777 is what the rig's wall clock returns: the host is given wall time, although the deadline
  // itself runs on the steady clock.
  EXPECT_EQ(rig.host->ended[0], (std::pair<std::string, std::int64_t>{"q", 777}));
}

TEST(ActivityTask, EndsWhenEverySenderIsGoneAndASecondTaskEndsAtOnce) {
  TaskRig rig(300ms);
  // Shares the slot with the rig's task, which was spawned first and so takes the receiver first.
  // This one finds the slot empty and its run returns.
  auto second = std::make_shared<ActivityTask>(rig.book, rig.slot, rig.host, Bell::make(rig.io.get_executor()),
                                               ActivityTask::Config{});
  auto second_done = boost::asio::co_spawn(rig.io, second->run(), boost::asio::use_future);
  rig.io.run_for(100ms);
  EXPECT_EQ(second_done.wait_for(0s), std::future_status::ready) << "the receiver was taken by the first";
  EXPECT_NE(rig.done.wait_for(0s), std::future_status::ready);
  // Copying the optional copies the sender inside it, so the channel still has one sender after
  // the reset below. The task may end only once this copy is gone too.
  auto copy = rig.sender;
  rig.sender.reset();
  rig.io.run_for(100ms);
  EXPECT_NE(rig.done.wait_for(0s), std::future_status::ready) << "a copy of the sender is still there";
  copy.reset();
  rig.io.run_for(2s);
  EXPECT_EQ(rig.done.wait_for(0s), std::future_status::ready);
}

}  // namespace
