/*
 * Runs the connection loop on an io_context and reports its end to the sink as loop::Ended.
 * real_loop_hooks ties the loop to the real clock, timer, stderr and connect call; run_loop spawns
 * it, blocks in io.run() and collects its result or its exception text. The two entry points
 * differ in who owns the io_context.
 */
#include "brindlet_player/net/thread.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_player::net {

namespace {

NetEnd runtime_failure(std::string_view error) {
  return NetEnd{"connection_lost", "network runtime: " + std::string(error), std::nullopt, 7};
}

}  // namespace

LoopHooks real_loop_hooks(boost::asio::any_io_executor executor, JoinPlan plan, VisitSlot visit, SessionFn session,
                          Sink sink, ConnectHooks connect_hooks) {
  LoopHooks hooks;
  hooks.run_session = [session = std::move(session), visit](bool renewing) { return session(renewing, visit); };
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // LoopHooks must stay alive until this task finishes. A connection that the status join did open
  // is closed at once, before the join is read for its Removal.
  hooks.query_status = [plan = std::move(plan), visit, connect_hooks = std::move(connect_hooks)]() -> Task<Removal> {
    auto joined = co_await connect(plan, *visit, true, connect_hooks);
    if (joined && joined->connection) joined->connection->close(0, "status");
    co_return removal_from_status_join(joined);
  };
  hooks.sleep = [executor](Clock::duration d) -> Task<void> {
    boost::asio::steady_timer timer(executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  hooks.now = [] { return Clock::now(); };
  hooks.sink = std::move(sink);
  hooks.error_line = [](std::string_view line) {
    const std::string out = std::string(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
  return hooks;
}

namespace {

NetEnd run_loop(boost::asio::io_context& io, JoinPlan plan, std::shared_ptr<StatsCounters> shared,
                SessionFn session, Sink sink, std::function<void()> at_end, ConnectHooks connect_hooks) {
  auto visit = std::make_shared<std::optional<VisitToken>>();
  // This value stands when io.run() returns without the completion handler having run.
  NetEnd end = runtime_failure("the connection loop stopped without an end");
  boost::asio::co_spawn(
      io,
      connection_loop(*shared, visit,
                      real_loop_hooks(io.get_executor(), std::move(plan), visit, std::move(session), std::move(sink),
                                      std::move(connect_hooks))),
      [&end, &io, &at_end](std::exception_ptr failure, NetEnd result) {
        if (!failure) {
          end = std::move(result);
        } else {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            end = runtime_failure(e.what());
          }
        }
        // at_end runs while the context is still running; io.stop() then lets run() return even if
        // other tasks are pending.
        if (at_end) at_end();
        io.stop();
      });
  io.run();
  return end;
}

}  // namespace

void thread_main(JoinPlan plan, std::shared_ptr<StatsCounters> shared, SessionFn session, Sink sink,
                 ConnectHooks connect_hooks) {
  // The user-interactive quality-of-service class has no counterpart for an
  // ordinary Linux thread; the thread runs at the default priority.
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    sink(LoopMessage{loop::Ended{runtime_failure(e.what())}});
    return;
  }
  // sink is copied here because the Ended message below still needs it.
  NetEnd end = run_loop(*io, std::move(plan), std::move(shared), std::move(session), sink, {}, std::move(connect_hooks));
  // Tasks still spawned on the runtime are dropped with it, before the end
  // reaches the main loop.
  io.reset();
  sink(LoopMessage{loop::Ended{std::move(end)}});
}

// Works on the caller's io_context and leaves it stopped but alive: tasks still pending are not
// dropped here, and the caller must call restart() before running it again.
void thread_main_on(boost::asio::io_context& io, JoinPlan plan, std::shared_ptr<StatsCounters> shared,
                    SessionFn session, Sink sink, std::function<void()> at_end, ConnectHooks connect_hooks) {
  NetEnd end = run_loop(io, std::move(plan), std::move(shared), std::move(session), sink, std::move(at_end),
                        std::move(connect_hooks));
  sink(LoopMessage{loop::Ended{std::move(end)}});
}

}  // namespace brindlet_player::net
