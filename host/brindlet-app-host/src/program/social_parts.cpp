#include "brindlet_app_host/program/social_parts.hpp"

namespace brindlet_app_host {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, tasks::ServiceError>> NoAccountSocialPorts::open_session() {
  co_return std::unexpected(tasks::ServiceError{"signed_out", "this device is on no account", std::nullopt,
                                                std::nullopt});
}

asio::awaitable<tasks::ConnectResult> NoAccountSocialPorts::connect(std::string, std::string) {
  co_return tasks::ConnectResult(std::string("no account"));
}

namespace {

asio::awaitable<void> run_social_mirror(std::shared_ptr<tasks::SocialMirrorTask> task) { co_await task->run(); }

}  // namespace

void spawn_social_mirror(run::TaskSet& set, std::optional<std::string> service, bool signed_in) {
  tasks::SocialMirrorTask::Config config;
  config.service = std::move(service);
  config.signed_in = signed_in;
  auto task = std::make_shared<tasks::SocialMirrorTask>(std::make_shared<NoAccountSocialPorts>(), std::move(config));
  set.spawn([task] { return run_social_mirror(task); });
}

}  // namespace brindlet_app_host
