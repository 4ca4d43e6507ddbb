#include "brindlet_app_host/tasks/relay_leg.hpp"

#include "brindlet_app_host/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

std::string relay_ws_address(std::string_view service, std::string_view slug) {
  std::string base(service);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto at = base.find("https://"); at != std::string::npos) {
    base.replace(at, 8, "wss://");
  } else if (auto at_plain = base.find("http://"); at_plain != std::string::npos) {
    base.replace(at_plain, 7, "ws://");
  }
  return fmt::format("{}/api/v2/relay/{}", base, slug);
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

/// The host of an address "scheme://host[:port][/...]", brackets of an IPv6 literal
/// removed; empty when there is none.
std::string host_of(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host.size() == 9 && starts_with_nocase(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool bearer_allowed(std::string_view address) {
  if (starts_with_nocase(address, "wss://") || starts_with_nocase(address, "https://")) return true;
  for (const std::string_view clear : {"ws://", "http://"}) {
    if (starts_with_nocase(address, clear)) return is_loopback_host(host_of(address.substr(clear.size())));
  }
  return false;
}

std::string no_token_line(std::string_view failure_word) {
  return fmt::format("relay: no sign-in token yet; trying again e={}", failure_word);
}

RelayLegTask::RelayLegTask(std::shared_ptr<Watch<RelayDoorConfig>> config, std::shared_ptr<Watch<bool>> hosting_off,
                           std::shared_ptr<RelayTokens> tokens, std::shared_ptr<RelaySupervisor> supervisor,
                           std::shared_ptr<Bell> bell, Config config_of_task)
    : config_(std::move(config)),
      hosting_off_(std::move(hosting_off)),
      tokens_(std::move(tokens)),
      supervisor_(std::move(supervisor)),
      bell_(std::move(bell)),
      task_config_(std::move(config_of_task)) {
  if (!task_config_.info) task_config_.info = [](std::string_view line) { log::info("brindlet_app_host::program", line); };
  if (!task_config_.warn) task_config_.warn = [](std::string_view line) { log::warn("brindlet_app_host::program", line); };
  config_->subscribe(bell_);
  hosting_off_->subscribe(bell_);
}

asio::awaitable<std::expected<LegDescription, std::string>> RelayLegTask::leg_for(
    const std::variant<ExplicitRelayLeg, AccountRelayLeg>& config) {
  if (const auto* given = std::get_if<ExplicitRelayLeg>(&config)) {
    co_return LegDescription{given->relay_host, given->relay_port, given->pin_sha256,
                             given->ws_address, given->slug,       given->token};
  }
  const auto& account = std::get<AccountRelayLeg>(config);
  if (!tokens_->has_account()) co_return std::unexpected(std::string("not signed in"));
  auto token = co_await tokens_->open_session(account.service);
  if (!token) co_return std::unexpected(token.error());
  co_return LegDescription{account.relay_host, account.relay_port, account.pin_sha256,
                           relay_ws_address(account.service, account.slug), account.slug, std::move(*token)};
}

namespace {

/// Runs one supervisor as a future of the task; marks its end and rings the task.
/// A coroutine of its own, so that its arguments live in its frame.
asio::awaitable<void> supervise_once(std::shared_ptr<RelaySupervisor> supervisor, LegDescription leg,
                                     std::shared_ptr<Watch<bool>> stop, std::shared_ptr<bool> ended,
                                     std::shared_ptr<Bell> bell) {
  try {
    co_await supervisor->supervise(std::move(leg), stop);
  } catch (const std::exception&) {
    // A supervisor that fails has ended; the task starts again.
  }
  *ended = true;
  bell->ring();
}

}  // namespace

asio::awaitable<void> RelayLegTask::run() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // 1. The inputs, marked as seen.
    const auto config = config_->read();
    const auto hosting = hosting_off_->read();
    // A closed watch ends the task, also when it closed while a leg ran.
    if (config.closed || hosting.closed) co_return;
    if (!config.value || hosting.value) {
      for (;;) {
        if (config.closed || hosting.closed) co_return;
        co_await bell_->wait_until();
        const auto c = config_->read();
        const auto h = hosting_off_->read();
        if (c.closed || h.closed) co_return;
        if (c.version != config.version || h.version != hosting.version) break;
      }
      continue;
    }

    // 2–4. The token and the address.
    auto leg = co_await leg_for(*config.value);
    std::optional<std::string> refusal;
    if (!leg) {
      task_config_.info(no_token_line(leg.error()));
    } else if (!leg->ws_address.empty() && !bearer_allowed(leg->ws_address)) {
      // Never send the token in clear to another computer: wait for a new configuration.
      task_config_.warn(fmt::format("relay: {} is not encrypted; the leg is not attached", leg->ws_address));
      refusal = "unencrypted";
    }
    if (!leg || refusal) {
      const auto until = refusal ? SteadyTime::max() : steady_now() + task_config_.retry;
      for (;;) {
        co_await bell_->wait_until(until);
        const auto c = config_->read();
        if (c.closed || hosting_off_->read().closed) co_return;
        if (c.version != config.version || steady_now() >= until) break;
      }
      continue;
    }

    // 5. The supervisor, with a fresh stop signal.
    auto stop = std::make_shared<Watch<bool>>(false);
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(executor, supervise_once(supervisor_, std::move(*leg), stop, ended, bell_), asio::detached);

    // 6. The first of: the supervisor ends, hosting turns off, the configuration changes.
    for (;;) {
      co_await bell_->wait_until();
      if (*ended) break;
      const auto c = config_->read();
      if (c.closed || c.version != config.version) break;
      const auto h = hosting_off_->read();
      if (h.closed) break;
      if (h.value && !hosting.value) {
        // The leg stays up a while, whatever happens to the switch meanwhile;
        // only a closed watch (the run ending) cuts the wait short.
        const auto until = steady_now() + task_config_.linger;
        while (steady_now() < until) {
          co_await bell_->wait_until(until);
          if (config_->read().closed || hosting_off_->read().closed) break;
        }
        break;
      }
    }

    // 7. Stop it unless it ended by itself, and wait for its end.
    if (!*ended) {
      stop->publish(true);
      while (!*ended) co_await bell_->wait_until();
    }
  }
}

}  // namespace brindlet_app_host::tasks
