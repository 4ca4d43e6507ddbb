#include "brindlet_app_host/run/doors.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/start_steps.hpp"
#include "brindlet_msp_quic/impair.hpp"
#include "brindlet_msp_quic/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace brindlet_app_host::run {

namespace mq = brindlet_msp_quic;

std::uint16_t ServingDoors::native_port() const { return native.endpoint ? native.endpoint->local_port() : 0; }
std::uint16_t ServingDoors::webtransport_port() const { return webtransport ? webtransport->offer.current().port : 0; }

std::expected<ServingDoors, std::string> open_serving_doors(boost::asio::io_context& io, const HostOptions& options,
                                                            const DoorsSetup& setup) {
  ServingDoors out;
  auto identity = mq::tls::load_identity(options.data_folder / "identity");
  if (!identity) return std::unexpected("identity: " + identity.error().text());
  out.identity = std::move(*identity);

  const boost::asio::ip::address address(options.bind_address);
  mq::DoorInputs inputs;
  inputs.bind_address = address;
  inputs.identity = &out.identity;
  inputs.host_name = setup.host_name;
  inputs.voice = setup.voice;
  inputs.marks = setup.marks;
  inputs.input = setup.input;
  // The encoder's own codecs reach the offers with the sessions; the doors
  // announce the one codec every host has.
  inputs.encoder.codecs.push_back(mq::CodecFacts{mq::CodecId::h264, {mq::ProfileVariant{}}});

  // Both doors send through the impairment of --impair, when one was given
  // (the start checked its text already).
  std::optional<mq::ImpairSpecs> impairment;
  if (options.impairment) {
    auto specs = mq::impair::parse_specs(options.impairment->text);
    if (!specs) return std::unexpected("--impair: " + specs.error());
    impairment = std::move(*specs);
  }

  out.native_sessions = std::make_shared<mq::server::SessionChannel>();
  const bool has_page = options.page_folder.has_value();
  const auto numbers = start::door_numbers(has_page, options.page_port, options.native_port, options.wt_port);

  auto open_native = [&]() -> std::optional<std::string> {
    mq::NativeDoorParams params;
    params.bind_address = address;
    params.config_inputs = inputs;
    params.acceptor = setup.acceptor;
    params.join = mq::server::join_with(io.get_executor(), out.native_sessions);
    params.impairment = impairment;
    if (has_page) {
      auto bound = mq::server::bind_native_door(io, options.page_port, address, params);
      if (!bound) return doors::native_door_error(bound.error());
      out.native = std::move(std::get<0>(*bound));
      out.page_listener = std::move(std::get<1>(*bound));
      return std::nullopt;
    }
    auto door = mq::server::open_native_door(io, params, options.native_port);
    if (!door) return doors::native_door_error(door.error().text());
    out.native = std::move(*door);
    return std::nullopt;
  };
  auto open_webtransport = [&]() -> std::optional<std::string> {
    mq::WtDoorParams params;
    params.bind_address = address;
    params.port = options.wt_port;
    params.config_inputs = inputs;
    params.acceptor = setup.acceptor;
    params.impairment = impairment;
    auto door = mq::wt::open_webtransport_door(io, params);
    if (!door) return door.error();
    out.webtransport.emplace(std::move(*door));
    return std::nullopt;
  };
  if (auto error = start::open_doors(address, numbers, setup.wait, open_native, open_webtransport)) {
    if (out.native.endpoint) out.native.endpoint->close();
    return std::unexpected(*error);
  }
  return out;
}

boost::asio::awaitable<void> door_task(std::string name, std::shared_ptr<mq::server::SessionChannel> sessions,
                                       std::shared_ptr<mq::quic::Endpoint> endpoint, std::shared_ptr<DoorStop> stop,
                                       SessionHooks hooks, std::shared_ptr<LiveSessions> live) {
  auto executor = co_await boost::asio::this_coro::executor;
  while (!stop->stopped) {
    auto session = co_await sessions->recv();
    if (!session) break;
    if (stop->stopped) {
      session->control.close(stop->ending.value_or(2));
      break;
    }
    if (stop->ending) {
      // Admitted while the host ends: told at once, as the sessions before it
      // were, so that a Player comes back to the next host instead of joining
      // this one only to be closed as it goes.
      session->control.close(*stop->ending);
      continue;
    }
    live->add(*session);
    const auto id = session->session_id;
    auto task = hooks.session_task;
    boost::asio::co_spawn(
        executor,
        [task, live, id, door = name, handle = std::move(*session)]() mutable -> boost::asio::awaitable<void> {
          // Named first: g++ 12 destroys a temporary argument of a co_await twice.
          DoorSession session{std::move(door), std::move(handle)};
          co_await task(std::move(session));
          live->remove(id);
        },
        [live, id](std::exception_ptr) { live->remove(id); });
  }
  // Closing the endpoint ends every connection of this door; sessions that
  // were admitted but not taken are closed like those of a stopped host.
  const std::uint8_t code = stop->ending.value_or(2);
  sessions->close();
  while (auto queued = sessions->try_recv()) queued->control.close(code);
  if (!endpoint) co_return;
  if (!endpoint->is_closed()) endpoint->close(code);
  // The closes still on their way (or lost on a lossy path) are repeated while
  // the socket stays open, for at most the endpoint's closing limit.
  auto closed = std::make_shared<bool>(false);
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  endpoint->when_closed([closed, timer] {
    *closed = true;
    timer->cancel();
  });
  while (!*closed) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace brindlet_app_host::run
