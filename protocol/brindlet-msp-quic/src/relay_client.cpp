// The host's QUIC and TCP legs to the relay.
#include "brindlet_msp_quic/relay_client.hpp"

#include <netinet/in.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "relay_race.hpp"

namespace brindlet_msp_quic::relay_leg {

namespace asio = boost::asio;
namespace wire = brindlet_reach::wire;
using Clock = std::chrono::steady_clock;
using asio::ip::udp;

namespace {

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string_view without_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::optional<asio::ip::address> literal(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// The same relay address: family, address, port, and for IPv6 flow label and scope.
bool same_address(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
  if (a.address().is_v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

Task<std::expected<Leg, std::string>> quic_steps(udp::endpoint remote, RelayConfig config) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  // 1. The socket for the remote's family, with 4 MiB buffers.
  const auto any = remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any());
  auto fd = server::bind_udp(any, 0);
  if (!fd) {
    const auto& cause = fd.error().cause;
    if (const auto* e = std::get_if<ServeError::Endpoint>(&cause)) co_return std::unexpected(e->reason);
    co_return std::unexpected(fd.error().text());
  }
  // 2. A client endpoint.
  auto endpoint = quic::Endpoint::client(io, std::move(*fd));
  if (!endpoint) co_return std::unexpected(endpoint.error().text());
  quic::ClientOptions options;
  options.alpn = std::string(relay_alpn);
  options.server_name = server_name_for(config.host);
  options.pin = config.pin;
  options.transport = client_transport(remote.address());
  // 3. The connect.
  auto connection = (*endpoint)->connect(remote, std::move(options));
  if (!connection) co_return std::unexpected(connection.error());
  // 4. The handshake, then the control stream.
  auto settled = std::make_shared<Signal>();
  quic::ConnectionHandlers others;
  others.on_handshake = [settled] { settled->raise(); };
  others.on_close = [settled](const quic::CloseInfo&) { settled->raise(); };
  auto hub = binding::QuicStreams::attach(*connection, std::move(others));
  if ((*connection)->handshake_complete() || (*connection)->closed()) settled->raise();
  co_await settled->wait();
  if (!(*connection)->handshake_complete() || hub->closed()) {
    co_return std::unexpected(hub->close_text().empty() ? std::string("the handshake failed") : hub->close_text());
  }
  auto stream = (*connection)->open_stream(true, 0);
  if (!stream) co_return std::unexpected(fmt::format("the connection is closed: {}", stream.error()));
  Leg leg;
  leg.transport = RelayTransport::Quic;
  leg.channel = std::make_shared<wire::Framed>(hub->send(*stream), hub->recv(*stream));
  leg.channel->keep_connection(hub);
  leg.endpoint = std::move(*endpoint);
  leg.hub = std::move(hub);
  leg.control_stream = *stream;
  co_return leg;
}

Task<std::expected<Leg, std::string>> either(udp::endpoint first, udp::endpoint second, RelayConfig config,
                                             std::chrono::nanoseconds limit) {
  using Result = std::expected<Leg, std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  auto a = std::make_shared<detail::Slot<Result>>();
  auto b = std::make_shared<detail::Slot<Result>>();
  a->notify = b->notify = wake;
  bool a_failed_first = false;
  asio::co_spawn(ex, detail::fill(a, quic_client(first, config, limit)), asio::detached);
  asio::co_spawn(ex, detail::fill(b, quic_client(second, config, limit)), asio::detached);
  for (;;) {
    co_await wake->wait();
    if (a->value && a->value->has_value()) {
      b->abandoned = true;  // the other connect's result is dropped when it comes
      co_return std::move(*a->value);
    }
    if (b->value && b->value->has_value()) {
      a->abandoned = true;
      co_return std::move(*b->value);
    }
    if (a->value && b->value) {
      // Both failed: the one that failed last gives the text.
      co_return std::move(a_failed_first ? *b->value : *a->value);
    }
    if (a->value) a_failed_first = true;
  }
}

}  // namespace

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
  t.mtu_upper_bound = server::in_shared_address_space(relay) ? 1252 : 1452;
  t.mtu_probe_interval = std::chrono::seconds(600);
  t.mtu_black_hole_cooldown = std::chrono::seconds(60);
  t.mtu_min_change = 20;
  t.max_bidi_streams = 0;
  t.max_uni_streams = 64;
  t.stream_receive_window = 8'388'608;
  t.connection_receive_window = 33'554'432;
  t.datagram_receive_buffer = 4'194'304;
  t.datagram_send_buffer = 2'097'152;
  return t;
}

std::string server_name_for(std::string_view host) {
  if (host.starts_with('[') || literal(host)) return std::string(literal_server_name);
  return std::string(host);
}

Task<std::expected<Leg, std::string>> quic_client(udp::endpoint remote, RelayConfig config,
                                                  std::chrono::nanoseconds limit) {
  auto result = co_await detail::within(limit, quic_steps(remote, config));
  if (!result) co_return std::unexpected(fmt::format("no answer from {}", endpoint_text(remote)));
  co_return std::move(*result);
}

Task<std::expected<Leg, std::string>> connect_quic(RelayConfig config, std::chrono::nanoseconds limit) {
  const std::string_view host = without_brackets(config.host);
  udp::endpoint relay;
  if (auto a = literal(host)) {
    relay = udp::endpoint(*a, config.port);
  } else {
    udp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(std::string(host), std::to_string(config.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || found.empty()) co_return std::unexpected(fmt::format("cannot resolve {}", host));
    relay = found.begin()->endpoint();
  }
  if (config.local && !same_address(*config.local, relay)) {
    co_return co_await either(relay, *config.local, config, limit);
  }
  co_return co_await quic_client(relay, config, limit);
}

Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_quic(
    RelayConfig config, std::optional<std::uint32_t> leg, std::chrono::nanoseconds limit) {
  auto connected = co_await connect_quic(config, limit);
  if (!connected) co_return std::unexpected(connected.error());
  brindlet_reach::relay::RelayAsk ask{config.slug, brindlet_reach::relay::RelayRole::Host, config.token, leg};
  auto attached = co_await brindlet_reach::relay::attach(*connected->channel, ask);
  if (!attached) co_return std::unexpected(attached.error().message());
  co_return std::pair{std::move(*connected), std::move(*attached)};
}

Task<std::expected<std::pair<Leg, brindlet_reach::relay::RelayAttached>, std::string>> attach_over_tcp(
    RelayConfig config, std::optional<std::uint32_t> leg) {
  if (!config.ws_url) co_return std::unexpected(std::string("no TCP binding configured"));
  auto carrier = co_await brindlet_reach::ws::Carrier::connect(*config.ws_url, config.pin);
  if (!carrier) co_return std::unexpected(carrier.error().message());
  Leg l;
  l.transport = RelayTransport::Tcp;
  l.carrier = *carrier;
  l.channel = std::make_shared<wire::Framed>(*carrier);
  brindlet_reach::relay::RelayAsk ask{config.slug, brindlet_reach::relay::RelayRole::Host, config.token, leg};
  auto attached = co_await brindlet_reach::relay::attach(*l.channel, ask);
  if (!attached) co_return std::unexpected(attached.error().message());
  co_return std::pair{std::move(l), std::move(*attached)};
}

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
