#include "brindlet_app_host/program/social_parts.hpp"

#include "brindlet_app_host/device/sign_in.hpp"

#include "brindlet_app_host/account/enroll.hpp"
#include "brindlet_app_host/account/service_tokens.hpp"
#include "brindlet_app_host/log.hpp"
#include <brindlet_reports/filing.hpp>
#include <brindlet_reports/folder.hpp>
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/service_link.hpp"
#include "brindlet_app_host/run/wake_up.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
  show_link(ServerLinkState::connecting);
  auto session = co_await signin::SocialSessions(parts_.context).open_session();
  if (!session) {
    // Without an account there is nothing to link; any other failure is tried again.
    show_link(session.error().code == "signed_out" ? ServerLinkState::not_linked : ServerLinkState::unreachable);
  }
  co_return session;
}

void AccountSocialPorts::show_link(ServerLinkState state, std::string label) {
  if (!parts_.model_service) return;
  if (state == ServerLinkState::connected && parts_.device) {
    // The device's lock is never held with the model's.
    label = parts_.device->lock()->account.value_or(std::string());
  }
  HostModelService& service = *parts_.model_service;
  std::lock_guard lock(service.mutex());
  service.set_server_link_state(state, std::move(label));
  service.flush();
}

void AccountSocialPorts::forget_token() { signin::SocialSessions(parts_.context).forget_token(); }

void AccountSocialPorts::sign_out(std::optional<std::string> reason) {
  // The link ends here for good, and says why.
  show_link(ServerLinkState::stopped, reason.value_or("signed_out"));
  if (parts_.device) {
    device::sign_out(*parts_.device, reason);
    return;
  }
  // The reason is the service's word for why, never a secret.
  log::warn("account", fmt::format("the service signed this device out ({}), but this host keeps no device state",
                                   reason.value_or("no reason given")));
}

asio::awaitable<tasks::ConnectResult> AccountSocialPorts::connect(std::string address, std::string token) {
  brindlet_link::ConnectOptions options;
  options.extra_roots = parts_.context->client().extra_roots();
  auto result = co_await connect_service_link(std::move(address), std::move(token), parts_.computer_name,
                                             std::move(options));
  // A refused token is signed in again at once; a service not reached is tried
  // again after a wait. A joined link shows once it is installed.
  if (std::holds_alternative<std::string>(result)) show_link(ServerLinkState::unreachable);
  co_return result;
}

void AccountSocialPorts::install_link(const std::shared_ptr<tasks::ServiceLink>& link) {
  std::optional<brindlet_link::LinkOutbox> outbox;
  if (auto* model_link = dynamic_cast<ModelServiceLink*>(link.get())) outbox = model_link->take_outbox();
  if (parts_.model_service) {
    // A link without an outbox cannot be written to: the mirror keeps its earlier
    // state until one that can be joins.
    if (!outbox) return;
    HostModelService& service = *parts_.model_service;
    {
      std::lock_guard lock(service.mutex());
      service.core()->social_link_up(std::move(*outbox));
      service.flush();
    }
    show_link(ServerLinkState::connected);
    return;
  }
  std::shared_ptr<Held> held;
  if (outbox) held = std::make_shared<Held>(Held{std::move(*outbox)});
  std::shared_ptr<Held> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(held_, std::move(held));
  }
  // `earlier` goes here, outside the lock: dropping the last outbox closes its link.
}

void AccountSocialPorts::apply_record(const brindlet_model::ModelRecord& record) {
  if (parts_.model_service) {
    HostModelService& service = *parts_.model_service;
    std::lock_guard lock(service.mutex());
    service.core()->social_record(record);
    service.flush();
  }
  // A device added to the account may be this one given its place: an
  // enrolment waiting for its day tries again at once.
  if (const auto* moment = record.get_if<brindlet_model::ModelRecord::Moment>();
      moment != nullptr && moment->kind == "device.added" && parts_.device) {
    parts_.device->service_changed();
  }
}

void AccountSocialPorts::link_lost() {
  if (parts_.model_service) {
    HostModelService& service = *parts_.model_service;
    {
      std::lock_guard lock(service.mutex());
      service.core()->social_link_lost();
      service.flush();
    }
    show_link(ServerLinkState::connecting);
    return;
  }
  std::shared_ptr<Held> earlier;
  std::lock_guard lock(mutex_);
  earlier = std::exchange(held_, nullptr);
}

bool AccountSocialPorts::holds_link() const {
  if (parts_.model_service) {
    std::lock_guard lock(parts_.model_service->mutex());
    return parts_.model_service->core()->social_mirror().outbox != nullptr;
  }
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

void install_social_relay(HostModelService& service, brindlet_host::ProofSigner signer) {
  const std::shared_ptr<brindlet_host::ModelService>& core = service.core();
  core->set_proof_signer(std::move(signer));
  std::lock_guard lock(service.mutex());
  core->set_social(std::make_shared<brindlet_host::MirrorRelay>(*core));
  core->set_report_starter([](std::string_view kind, std::string_view reason, std::string_view source) {
    // The reason is a service's error code: made a report word before it is filed.
    FiledReports().new_report(kind, brindlet_reports::clean_word(reason), source);
  });
}

void AccountSocialPorts::file_storm_report(std::uint32_t count) {
  brindlet_reports::ReportDraft draft;
  draft.kind = "reconnect_storm";
  draft.reason = "server_link";
  draft.count = count;
  if (auto filed = brindlet_reports::new_report(std::move(draft)); !filed) {
    log::debug("reports", filed.error().message());
  }
}

asio::awaitable<std::expected<std::string, tasks::ServiceError>> AccountEnrolmentPorts::enroll() {
  auto computer = co_await signin::enroll(*parts_.context, parts_.computer_name);
  if (!computer) co_return std::unexpected(signin::service_error_of(computer.error()));
  co_return std::move(*computer);
}

void AccountEnrolmentPorts::set_joins_at(std::optional<std::int64_t> at) {
  if (parts_.joins_at) parts_.joins_at(at);
}

void AccountEnrolmentPorts::write_account(std::string_view computer) {
  auto record = parts_.account;
  record.computer = std::string(computer);
  // A record that cannot be written is enrolled again at the next start.
  if (const auto written = record.write(parts_.data_folder); !written) {
    log::warn("account", fmt::format("account.json: {}", written.error().message()));
  }
}

void AccountEnrolmentPorts::request_restart() {
  if (parts_.restart) parts_.restart();
}

namespace {

asio::awaitable<void> run_enrolment(std::shared_ptr<tasks::EnrolmentTask> task) { co_await task->run(); }

asio::awaitable<void> run_social_mirror(std::shared_ptr<tasks::SocialMirrorTask> task) { co_await task->run(); }

}  // namespace

void spawn_enrolment(asio::any_io_executor executor, std::shared_ptr<tasks::EnrolmentPorts> ports,
                     std::shared_ptr<tasks::Watch<std::uint64_t>> device) {
  auto task = std::make_shared<tasks::EnrolmentTask>(std::move(ports), std::move(device),
                                                     tasks::Bell::make(executor), tasks::EnrolmentTask::Config{});
  asio::co_spawn(executor, run_enrolment(std::move(task)), asio::detached);
}

void spawn_social_mirror(run::TaskSet& set, std::optional<std::string> service, bool signed_in,
                         std::shared_ptr<tasks::SocialPorts> ports, bool enrolled,
                         std::function<void()> start_enrolment) {
  auto executor = set.executor();
  std::weak_ptr<run::TaskSet> weak_set = set.weak_from_this();
  tasks::SocialMirrorTask::Config config;
  config.service = std::move(service);
  config.signed_in = signed_in;
  config.enrolled = enrolled;
  config.start_enrolment = std::move(start_enrolment);
  // The set's sleeps end at its abort; the task then returns.
  config.sleep = [weak_set](std::chrono::milliseconds d) -> asio::awaitable<void> {
    if (const auto s = weak_set.lock()) (void)co_await s->sleep(d);
  };
  config.stopped = [weak_set] {
    const auto s = weak_set.lock();
    return !s || s->aborted();
  };
  if (!ports) ports = std::make_shared<NoAccountSocialPorts>();
  auto task = std::make_shared<tasks::SocialMirrorTask>(ports, std::move(config));
  // The task itself runs beside the set: a sign-in or a connection under way
  // cannot be cut short, and the run's end must not wait for one. The set
  // holds only a watcher that ends at the task's end or at the abort, which
  // also lets go of the link so that a task reading it ends too.
  auto over = std::make_shared<run::WakeUp>(executor);
  set.raise_on_abort(over);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<tasks::SocialMirrorTask> task, std::shared_ptr<run::WakeUp> over) -> asio::awaitable<void> {
        co_await run_social_mirror(task);
        over->raise();
      }(task, over),
      asio::detached);
  set.spawn([over, ports, weak_set]() -> asio::awaitable<void> {
    co_await over->wait();
    if (const auto s = weak_set.lock(); s && s->aborted()) ports->link_lost();
  });
}

}  // namespace brindlet_app_host
