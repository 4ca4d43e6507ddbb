// One participant leg: a viewer's join through the relay.
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"

namespace brindlet_msp_quic::relay_leg {

namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the leg in `legs` for as long as the task runs.
struct Running {
  std::shared_ptr<RelayStatus> status;
  explicit Running(std::shared_ptr<RelayStatus> s) : status(std::move(s)) { status->legs.fetch_add(1); }
  ~Running() { status->legs.fetch_sub(1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

void log_failed(std::uint32_t leg, const std::string& e) {
  log::to(log_target)->debug("relay: participant leg failed leg={} e={}", leg, e);
}

}  // namespace

server::RelayLegJoin describe(std::string_view slug, const brindlet_reach::relay::RelayAttached& attached) {
  server::RelayLegJoin d;
  d.binding.assign(slug.begin(), slug.end());
  d.address = attached.address;
  auto values = std::make_shared<RelayedValues>();
  values->budget_kbps = attached.budget_kbps;
  values->transport = attached.transport.value_or(brindlet_reach::relay::RelayTransport::Quic);
  d.session_values = std::move(values);
  return d;
}

boost::asio::awaitable<void> participant_leg(RelayParts parts, HandshakePermit permit, std::uint32_t leg_number,
                                             RelayTransport transport) {
  // 1, 11.
  Running running(parts.status);
  std::optional<HandshakePermit> held(std::move(permit));

  // 2. Open and attach the leg.
  const bool tcp = transport == RelayTransport::Tcp && parts.config.ws_url.has_value();
  std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string> opened;
  if (tcp) {
    opened = co_await attach_over_tcp(parts.config, leg_number);
  } else {
    opened = co_await attach_over_quic(parts.config, leg_number, parts.times.connect_limit);
  }
  if (!opened) {
    log_failed(leg_number, opened.error());
    co_return;
  }
  auto& [leg, attached] = *opened;
  if (tcp ? !leg.carrier : !leg.hub) {
    log_failed(leg_number, tcp ? "not a TCP leg" : "not a QUIC leg");
    co_return;
  }
  auto link = tcp ? binding::carrier_link(leg.carrier) : binding::quic_link(leg.hub, leg.control_stream);
  // The carrier's datagram limit, or the connection's (0 without datagrams).
  const std::size_t transport_limit = link->max_datagram_size();
  // 3-5.
  ControlReader reader(leg.channel);
  auto rate = std::make_shared<brindlet_netctl::SharedSendRate>();
  const std::size_t max_datagram = session_max_datagram(transport_limit, attached.max_datagram);
  auto bound = std::make_shared<Binding>(link, leg.channel, DatagramPrefix{}, max_datagram);

  // 6. The viewer's first frame.
  auto first = co_await reader.read_frame_until(Clock::now() + parts.times.first_frame);
  server::FirstFrame first_frame;
  if (!first) {
    first_frame = std::unexpected(first.error());
  } else if (first->status == wire::Read::Status::TimedOut) {
    server::close(*link, 5, "no key offer");
    log_failed(leg_number, "no KeyOffer within 5 s");
    co_return;
  } else if (first->status == wire::Read::Status::Frame) {
    first_frame = std::optional<wire::ControlFrame>(std::move(first->frame));
  } else {
    first_frame = std::optional<wire::ControlFrame>();
  }

  // 7-8. The join.
  server::HandshakeInput input{bound,        std::move(reader),
                               std::nullopt, std::nullopt,
                               describe(parts.config.slug, attached),
                               rate,         std::move(first_frame),
                               parts.door,   parts.acceptor,
                               parts.times.join};
  auto outcome = co_await server::handshake(std::move(input));
  // The handshake is over: its gate place goes back now, so that joined relayed
  // sessions never hold the places native handshakes need.
  held.reset();
  if (auto* failed = std::get_if<server::Failed>(&outcome)) {
    log_failed(leg_number, failed->text);
    co_return;
  }
  auto* joined = std::get_if<server::JoinedSession>(&outcome);
  if (!joined) co_return;  // refused: the handshake has answered and closed

  // 9-10. Start the session, hand it over, then stay until the connection ends.
  auto handle = session::start(std::move(*joined), co_await boost::asio::this_coro::executor);
  // A session nobody takes would run on with nobody listening to it.
  if (!co_await parts.sessions->send(std::move(handle))) {
    bound->close(2, "");
    co_return;
  }
  co_await bound->closed();
}

}  // namespace brindlet_msp_quic::relay_leg
