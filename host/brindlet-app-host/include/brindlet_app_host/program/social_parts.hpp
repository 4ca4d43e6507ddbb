// The social mirror task as the running program starts it. With a service and
// an account record the task signs in with this computer's device key and
// keeps a link to the service's model open; without either it ends at once.
#pragma once

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/tasks/social_mirror.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

/// The social mirror's ports of a computer with an account: sessions from the
/// shared sign-in context (one token cache with the relay leg), the link to the
/// service's model, and problem reports logged while reports are on.
///
/// An installed link's outbox goes to the model service's mirror of the
/// service's `social` domain, which opens `social` on it and is fed every record
/// the service sends, each under the model service's lock and followed by a
/// flush. Without a model service the outbox is only held, so the link stays
/// open until the service ends it or a newer link replaces it. A sign-out asked
/// for by the service ends this device's sign-in (`device::sign_out`): the keys
/// and `account.json` go, and the host restarts into first run.
///
/// Where the link stands goes to the model's `server.link` as it changes:
/// connecting while signing in and connecting, unreachable after a failure that
/// is tried again, not linked when the service knows no account, connected (as
/// the device's account) while a link is installed. A "device.added" moment
/// tells the device state that the service changed this account's devices.
class AccountSocialPorts final : public tasks::SocialPorts {
 public:
  struct Parts {
    /// The sign-in context; its extra roots are trusted for the link too.
    std::shared_ptr<signin::SignInContext> context;
    /// The Hello's client name: this computer's name.
    std::string computer_name;
    /// The host's model service, whose mirror the link feeds.
    std::shared_ptr<HostModelService> model_service{};
    /// The device state a sign-out ends; without one a sign-out is only logged.
    std::shared_ptr<device::DeviceState> device{};
  };
  explicit AccountSocialPorts(Parts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<std::expected<std::string, tasks::ServiceError>> open_session() override;
  void forget_token() override;
  void sign_out(std::optional<std::string> reason) override;
  boost::asio::awaitable<tasks::ConnectResult> connect(std::string address, std::string token) override;
  void install_link(const std::shared_ptr<tasks::ServiceLink>& link) override;
  void apply_record(const brindlet_model::ModelRecord& record) override;
  void link_lost() override;
  void file_storm_report(std::uint32_t count) override;

  /// Whether a link's outbox is held now (by the mirror, with a model service).
  bool holds_link() const;

 private:
  struct Held;
  /// `server.link` becomes `state`, then a flush; nothing without a model.
  void show_link(ServerLinkState state, std::string text = {});

  Parts parts_;
  mutable std::mutex mutex_;
  std::shared_ptr<Held> held_;  // the installed link's outbox
};

/// The enrolment task's ports for a computer whose account record names no
/// computer yet: the enrolment exchange over the shared sign-in context, the
/// account record written with the new computer, and the restart asked of the
/// run. This build keeps no device state, so the day this computer may join the
/// account (`joins_at`) goes to `joins_at` alone.
class AccountEnrolmentPorts final : public tasks::EnrolmentPorts {
 public:
  struct Parts {
    std::shared_ptr<signin::SignInContext> context;
    std::string computer_name;
    /// The account record as read at start; the new computer is written into a copy.
    account::AccountFile account;
    std::filesystem::path data_folder;
    std::function<void(std::optional<std::int64_t>)> joins_at;
    std::function<void()> restart;
  };
  explicit AccountEnrolmentPorts(Parts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<std::expected<std::string, tasks::ServiceError>> enroll() override;
  void set_joins_at(std::optional<std::int64_t> at) override;
  void write_account(std::string_view computer) override;
  void request_restart() override;

 private:
  Parts parts_;
};

/// A computer with an account relays its participants' social commands and
/// `session.join` through the service's mirror, signing step-up proofs with
/// `signer` (this device's key), and files a problem report for each join the
/// service could not carry out. Takes the service's mutex.
void install_social_relay(HostModelService& service, brindlet_host::ProofSigner signer);

/// Starts the enrolment task on `executor`, where it lives until it ends by
/// itself or the runtime stops. `device` changes when the service changes
/// this device.
void spawn_enrolment(boost::asio::any_io_executor executor, std::shared_ptr<tasks::EnrolmentPorts> ports,
                     std::shared_ptr<tasks::Watch<std::uint64_t>> device);

/// Starts the social mirror task in `set` over `ports`, with the service
/// address (none when no service is configured) and whether an account record
/// exists. Without either the task ends at once, leaving the set.
///
/// `start_enrolment`, when given, is called once before the first sign-in when
/// the account record names no computer (`enrolled` false).
void spawn_social_mirror(run::TaskSet& set, std::optional<std::string> service, bool signed_in,
                         std::shared_ptr<tasks::SocialPorts> ports = nullptr, bool enrolled = true,
                         std::function<void()> start_enrolment = {});

}  // namespace brindlet_app_host
