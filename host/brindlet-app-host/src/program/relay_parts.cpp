#include "brindlet_app_host/program/relay_parts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace brindlet_app_host {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;

mq::relay_leg::RelayConfig relay_config_of(const tasks::LegDescription& leg) {
  mq::relay_leg::RelayConfig config;
  config.host = leg.relay_host;
  config.port = leg.relay_port;
  config.slug = leg.slug;
  config.token = leg.token;
  if (!leg.pin_sha256.empty()) config.pin = leg.pin_sha256;
  if (!leg.ws_address.empty()) config.ws_url = leg.ws_address;
  return config;
}

namespace {

// Turns the task's stop signal into the supervisor's hosting switch: the
// supervisor ends, closing its idle leg, when the switch says off. Ends by
// itself once the supervisor has ended (`done`, with a ring).
asio::awaitable<void> follow_stop(std::shared_ptr<tasks::Watch<bool>> stop, std::shared_ptr<tasks::Bell> bell,
                                  std::shared_ptr<mq::relay_leg::HostingWatch> hosting, std::shared_ptr<bool> done) {
  while (!*done) {
    if (stop->read().value) {
      hosting->set_off(true);
      co_return;
    }
    co_await bell->wait_until();
  }
}

asio::awaitable<void> run_relay_leg_task(std::shared_ptr<tasks::RelayLegTask> task) { co_await task->run(); }

// The relay leg task waits only on its watches: the set's abort reaches it by
// closing the hosting switch's watch.
asio::awaitable<void> close_on_abort(std::shared_ptr<run::TaskSet> set, std::shared_ptr<tasks::Watch<bool>> watch) {
  for (;;) {
    const bool going = co_await set->sleep(std::chrono::hours(24));
    if (!going) break;
  }
  watch->close();
}

}  // namespace

asio::awaitable<void> DoorRelaySupervisor::supervise(tasks::LegDescription leg,
                                                     std::shared_ptr<tasks::Watch<bool>> stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto parts = parts_;
  parts.config = relay_config_of(leg);
  auto hosting = std::make_shared<mq::relay_leg::HostingWatch>();
  auto bell = tasks::Bell::make(executor);
  stop->subscribe(bell);
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(executor, follow_stop(stop, bell, hosting, done), asio::detached);
  std::exception_ptr failure;
  try {
    co_await mq::relay_leg::supervise(std::move(parts), hosting);
  } catch (...) {
    failure = std::current_exception();
  }
  *done = true;
  bell->ring();
  if (failure) std::rethrow_exception(failure);
}

std::function<void(bool)> hosting_off_follower(std::function<void(bool)> previous,
                                               std::shared_ptr<tasks::Watch<bool>> hosting_off) {
  return [previous = std::move(previous), watch = std::move(hosting_off)](bool off) {
    if (previous) previous(off);
    if (watch->read().value != off) watch->publish(off);
  };
}

asio::awaitable<std::expected<std::string, std::string>> NoAccountTokens::open_session(std::string_view) {
  co_return std::unexpected(std::string("not signed in"));
}

mq::relay_leg::VisitCheck relay_visit_check(std::shared_ptr<const brindlet_admission::VisitStatusCheck> check) {
  if (!check) return {};
  return [check](std::string_view token, std::string_view) { return check->visit_status(token); };
}

std::shared_ptr<mq::server::SessionChannel> spawn_relay_leg(std::shared_ptr<run::TaskSet> set,
                                                            asio::any_io_executor executor, RelayLegInputs inputs) {
  if (!inputs.config || !inputs.config->read().value || !inputs.hosting_off) return nullptr;
  auto sessions = std::make_shared<mq::server::SessionChannel>();
  mq::relay_leg::RelayParts parts;
  parts.door = inputs.door;
  parts.acceptor = inputs.acceptor;
  parts.sessions = sessions;
  parts.gate = inputs.gate;
  parts.status = inputs.status ? inputs.status : std::make_shared<mq::relay_leg::RelayStatus>();
  // The ask is checked against the gate first, so that the relay can tell a
  // viewer at once why it will not get in; the join on the participant leg is
  // still decided by the acceptor and the admission gate, as at the doors.
  parts.check = inputs.check;
  auto supervisor = std::make_shared<DoorRelaySupervisor>(std::move(parts));
  auto tokens = inputs.tokens ? inputs.tokens : std::make_shared<NoAccountTokens>();
  auto task = std::make_shared<tasks::RelayLegTask>(inputs.config, inputs.hosting_off, std::move(tokens),
                                                    std::move(supervisor), tasks::Bell::make(executor),
                                                    tasks::RelayLegTask::Config{});
  set->spawn([task] { return run_relay_leg_task(task); });
  set->spawn([set, watch = inputs.hosting_off] { return close_on_abort(set, watch); });
  return sessions;
}

}  // namespace brindlet_app_host
