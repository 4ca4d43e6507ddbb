#include "brindlet_app_host/program/social_parts.hpp"

#include "brindlet_app_host/account/service_tokens.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/reports.hpp"
#include "brindlet_app_host/program/service_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brindlet_app_host {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, tasks::ServiceError>> NoAccountSocialPorts::open_session() {
  co_return std::unexpected(tasks::ServiceError{"signed_out", "this device is on no account", std::nullopt,
                                                std::nullopt});
}

asio::awaitable<tasks::ConnectResult> NoAccountSocialPorts::connect(std::string, std::string) {
  co_return tasks::ConnectResult(std::string("no account"));
}

// The outbox of the installed link: while it is held the link stays open.
struct AccountSocialPorts::Held {
  brindlet_link::LinkOutbox outbox;
};

asio::awaitable<std::expected<std::string, tasks::ServiceError>> AccountSocialPorts::open_session() {
  co_return co_await signin::SocialSessions(parts_.context).open_session();
}

void AccountSocialPorts::forget_token() { signin::SocialSessions(parts_.context).forget_token(); }

void AccountSocialPorts::sign_out(std::optional<std::string> reason) {
  // The reason is the service's word for why, never a secret.
  log::warn("account", fmt::format("the service signed this device out ({}); this build keeps the account "
                                   "record until it is removed by hand",
                                   reason.value_or("no reason given")));
}

asio::awaitable<tasks::ConnectResult> AccountSocialPorts::connect(std::string address, std::string token) {
  brindlet_link::ConnectOptions options;
  options.extra_roots = parts_.context->client().extra_roots();
  co_return co_await connect_service_link(std::move(address), std::move(token), parts_.computer_name,
                                          std::move(options));
}

void AccountSocialPorts::install_link(const std::shared_ptr<tasks::ServiceLink>& link) {
  std::shared_ptr<Held> held;
  if (auto* model_link = dynamic_cast<ModelServiceLink*>(link.get())) {
    if (auto outbox = model_link->take_outbox()) held = std::make_shared<Held>(Held{std::move(*outbox)});
  }
  std::shared_ptr<Held> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(held_, std::move(held));
  }
  // `earlier` goes here, outside the lock: dropping the last outbox closes its link.
}

void AccountSocialPorts::link_lost() {
  std::shared_ptr<Held> earlier;
  std::lock_guard lock(mutex_);
  earlier = std::exchange(held_, nullptr);
}

bool AccountSocialPorts::holds_link() const {
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

void AccountSocialPorts::file_storm_report(std::uint32_t count) {
  if (!reports::enabled(parts_.reports_folder)) return;
  log::warn("reports", fmt::format("reconnect_storm: {}",
                                   nlohmann::json{{"count", count}, {"reason", "server_link"}}.dump()));
}

namespace {

asio::awaitable<void> run_social_mirror(std::shared_ptr<tasks::SocialMirrorTask> task) { co_await task->run(); }

}  // namespace

void spawn_social_mirror(run::TaskSet& set, std::optional<std::string> service, bool signed_in,
                         std::shared_ptr<tasks::SocialPorts> ports) {
  tasks::SocialMirrorTask::Config config;
  config.service = std::move(service);
  config.signed_in = signed_in;
  if (!ports) ports = std::make_shared<NoAccountSocialPorts>();
  auto task = std::make_shared<tasks::SocialMirrorTask>(std::move(ports), std::move(config));
  set.spawn([task] { return run_social_mirror(task); });
}

}  // namespace brindlet_app_host
