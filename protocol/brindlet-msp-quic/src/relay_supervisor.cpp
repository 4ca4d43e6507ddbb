// The idle-leg supervisor: attach loop, QUIC to TCP fallback, the QUIC probe,
// and the answers to the relay's asks.
#include <deque>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"
#include "relay_race.hpp"

namespace brindlet_msp_quic::relay_leg {

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;
using Attached = std::pair<Leg, brindlet_reach::relay::RelayAttached>;

// Keeps one idle leg attached to the relay while hosting is on, and answers the asks that arrive
// on it. supervise attaches, pauses after a failure, then serves the leg until it is lost, and
// each accepted ask starts a participant_leg task. Side tasks for attempts, pauses, probes and
// reading leave their results in shared slots or an Inbox and wake the one Wakeup the loop waits
// on, so each wake is followed by a fresh look at all of them. HostingWatch wakes the same object,
// and a change of its version ends the supervisor.
void HostingWatch::set_off(bool off) {
  off_ = off;
  ++version_;
  notify();
}

void HostingWatch::close() {
  closed_ = true;
  ++version_;
  notify();
}

// Watchers are held weakly, so one that has ended needs no unsubscribe; its entry is cleared at
// the next notify.
void HostingWatch::notify() {
  std::erase_if(watchers_, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
  for (auto& w : watchers_) {
    if (auto s = w.lock()) s->notify();
  }
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::to(log_target); }

const char* over_word(RelayTransport t) { return t == RelayTransport::Quic ? "Quic" : "Tcp"; }

// One attach attempt (step 3): QUIC, QUIC then TCP, or TCP alone.
Task<std::expected<Leg, std::string>> attempt(RelayConfig config, bool quic, RelayTimes times) {
  // Without a TCP binding there is nothing to fall back to, so QUIC is used whatever the plan
  // said, and without the shorter quic_limit around it.
  if (!config.ws_url) {
    auto r = co_await attach_over_quic(config, std::nullopt, times.connect_limit);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->first);
  }
  if (quic) {
    // quic_limit bounds connect and attach together, so a silent QUIC path delays the TCP attempt
    // by no more than that.
    auto r = co_await detail::within(times.quic_limit, attach_over_quic(config, std::nullopt, times.connect_limit));
    if (r && *r) co_return std::move((*r)->first);
    if (r) {
      logger()->info("relay: QUIC did not attach; the TCP binding instead e={}", r->error());
    } else {
      logger()->info("relay: no answer over QUIC within {}; the TCP binding instead",
                     duration_text(times.quic_limit));
    }
  }
  auto t = co_await attach_over_tcp(config);
  if (!t) co_return std::unexpected("tcp: " + t.error());
  co_return std::move(t->first);
}

// The int only gives Slot and fill a value to store. The error code is redirected so that a
// cancelled timer ends the wait instead of throwing.
Task<int> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return 0;
}

// The QUIC probe: a wait, then one QUIC attach within the limit.
Task<std::expected<Leg, std::string>> probe(RelayConfig config, RelayTimes times, std::shared_ptr<bool> dropped) {
  co_await sleep_for(times.probe_wait);
  // A probe the supervisor dropped during its wait makes no connection.
  if (*dropped) co_return std::unexpected(std::string("dropped"));
  auto r = co_await detail::within(times.quic_limit, attach_over_quic(config, std::nullopt, times.connect_limit));
  if (!r) co_return std::unexpected(fmt::format("no answer within {}", duration_text(times.quic_limit)));
  if (!*r) co_return std::unexpected(r->error());
  co_return std::move((*r)->first);
}

// Frames read from the idle leg, handed to the supervisor.
struct Inbox {
  // Three cases in one type: an error is a broken leg, an empty optional is an end by the relay,
  // and a filled one is a frame.
  std::deque<std::expected<std::optional<wire::ControlFrame>, wire::Error>> frames;
  bool stop = false;
  std::shared_ptr<Wakeup> wake;
};

// Reads the idle leg until an error or the end, or until told to stop (the
// reader looks at `stop` at least every 200 ms, then lets the channel go).
Task<void> read_idle_leg(std::shared_ptr<wire::Framed> channel, std::shared_ptr<Inbox> inbox) {
  while (!inbox->stop) {
    auto r = co_await wire::read_control_until(*channel, Clock::now() + std::chrono::milliseconds(200));
    // Looked at again because stop may have been set during the read; a frame that arrives then is
    // thrown away.
    if (inbox->stop) break;
    if (!r) {
      inbox->frames.push_back(std::unexpected(r.error()));
      inbox->wake->notify();
      break;
    }
    if (r->status == wire::Read::Status::TimedOut) continue;
    if (r->status == wire::Read::Status::End) {
      inbox->frames.push_back(std::optional<wire::ControlFrame>());
      inbox->wake->notify();
      break;
    }
    inbox->frames.push_back(std::optional<wire::ControlFrame>(std::move(r->frame)));
    inbox->wake->notify();
  }
}

}  // namespace

// Ends by returning, either because hosting is off or because the watch changed in some way since
// the start. It never returns on a relay failure, which leads to another attempt.
Task<void> supervise(RelayParts parts, std::shared_ptr<HostingWatch> hosting) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  hosting->subscribe(wake);
  // Comparing versions instead of off() catches short changes too: off and on again leaves off()
  // false but the version two higher, and this supervisor still ends.
  const std::uint64_t start_version = hosting->version();
  const auto changed = [&] { return hosting->closed() || hosting->version() != start_version; };
  RelayStatus& status = *parts.status;
  AttachPlan plan(parts.times.probe_wait);

  for (;;) {
    // 1-2.
    if (hosting->off() || changed()) co_return;
    const bool quic = plan.quic_this_attempt(Clock::now());
    // 3. The attempt, raced against a change of the watch.
    auto slot = std::make_shared<detail::Slot<std::expected<Leg, std::string>>>();
    slot->notify = wake;
    asio::co_spawn(ex, detail::fill(slot, attempt(parts.config, quic, parts.times)), asio::detached);
    // The Wakeup is shared, so a wake doesn't mean this slot is filled; the loop tests the value
    // each time.
    while (!slot->value) {
      co_await wake->wait();
      if (changed()) {
        // Tells fill to throw the result away, so an attempt that succeeds later doesn't leave a
        // leg attached.
        slot->abandoned = true;
        co_return;
      }
    }
    auto attached = std::move(*slot->value);
    if (!attached) {
      // 4. The pause.
      const auto pause = plan.failed();
      logger()->info("relay: not attached; trying again e={} wait={}", attached.error(), duration_text(pause));
      auto sleep = std::make_shared<detail::Slot<int>>();
      sleep->notify = wake;
      asio::co_spawn(ex, detail::fill(sleep, sleep_for(pause)), asio::detached);
      while (!sleep->value) {
        co_await wake->wait();
        if (changed()) co_return;
      }
      continue;
    }
    // 5. Attached.
    Leg leg = std::move(*attached);
    // The plan notes a QUIC failure only when QUIC was tried and TCP attached. An attempt that
    // went straight to TCP leaves the earlier failure time alone. Either way the pause series
    // starts over.
    plan.attached(leg.transport == RelayTransport::Tcp, quic, Clock::now());
    status.attached.store(true, std::memory_order_release);
    status.over_tcp.store(leg.transport == RelayTransport::Tcp);
    status.attaches.fetch_add(1);
    logger()->info("relay: idle leg attached relay={} slug={} over={}", parts.config.host, parts.config.slug,
                   over_word(leg.transport));

    // The idle phase.
    auto inbox = std::make_shared<Inbox>();
    inbox->wake = wake;
    asio::co_spawn(ex, read_idle_leg(leg.channel, inbox), asio::detached);
    std::shared_ptr<detail::Slot<std::expected<Leg, std::string>>> prober;
    std::shared_ptr<bool> prober_dropped;
    // Each probe gets its own slot and flag, so a late result of a dropped one can't be taken for
    // that of its successor.
    const auto start_probe = [&] {
      prober = std::make_shared<detail::Slot<std::expected<Leg, std::string>>>();
      prober->notify = wake;
      prober_dropped = std::make_shared<bool>(false);
      asio::co_spawn(ex, detail::fill(prober, probe(parts.config, parts.times, prober_dropped)), asio::detached);
    };
    // Undoes the idle phase: stops the reader, gives up the probe and clears the status. A reason
    // is passed when this side ends the leg; a leg already lost is let go without one.
    const auto drop_leg = [&](std::optional<std::string_view> reason) {
      inbox->stop = true;
      if (prober) {
        // The two marks cover different moments: the flag stops a probe still in its wait from
        // connecting, and abandoned discards the result of one already connecting.
        prober->abandoned = true;
        *prober_dropped = true;
      }
      prober.reset();
      status.attached.store(false, std::memory_order_release);
      status.over_tcp.store(false);
      if (reason) leg.close(*reason);
      leg = Leg{};
    };
    // Only a leg over TCP has something to gain from a probe; over QUIC prober stays null.
    if (leg.transport == RelayTransport::Tcp) start_probe();

    bool lost = false;
    while (!lost) {
      if (changed()) {
        drop_leg("hosting off");
        co_return;
      }
      // Frames come before the probe's result, so asks already queued are answered on the leg they
      // came in on before a switch to QUIC.
      if (!inbox->frames.empty()) {
        auto frame = std::move(inbox->frames.front());
        inbox->frames.pop_front();
        if (!frame || !*frame) {
          logger()->info("relay: idle leg lost e={}",
                         frame ? std::string("the relay closed the idle leg") : frame.error().message());
          drop_leg(std::nullopt);
          // Leads back to the top of the outer loop, where the next attempt starts at once; a
          // pause follows only a failed attempt.
          lost = true;
          continue;
        }
        if ((*frame)->kind != kind_leg_ask) continue;
        auto ask = RelayLegAsk::parse((*frame)->body);
        if (!ask) continue;  // dropped without an answer
        status.asks.fetch_add(1);
        auto decision = decide(*ask, *parts.gate, parts.check);
        const std::string body = decision.answer.to_json();
        // The answer is written before the participant leg starts. If the write fails, no leg is
        // started and the decision, with any permit in it, goes out of scope.
        auto written = co_await wire::write_control(
            *leg.channel, kind_leg_answer, 0,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        if (!written) {
          drop_leg(std::nullopt);
          lost = true;
          continue;
        }
        if (!decision.answer.ok) {
          status.refused.fetch_add(1);
        } else {
          // The permit moves into the task, which holds the gate place until its handshake is
          // over. The participant uses the idle leg's transport, since that one is known to reach
          // the relay.
          asio::co_spawn(ex, participant_leg(parts, std::move(*decision.permit), ask->leg, leg.transport),
                         asio::detached);
        }
        continue;
      }
      if (prober && prober->value) {
        auto result = std::move(*prober->value);
        prober.reset();
        if (!result) {
          logger()->debug("relay: QUIC still gets no answer; staying on the TCP binding e={}", result.error());
          // The new probe waits first, so failed probes are spaced by probe_wait.
          start_probe();
        } else {
          // Over to QUIC: the carrier goes, the new leg is the idle leg.
          inbox->stop = true;
          leg.close("quic again");
          leg = std::move(*result);
          plan.quic_again();
          status.over_tcp.store(false);
          logger()->info("relay: idle leg attached over QUIC again relay={} slug={}", parts.config.host,
                         parts.config.slug);
          // A new Inbox, because the old reader may still be in its last read; what it does then
          // touches only the old one.
          inbox = std::make_shared<Inbox>();
          inbox->wake = wake;
          asio::co_spawn(ex, read_idle_leg(leg.channel, inbox), asio::detached);
        }
        continue;
      }
      co_await wake->wait();
    }
  }
}

}  // namespace brindlet_msp_quic::relay_leg
