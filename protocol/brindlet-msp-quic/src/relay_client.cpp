// The host's QUIC and TCP legs to the relay.
#include "brindlet_msp_quic/relay_client.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "dial.hpp"
#include "relay_race.hpp"

namespace brindlet_msp_quic::relay_leg {

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;
using asio::ip::udp;

namespace {

// Opens the host's legs to the relay over QUIC or TCP and attaches them. The QUIC path runs from
// attach_over_quic through connect_quic, which resolves the relay and may race a configured local
// address, to quic_client, which puts a time limit on the steps that make the socket and the
// connection. The TCP path goes from the configured URL to a carrier with a framed channel on it.
// Both send the same kind of RelayAsk and hand back the Leg with the relay's reply, while failures
// travel as text in std::expected.
Task<std::expected<Leg, std::string>> quic_steps(udp::endpoint remote, RelayConfig config) {
  // The cast needs the calling coroutine to run on an io_context's executor.
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  // The socket for the remote's family, with 4 MiB buffers (a host's leg
  // carries a whole session).
  auto endpoint = dial::client_endpoint(io, remote.address().is_v6(), server::BufferRule::Require);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  quic::ClientOptions options;
  options.alpn = std::string(relay_alpn);
  options.pin = config.pin;
  dial::name_server(options, config.host, literal_server_name);
  options.transport = client_transport(remote.address());
  auto dialed = co_await dial::connect(std::move(*endpoint), remote, std::move(options));
  if (!dialed) co_return std::unexpected(dialed.error());
  Leg leg;
  leg.transport = RelayTransport::Quic;
  leg.channel = std::move(dialed->channel);
  leg.endpoint = std::move(dialed->endpoint);
  leg.hub = std::move(dialed->hub);
  leg.control_stream = dialed->stream;
  co_return leg;
}

}  // namespace

// Can be called on an empty leg or twice. Only a QUIC leg has a hub to send the reason through; on
// a TCP leg the reason goes unused and the carrier is just let go.
void Leg::close(std::string_view reason) {
  if (hub && !hub->closed()) hub->connection()->close(0, reason);
  carrier.reset();
  channel.reset();
}

TransportConfig client_transport(const asio::ip::address& relay) {
  TransportConfig t;
  t.idle_timeout = std::chrono::seconds(10);
  t.keep_alive = std::chrono::seconds(2);
  t.initial_rtt = std::chrono::milliseconds(50);
  t.initial_mtu = 1232;
  // A relay in the shared address space gets the lower ceiling for path probing, 1252 instead of
  // 1452; both lie above the initial 1232.
  t.mtu_upper_bound = server::in_shared_address_space(relay) ? 1252 : 1452;
  t.mtu_probe_interval = std::chrono::seconds(600);
  t.mtu_black_hole_cooldown = std::chrono::seconds(60);
  t.mtu_min_change = 20;
  t.max_bidi_streams = 0;
  t.max_uni_streams = 64;
  // 8 MiB for a stream and 32 MiB for the connection, so four streams with full windows use up the
  // connection's.
  t.stream_receive_window = 8'388'608;
  t.connection_receive_window = 33'554'432;
  t.datagram_receive_buffer = 4'194'304;
  t.datagram_send_buffer = 2'097'152;
  return t;
}

std::string server_name_for(std::string_view host) { return race::server_name_for(host, literal_server_name); }

Task<std::expected<Leg, std::string>> quic_client(udp::endpoint remote, RelayConfig config,
                                                  std::chrono::nanoseconds limit) {
  // Two layers come back: an empty optional means the limit passed, and a filled one holds the
  // success or error of the steps themselves. Steps that finish late have their leg dropped.
  auto result = co_await detail::within(limit, quic_steps(remote, config));
  if (!result) co_return std::unexpected(fmt::format("no answer from {}", dial::endpoint_text(remote)));
  co_return std::move(*result);
}

// The limit starts after the name is resolved and applies to each of the two raced connects
// separately.
Task<std::expected<Leg, std::string>> connect_quic(RelayConfig config, std::chrono::nanoseconds limit) {
  auto relay = co_await dial::resolve(config.host, config.port);
  if (!relay) co_return std::unexpected(relay.error());
  // When the local address is the resolved one, a second connect would only repeat the first.
  if (config.local && !dial::same_address(*config.local, *relay)) {
    // Both at once: the first that connects wins; when both fail, the later failure's text.
    co_return co_await detail::first_decisive(quic_client(*relay, config, limit), quic_client(*config.local, config, limit),
                                              [](const std::expected<Leg, std::string>& r) { return r.has_value(); });
  }
  co_return co_await quic_client(*relay, config, limit);
}

Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_quic(
    RelayConfig config, std::optional<std::uint32_t> leg, std::chrono::nanoseconds limit) {
  // The limit covers the connect, not the attach after it. A caller that wants both bounded wraps
  // the whole call, as the supervisor does with quic_limit.
  auto connected = co_await connect_quic(config, limit);
  if (!connected) co_return std::unexpected(connected.error());
  brindlet_reach::relay::RelayAsk ask{config.slug, brindlet_reach::relay::RelayRole::Host, config.token, leg};
  auto attached = co_await brindlet_reach::relay::attach(*connected->channel, ask);
  if (!attached) co_return std::unexpected(attached.error().message());
  co_return std::pair{std::move(*connected), std::move(*attached)};
}

Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_tcp(
    RelayConfig config, std::optional<std::uint32_t> leg) {
  // An ordinary outcome for a QUIC-only configuration, so it comes back as an error text.
  if (!config.ws_url) co_return std::unexpected(std::string("no TCP binding configured"));
  auto carrier = co_await brindlet_reach::ws::Carrier::connect(*config.ws_url, config.pin);
  if (!carrier) co_return std::unexpected(carrier.error().message());
  Leg l;
  l.transport = RelayTransport::Tcp;
  l.carrier = *carrier;
  // The channel and the leg share one carrier: the channel frames the control messages, and the
  // leg keeps the carrier itself for the session's link.
  l.channel = std::make_shared<wire::Framed>(*carrier);
  brindlet_reach::relay::RelayAsk ask{config.slug, brindlet_reach::relay::RelayRole::Host, config.token, leg};
  auto attached = co_await brindlet_reach::relay::attach(*l.channel, ask);
  if (!attached) co_return std::unexpected(attached.error().message());
  co_return std::pair{std::move(l), std::move(*attached)};
}

// Uses the largest unit that fits, and the order of the tests matters. 2,000 ms gives "2s", 1,500
// ms gives "1.5s", 250 ms gives "250ms" and 1,500 µs stays "1500µs", as it is no whole number of
// milliseconds.
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

}  // namespace brindlet_msp_quic::relay_leg
