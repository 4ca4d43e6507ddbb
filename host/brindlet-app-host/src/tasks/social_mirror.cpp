/*
 * Keeps a link to the account service open, applies the records it delivers, and enrols this
 * computer. SocialMirrorTask::run nests two loops: the outer one gets a session token, the inner
 * one connects with it and reads until the link ends, going back out only when the token is
 * refused. EnrolmentTask::run repeats the enrolment until it succeeds or the account is signed
 * out, and waits for a time or for a change of the device in between. Both tasks space out
 * failures with Backoff, and LinkEnds spots links that end too often.
 */
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include "brindlet_app_host/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

// Returns the present delay and doubles the next one up to the cap. Starting at 5 s with a cap of
// 600 s this gives 5, 10, 20, 40, 80, 160, 320, 600 and then 600 again.
milliseconds Backoff::take() {
  const auto now = next_;
  next_ = std::min(next_ * 2, cap_);
  return now;
}

// True on the fifth end within 600 s: ends at 0, 100, 200, 300 and 400 s report at 400. The list
// is then emptied, so the next report needs five new ends. An end exactly 600 s old no longer
// counts.
bool LinkEnds::note(SteadyTime now) {
  while (!ends_.empty() && now - ends_.front() >= std::chrono::seconds(600)) ends_.pop_front();
  ends_.push_back(now);
  if (ends_.size() < 5) return false;
  ends_.clear();
  return true;
}

// Swaps the web scheme for its WebSocket counterpart and keeps the rest as it is. Text with
// another scheme, or with none, comes back unchanged.
std::string model_address(std::string_view service) {
  const auto sep = service.find("://");
  if (sep == std::string_view::npos) return std::string(service);
  const auto scheme = service.substr(0, sep);
  const auto rest = service.substr(sep + 3);
  if (scheme == "https") return fmt::format("wss://{}", rest);
  if (scheme == "http") return fmt::format("ws://{}", rest);
  return std::string(service);
}

std::string delay_text(milliseconds delay) {
  // 5000 ms reads "5 s", while 1500 ms stays "1500 ms", so nothing is rounded away.
  if (delay.count() % 1000 == 0) return fmt::format("{} s", delay.count() / 1000);
  return fmt::format("{} ms", delay.count());
}

asio::awaitable<void> timer_sleep(milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

/// `connect`, bounded by `limit` on the runtime's own timer (not the injected sleep,
/// which paces the retries). The connect itself cannot be cut short: it runs on, and
/// what it gives after the limit is dropped, which closes a late link.
asio::awaitable<ConnectResult> bounded_connect(std::shared_ptr<SocialPorts> ports, std::string address,
                                               std::string token, milliseconds limit) {
  // Shared by both coroutines, because the connect may outlive the caller that stopped waiting. It
  // has no lock, so the executor must not run the two at the same time.
  struct Race {
    explicit Race(asio::any_io_executor executor) : bound(executor) {}
    asio::steady_timer bound;
    std::optional<ConnectResult> result;
    bool over = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->bound.expires_after(limit);
  // The lambda takes its values as parameters, not captures: parameters are kept in the
  // coroutine's frame, while captures would be gone with the temporary lambda.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<SocialPorts> ports, std::shared_ptr<Race> race, std::string address,
         std::string token) -> asio::awaitable<void> {
        auto got = co_await ports->connect(std::move(address), std::move(token));
        if (race->over) co_return;  // too late: `got` goes here
        race->result = std::move(got);
        race->bound.cancel();
      }(std::move(ports), race, std::move(address), std::move(token)),
      asio::detached);
  // A connect that has already finished cancelled the timer before anyone waited on it. Waiting
  // now would last the whole limit, so the result is checked first.
  if (!race->result) {
    boost::system::error_code ignored;
    // The cancel ends the wait with an error code, which would be thrown if it were not
    // redirected.
    co_await race->bound.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  race->over = true;
  if (race->result) co_return std::move(*race->result);
  co_return ConnectResult(fmt::format("connect: no answer within {}", delay_text(limit)));
}

}  // namespace

SocialMirrorTask::SocialMirrorTask(std::shared_ptr<SocialPorts> ports, Config config)
    : ports_(std::move(ports)), config_(std::move(config)) {
  // Filling the empty callbacks here lets run() call them without a check.
  if (!config_.stopped) config_.stopped = [] { return false; };
  if (!config_.info) {
    config_.info = [](std::string_view target, std::string_view line) { log::info(target, line); };
  }
}

asio::awaitable<void> SocialMirrorTask::run() {
  if (!config_.service || !config_.signed_in) co_return;
  // Started at most once per run, ahead of the first sign-in.
  if (!config_.enrolled && config_.start_enrolment) config_.start_enrolment();
  auto signin_delay = signin_backoff();
  // Lives outside both loops, so a fresh sign-in does not shorten the wait; only an installed link
  // resets it.
  auto link_delay = link_backoff();
  LinkEnds link_ends;
  for (;;) {
    // Sign in.
    signin_delay.reset();
    std::string token;
    for (;;) {
      auto session = co_await ports_->open_session();
      // The task may have been stopped while it was suspended, so the check follows the awaits
      // before their results are used.
      if (config_.stopped()) co_return;
      if (session) {
        token = std::move(*session);
        signin_delay.reset();
        break;
      }
      // This answer is final and ends the task. Other errors are retried with growing delays.
      if (session.error().code == "signed_out") {
        ports_->sign_out(session.error().reason.value_or("account_deleted"));
        co_return;
      }
      const auto wait = signin_delay.take();
      config_.info("account", fmt::format("no session yet ({}); trying again in {}", session.error().text,
                                          delay_text(wait)));
      co_await config_.sleep(wait);
      if (config_.stopped()) co_return;
    }
    const auto address = model_address(*config_.service);

    // Connect and read until the service refuses the token.
    for (;;) {
      auto connected = co_await bounded_connect(ports_, address, token, config_.connect_limit);
      if (config_.stopped()) co_return;
      // Only status 401 condemns the token. Other refusals fall through and are retried later with
      // the same one.
      if (const auto* refused = std::get_if<LinkRefused>(&connected); refused && refused->status == 401) {
        config_.info("brindlet_host::social", "social mirror: the server refused this token");
        ports_->forget_token();
        break;  // a fresh sign-in
      }
      auto* link = std::get_if<std::shared_ptr<ServiceLink>>(&connected);
      if (link == nullptr) {
        const auto error = std::holds_alternative<std::string>(connected)
                               ? std::get<std::string>(connected)
                               : fmt::format("refused with status {}", std::get<LinkRefused>(connected).status);
        const auto wait = link_delay.take();
        config_.info("brindlet_host::social", fmt::format("social mirror: server not reached; trying again error={} wait={}",
                                                          error, delay_text(wait)));
        co_await config_.sleep(wait);
        if (config_.stopped()) co_return;
        continue;
      }
      ports_->install_link(*link);
      // The delay grows over failed connects in a row. A link that opened and then dropped is
      // replaced without a wait, and link_ends keeps count of those.
      link_delay.reset();
      bool signed_out = false;
      while (auto record = co_await (*link)->next()) {
        if (const auto* moment = record->get_if<brindlet_model::ModelRecord::Moment>();
            moment != nullptr && moment->kind == "account.signed_out") {
          // Only noted here: the record is still applied and reading goes on until the link ends,
          // after which the sign-out follows.
          signed_out = true;
        }
        ports_->apply_record(*record);
      }
      // Comes before the stop check, so an installed link is also reported lost when the task is
      // stopping.
      ports_->link_lost();
      // A link that ended because the task is stopping is no link end to count.
      if (config_.stopped()) co_return;
      // The 5 repeats the threshold inside LinkEnds::note; the two must change together.
      if (link_ends.note(config_.clock())) ports_->file_storm_report(5);
      if (signed_out) {
        ports_->sign_out(std::nullopt);
        co_return;
      }
    }
  }
}

EnrolmentTask::EnrolmentTask(std::shared_ptr<EnrolmentPorts> ports, std::shared_ptr<Watch<std::uint64_t>> device,
                             std::shared_ptr<Bell> bell, Config config)
    : ports_(std::move(ports)), device_(std::move(device)), bell_(std::move(bell)), config_(std::move(config)) {
  if (!config_.info) config_.info = [](std::string_view line) { log::info("account", line); };
  if (!config_.warn) config_.warn = [](std::string_view line) { log::warn("account", line); };
  if (!config_.wait) {
    config_.wait = [](milliseconds delay, std::shared_ptr<Bell> bell) -> asio::awaitable<bool> {
      return bell->wait_until(steady_now() + delay);
    };
  }
}

asio::awaitable<void> EnrolmentTask::run() {
  // Changes of the device before this point do not count.
  device_->subscribe(bell_);
  // Read after subscribing: a change in between is already part of this version, and a later one
  // shows as a different version.
  auto seen = device_->read().version;
  Backoff retry(std::chrono::seconds(5), std::chrono::seconds(600));
  for (;;) {
    auto enrolled = co_await ports_->enroll();
    if (enrolled) {
      ports_->set_joins_at(std::nullopt);
      // The account is written before the restart is requested, so the restarted program can find
      // it.
      ports_->write_account(*enrolled);
      config_.info("this computer is enrolled now: restarting into it");
      ports_->request_restart();
      co_return;
    }
    const auto& error = enrolled.error();
    if (error.code == "signed_out") co_return;
    std::int64_t next_attempt = 0;
    if (error.code == "device_too_new") {
      const auto until = error.until.value_or(0);
      config_.info(fmt::format("this computer joins the account at {} ms (this device's first day): trying again then",
                               until));
      ports_->set_joins_at(until);
      // Being too new is no failure, so a later real failure starts again from the shortest delay.
      retry.reset();
      // At least 5 s ahead, so a missing or past date cannot make the loop spin: at 1'000'000 ms
      // with until 0 the next attempt is at 1'005'000 ms.
      next_attempt = std::max(config_.wall_clock() + 5000, until);
    } else {
      const auto wait = retry.take();
      config_.warn(fmt::format("this computer is not enrolled yet: {}; trying again in {}", error.text,
                               delay_text(wait)));
      next_attempt = config_.wall_clock() + wait.count();
    }
    // Wait for the attempt's time, in steps of at most 600 s, or a change of the device.
    for (;;) {
      // Worked out anew from the wall clock before each step, so a clock that was set is noticed
      // after 600 s at the latest. A wait of 1'500'000 ms runs as 600, 600 and 300 s.
      const auto remaining = next_attempt - config_.wall_clock();
      if (remaining < 1) break;
      const auto step = milliseconds(std::min<std::int64_t>(remaining, 600'000));
      const bool rung = co_await config_.wait(step, bell_);
      const auto device = device_->read();
      // A ring alone is not enough: the version must differ and the watch still be open. Otherwise
      // the rest of the time is waited out.
      if (rung && !device.closed && device.version != seen) {
        seen = device.version;
        config_.info("the server changed this device: enrolling this computer again");
        break;
      }
    }
  }
}

}  // namespace brindlet_app_host::tasks
