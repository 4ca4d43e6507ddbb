// The shell's link task: waits for a door, joins under a time limit, runs a
// session per joined connection, retries after failures, and answers the
// tray's requests "lost" while no session runs. Its log lines go to standard
// error as compact JSON with the keys in byte order.
#include "brindlet_shell/link_session.hpp"

#include "fast_random.hpp"

#include <cstdio>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace brindlet_shell::link {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

class SteadyClock final : public LinkClock {
 public:
  time_point now() override { return steady_clock::now(); }
  Task<void> wait(Wake& wake, time_point deadline) override { co_await wake.wait_until(deadline); }
};

void to_stderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

using JoinResult = std::expected<JoinedLink, std::string>;

// One join, abandoned (its connection closed, so that it ends and drops what
// it opened) once `join_limit` has passed on `clock` since its start, or as
// soon as the link's inputs close: a quitting shell does not wait for a join.
Task<JoinResult> join_within(std::shared_ptr<const door::Door> door, LinkClock& clock,
                             const LinkInputs::Receiver& inputs) {
  auto executor = co_await asio::this_coro::executor;
  // The inputs' wake-up also tells of the join's end, so one wait sees both.
  const auto done = inputs.wake();
  auto result = std::make_shared<std::optional<JoinResult>>();
  auto handle = std::make_shared<JoinHandle>();
  const auto deadline = clock.now() + join_limit;
  auto attempt = [](std::shared_ptr<const door::Door> door, std::shared_ptr<JoinHandle> handle,
                    std::shared_ptr<std::optional<JoinResult>> result, std::shared_ptr<Wake> done) -> Task<void> {
    auto joined = co_await connect(*door, handle);
    *result = std::move(joined);
    done->notify();
  };
  asio::co_spawn(executor, attempt(door, handle, result, done), asio::detached);
  while (!*result && clock.now() < deadline && !inputs.senders_gone()) co_await clock.wait(*done, deadline);
  if (*result) co_return std::move(**result);
  if (handle->connection) handle->connection->close(0, "shell");
  co_return JoinResult(std::unexpect, std::string(inputs.senders_gone() ? "stopped" : "timed out"));
}

// A tray request while no session runs: taken, then failed with the link at once.
void answer_lost(LinkState& state, TrayRequest request) {
  state.send_tray_request(std::move(request));
  state.linked = false;
  state.publish_tray(state.replica.fail_pending());
}

}  // namespace

std::shared_ptr<LinkClock> steady_link_clock() { return std::make_shared<SteadyClock>(); }

std::chrono::milliseconds retry_delay(unsigned tries) noexcept {
  using std::chrono::milliseconds;
  if (tries == 0) return milliseconds(250);
  if (tries == 1) return milliseconds(1000);
  return milliseconds(3000);
}

Task<void> run(Poster poster, LinkInputs::Receiver inputs, RunOptions options) {
  LinkClock& clock = *options.clock;
  const auto log = options.log ? options.log : std::function<void(std::string_view)>(to_stderr);
  const auto started = clock.now();
  LinkState state(std::move(poster));
  auto wake = inputs.wake();

  std::shared_ptr<const door::Door> current;
  unsigned tries = 0;
  for (;;) {
    if (!current) {
      // Waiting for a door.
      auto taken = inputs.take();
      if (std::holds_alternative<LinkInputs::Receiver::Closed>(taken)) co_return;
      if (std::holds_alternative<LinkInputs::Receiver::Empty>(taken)) {
        co_await wake->wait_until(steady_clock::time_point::max());
        continue;
      }
      auto& input = std::get<LinkInput>(taken);
      if (auto* request = std::get_if<TrayRequest>(&input.value)) {
        answer_lost(state, std::move(*request));
      } else {
        auto* next = std::get_if<LinkInput::Door>(&input.value);
        current = next != nullptr ? next->door : nullptr;
        tries = 0;
      }
      continue;
    }

    const auto attempt = current;
    auto joined = co_await join_within(attempt, clock, inputs);
    if (!joined && inputs.senders_gone()) co_return;  // put away while joining
    if (joined) {
      const auto since = clock.now() - started;
      const double ms = since.count() > 0 ? std::chrono::duration<double, std::milli>(since).count() : 0.0;
      log(nlohmann::json{{"event", "model_link"}, {"instance", attempt->instance}, {"ms", ms}, {"state", "open"}}.dump());
      tries = 0;
      auto outcome = co_await run_session(*joined, *attempt, state, inputs);
      state.linked = false;
      state.publish_tray(state.replica.fail_pending());
      if (auto* failed = std::get_if<SessionOutcome::Failed>(&outcome.value)) {
        log(nlohmann::json{{"event", "model_link"}, {"state", "lost"}, {"why", failed->why}}.dump());
      } else if (auto* next = std::get_if<SessionOutcome::NewDoor>(&outcome.value)) {
        current = next->door;
      } else {
        co_return;
      }
      continue;
    }

    log(nlohmann::json{{"event", "model_link"}, {"state", "failed"}, {"try", tries}, {"why", joined.error()}}.dump());
    const auto deadline = clock.now() + retry_delay(tries);
    ++tries;
    // The retry wait: the deadline and the inputs, looked at in a random order.
    bool again = false;
    while (!again) {
      bool idle = true;
      const bool deadline_first = std::bernoulli_distribution(0.5)(fast_random());
      for (int i = 0; i < 2 && idle && !again; ++i) {
        if ((i == 0) == deadline_first) {
          if (clock.now() >= deadline) again = true;
          continue;
        }
        auto taken = inputs.take();
        if (std::holds_alternative<LinkInputs::Receiver::Empty>(taken)) continue;
        if (std::holds_alternative<LinkInputs::Receiver::Closed>(taken)) co_return;
        idle = false;
        auto& input = std::get<LinkInput>(taken);
        if (auto* request = std::get_if<TrayRequest>(&input.value)) {
          answer_lost(state, std::move(*request));
        } else {
          auto* next = std::get_if<LinkInput::Door>(&input.value);
          current = next != nullptr ? next->door : nullptr;
          tries = 0;
          again = true;
        }
      }
      if (idle && !again) co_await clock.wait(*wake, deadline);
    }
  }
}

void thread_main(Poster poster, LinkInputs::Receiver inputs) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    to_stderr(nlohmann::json{{"event", "error"}, {"message", e.what()}, {"stage", "model_link"}}.dump());
    return;
  }
  inputs.bind(io->get_executor());
  asio::co_spawn(*io, run(std::move(poster), std::move(inputs)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io->run();
}

}  // namespace brindlet_shell::link
