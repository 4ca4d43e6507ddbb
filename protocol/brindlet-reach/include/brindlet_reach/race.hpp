// The carrier race: a Player may reach its host at one or more doors (QUIC),
// through the relay over QUIC, and through the relay over a WebSocket carrier.
// `race::run` tries them at once with staggered starts — the doors at once,
// relay QUIC `relay_quic_delay` later, the relay WebSocket `relay_ws_delay`
// after the start — keeps the first that joins and gives up at the deadline.
//
// The attempts themselves (dialling, TLS, the relay attach) are not here: the
// caller hands them in as tasks (`Arms`), so that this component never links
// the QUIC layer. Each attempt gives a winner of the caller's type or one line
// of text; a text that begins "refused:" is the relay's refusal
// ("refused:{status}:{error}:{message}") and ends the race at once.
//
// Aborting an attempt (a win, a refusal, the deadline) fires its `Abort`: the
// attempt may stop early on it, and whatever it gives later is dropped, which
// releases a half-open connection it holds.
//
// Threading: the race and its attempts run on one single-threaded Asio
// runtime (the Player's net thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/tls.hpp"

namespace brindlet_reach::race {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

/// The default plan times.
inline constexpr std::chrono::milliseconds relay_quic_delay{250};
inline constexpr std::chrono::milliseconds relay_ws_delay{1500};
inline constexpr std::chrono::seconds race_deadline{10};

/// One door of the host: the certificate pin its host must match.
struct RaceDoor {
  std::string host;
  std::string pin;
  std::uint16_t port = 0;
  bool operator==(const RaceDoor&) const = default;
};

/// A host text and a port (the relay's QUIC address, its LAN address).
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

/// The relay, when the run has one. `token` is a secret (for a visit the join
/// puts "visit:{id}" or "visit-status:{id}" there); it never appears in a text.
struct RelaySettings {
  std::string slug;
  std::string token;
  std::optional<HostPort> quic;            ///< absent: no relay QUIC attempt
  std::optional<std::string> ws_url;       ///< absent: no relay WebSocket attempt
  std::optional<std::string> cert_sha256;  ///< a test relay's certificate pin
  std::optional<HostPort> lan;             ///< the same relay on the local network
  bool operator==(const RelaySettings&) const = default;
};

/// The race's input. The times are fields so that tests can scale them.
struct RacePlan {
  std::optional<tls::ClientIdentity> identity;  ///< handed unchanged to every door attempt
  std::vector<RaceDoor> doors;                  ///< in the order given
  std::optional<RelaySettings> relay;
  Clock::duration relay_quic_delay = race::relay_quic_delay;
  Clock::duration relay_ws_delay = race::relay_ws_delay;
  Clock::duration deadline = race::race_deadline;  ///< counted from the race's start
};

enum class AttemptKind : std::uint8_t { Door = 0, RelayQuic = 1, RelayWs = 2 };

/// One planned attempt: its start delay, kind, target and, for a door, its
/// label "door {host}:{port}".
struct RaceAttempt {
  Clock::duration delay{};
  AttemptKind kind = AttemptKind::Door;
  RaceDoor door;  ///< doors only
  std::string label;
};

/// The attempts of `plan` in start order: one per door (delay 0, in the plan's
/// order), then relay QUIC when the relay has a QUIC address, then relay
/// WebSocket when it has a URL; sorted stably by delay.
std::vector<RaceAttempt> plan_attempts(const RacePlan& plan);

/// Why the race found no carrier.
struct RaceError {
  enum class Kind : std::uint8_t { NothingToTry, Refused, NoAnswer };
  Kind kind = Kind::NothingToTry;
  std::uint16_t status = 0;  ///< Refused
  std::string error;         ///< Refused: the refusal's word
  std::string message;       ///< Refused: its sentence; NoAnswer: the failures joined, or "no answer"
  Clock::duration elapsed{};  ///< NoAnswer: since the race's start
};

/// A refusal text "refused:{status}:{error}:{message}" taken apart: the rest
/// after "refused:" split at ":" into at most three pieces, the third keeping
/// further colons; the status a decimal u16 with an optional leading "+"
/// (anything else 0); missing pieces empty. Nothing when `text` does not begin
/// "refused:".
std::optional<RaceError> parse_refusal(std::string_view text);

/// A duration as people read it: seconds with their fraction ("10.000421s",
/// "2s"), else milliseconds, microseconds or nanoseconds ("250ms", "1.5µs").
std::string format_elapsed(Clock::duration d);

/// Fired when the race no longer wants an attempt. Hooks run once, at once if
/// already fired.
class Abort {
 public:
  bool fired() const { return fired_; }
  void on_fire(std::function<void()> hook) {
    if (fired_) {
      hook();
    } else {
      hooks_.push_back(std::move(hook));
    }
  }
  void fire() {
    if (fired_) return;
    fired_ = true;
    auto hooks = std::move(hooks_);
    for (auto& h : hooks) h();
  }

 private:
  bool fired_ = false;
  std::vector<std::function<void()>> hooks_;
};

template <class Winner>
using AttemptResult = std::expected<Winner, std::string>;

/// The attempts as the caller makes them. A task may run on after the race
/// has returned (until it notices its `Abort` or ends), so it owns what it
/// uses: it must not refer to the `Arms` object or to the function that made it.
template <class Winner>
struct Arms {
  std::function<Task<AttemptResult<Winner>>(RaceDoor door, std::string label,
                                            std::optional<tls::ClientIdentity> identity,
                                            std::shared_ptr<Abort> abort)>
      door;
  std::function<Task<AttemptResult<Winner>>(RelaySettings relay, std::shared_ptr<Abort> abort)> relay_quic;
  std::function<Task<AttemptResult<Winner>>(RelaySettings relay, std::shared_ptr<Abort> abort)> relay_ws;
};

/// The race's result: the winner as its attempt gave it, with the attempt.
template <class Winner>
struct Won {
  Winner winner;
  RaceAttempt attempt;
};

namespace detail {

template <class Winner>
struct Running {
  std::shared_ptr<Abort> abort = std::make_shared<Abort>();
  RaceAttempt attempt;
};

template <class Winner>
struct Finished {
  std::size_t index = 0;
  std::optional<Winner> winner;
  std::string failure;
};

template <class Winner>
struct RaceState {
  explicit RaceState(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
  boost::asio::steady_timer wake;
  std::deque<Finished<Winner>> finished;
  bool over = false;  ///< the race returned: later results are dropped
};

std::string panic_text(const std::exception_ptr& e);

}  // namespace detail

/// Runs the race over `plan` with the caller's attempts. `Refused` and
/// `NoAnswer` as the header says; `NothingToTry` at once, no task started,
/// when the plan yields no attempt.
template <class Winner>
Task<std::expected<Won<Winner>, RaceError>> run(RacePlan plan, Arms<Winner> arms) {
  using Result = std::expected<Won<Winner>, RaceError>;
  std::deque<RaceAttempt> planned;
  for (auto& a : plan_attempts(plan)) planned.push_back(std::move(a));
  if (planned.empty()) co_return Result(std::unexpect, RaceError{RaceError::Kind::NothingToTry, 0, {}, {}, {}});

  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::RaceState<Winner>>(ex);
  std::vector<std::optional<detail::Running<Winner>>> running;  // by start index; empty once finished
  std::size_t live = 0;
  std::vector<std::string> failures;
  const auto start = Clock::now();
  const auto deadline = start + plan.deadline;

  auto abort_all = [&] {
    state->over = true;
    for (auto& r : running) {
      if (r) r->abort->fire();
      r.reset();
    }
    live = 0;
  };
  auto launch = [&](RaceAttempt attempt) {
    detail::Running<Winner> r;
    r.attempt = std::move(attempt);
    const std::size_t index = running.size();
    Task<AttemptResult<Winner>> task = [&]() {
      switch (r.attempt.kind) {
        case AttemptKind::Door:
          return arms.door(r.attempt.door, r.attempt.label, plan.identity, r.abort);
        case AttemptKind::RelayQuic:
          return arms.relay_quic(*plan.relay, r.abort);
        case AttemptKind::RelayWs:
          break;
      }
      return arms.relay_ws(*plan.relay, r.abort);
    }();
    running.emplace_back(std::move(r));
    ++live;
    boost::asio::co_spawn(ex, std::move(task),
                          [state, index](std::exception_ptr e, AttemptResult<Winner> result) {
                            if (state->over) return;  // aborted: the result goes with this handler
                            detail::Finished<Winner> f;
                            f.index = index;
                            if (e) {
                              f.failure = "attempt panicked: " + detail::panic_text(e);
                            } else if (result) {
                              f.winner.emplace(std::move(*result));
                            } else {
                              f.failure = std::move(result.error());
                            }
                            state->finished.push_back(std::move(f));
                            state->wake.cancel();
                          });
  };

  for (;;) {
    const auto now = Clock::now();
    while (!planned.empty() && start + planned.front().delay <= now) {
      launch(std::move(planned.front()));
      planned.pop_front();
    }
    while (!state->finished.empty()) {
      auto f = std::move(state->finished.front());
      state->finished.pop_front();
      if (!running[f.index]) continue;
      RaceAttempt attempt = std::move(running[f.index]->attempt);
      running[f.index].reset();
      --live;
      if (f.winner) {
        abort_all();
        co_return Won<Winner>{std::move(*f.winner), std::move(attempt)};
      }
      if (auto refusal = parse_refusal(f.failure)) {
        abort_all();
        co_return Result(std::unexpect, std::move(*refusal));
      }
      failures.push_back(std::move(f.failure));
    }
    if (Clock::now() >= deadline) break;
    if (planned.empty() && live == 0) break;
    auto wake_at = deadline;
    if (!planned.empty()) wake_at = std::min(wake_at, start + planned.front().delay);
    state->wake.expires_at(wake_at);
    boost::system::error_code ec;
    co_await state->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  abort_all();
  RaceError e{RaceError::Kind::NoAnswer, 0, {}, {}, Clock::now() - start};
  if (failures.empty()) {
    e.message = "no answer";
  } else {
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) e.message += "; ";
      e.message += failures[i];
    }
  }
  co_return Result(std::unexpect, std::move(e));
}

}  // namespace brindlet_reach::race
