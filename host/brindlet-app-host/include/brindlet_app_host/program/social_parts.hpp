// The social mirror task as the running program starts it. This build keeps no
// account record (nothing signs the device in to an account), so the task it
// starts ends at once; the ports below stand where a sign-in client and the
// service's model link will go.
#pragma once

#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brindlet_app_host {

/// The social mirror's ports of a host with no account: no session can be
/// opened ("signed_out"), no link connects, and nothing is mirrored.
class NoAccountSocialPorts final : public tasks::SocialPorts {
 public:
  boost::asio::awaitable<std::expected<std::string, tasks::ServiceError>> open_session() override;
  void forget_token() override {}
  void sign_out(std::optional<std::string>) override {}
  boost::asio::awaitable<tasks::ConnectResult> connect(std::string address, std::string token) override;
  void install_link(const std::shared_ptr<tasks::ServiceLink>&) override {}
  void apply_record(const brindlet_model::ModelRecord&) override {}
  void link_lost() override {}
  void file_storm_report(std::uint32_t) override {}
};

/// Starts the social mirror task in `set` with the service address (none when
/// no service is configured) and whether an account record exists. Without
/// either the task ends at once, leaving the set.
void spawn_social_mirror(run::TaskSet& set, std::optional<std::string> service, bool signed_in);

}  // namespace brindlet_app_host
